// What the channel's test peers print and how they make and check the texts they
// exchange, shared by the peer programs and read back by the tests.
//
// Lines on stdout (one per event, flushed at once):
//   READY | FAILED                 the end started, or did not
//   RECV <text>                    a text of at most 200 bytes reached the consumer
//   RECV-SIZE <length> <seed> ok|bad   a longer text; ok when it is the pattern text
//   RECV-EMPTY                     (plain server end) a read ended with an empty text
//   SENT <text> 1|0                a send returned true or false
//   FLOOD-DONE <sent> <failed>     every sender thread of a flood has finished
//   DONE <command>                 a command without a line of its own has finished
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace channeltest {

inline constexpr size_t kShortText = 200;

inline void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A long text of `length` bytes (`seed` below 26) that its receiver can check
// without a copy: the first byte names the seed, the rest follow from it.
inline std::string LongText(size_t length, unsigned seed) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>('a' + (i == 0 ? seed : (i * 7 + seed) % 26));
    }
    return text;
}

inline void SayReceived(std::string_view text) {
    if (text.size() <= kShortText) {
        Say("RECV " + std::string(text));
        return;
    }
    unsigned seed = static_cast<unsigned char>(text[0]) - 'a';
    bool ok = seed < 26 && text == LongText(text.size(), seed);
    Say("RECV-SIZE " + std::to_string(text.size()) + " " + std::to_string(seed) +
        (ok ? " ok" : " bad"));
}

}  // namespace channeltest
