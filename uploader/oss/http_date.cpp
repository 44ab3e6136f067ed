/*
 * Formats a time as RFC 1123 by calendar arithmetic on std::chrono, taking day and month names
 * from fixed English tables instead of the locale.
 */
#include "uploader/oss/http_date.h"

#include <array>
#include <cstdio>

namespace oss {

std::string FormatRfc1123(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    // floor rounds toward the past, so times before 1970 still land on the right day and second;
    // the time of day is the remainder after the day.
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{seconds - day};
    // c_encoding numbers Sunday as 0, matching the order of kDays.
    const weekday wd{day};

    std::array<char, 64> text{};
    const int length = std::snprintf(
        text.data(), text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
        static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
        static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    // A negative snprintf result gives an empty string.
    return std::string(text.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
}

}  // namespace oss
