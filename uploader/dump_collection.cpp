#include "uploader/dump_collection.h"

#include <chrono>
#include <iostream>
#include <system_error>

namespace cindral {
namespace fs = std::filesystem;

bool HasDumpExtension(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return false;
    }
    return fileName.substr(dot) == ".dmp";
}

void CollectDumpFiles(std::vector<fs::path>& list, fs::path directory) {
    // An explicit stack instead of recursive_directory_iterator: that one can only
    // abort or silently skip an unreadable subdirectory, and a single bad
    // subdirectory must neither stop the run nor go unnoticed.
    struct Level {
        fs::path directory;
        fs::directory_iterator next;
    };
    std::vector<Level> stack;
    // Throws when the dump directory itself cannot be opened.
    stack.push_back({directory, fs::directory_iterator(directory)});
    const fs::directory_iterator end;
    while (!stack.empty()) {
        fs::directory_iterator& current = stack.back().next;
        if (current == end) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry& entry = *current;
        const fs::path& path = entry.path();
        if (HasDumpExtension(path.filename().string())) {
            std::cout << "path: " << path.string() << '\n';
            list.push_back(path);
        }
        std::error_code ec;
        const bool descend = !entry.is_symlink(ec) && entry.is_directory(ec);
        fs::path subdirectory = descend ? path : fs::path();

        current.increment(ec);
        if (ec) {
            // The iterator is at its end after a failed read; what was already
            // seen of this directory stays collected.
            std::cerr << "cindral: cannot read all of directory " << stack.back().directory.string()
                      << ": " << ec.message() << '\n';
        }
        if (descend) {
            fs::directory_iterator inner(subdirectory, ec);
            if (ec) {
                std::cerr << "cindral: skipping directory " << subdirectory.string() << ": "
                          << ec.message() << '\n';
            } else {
                stack.push_back({std::move(subdirectory), std::move(inner)});
            }
        }
    }
}

std::int64_t ParseVersionTime(const std::string& time) {
    return std::stoll(time, nullptr, 10);
}

bool IsOlderThanVersion(const std::string& dumpPath, const std::string& time) {
    const fs::file_time_type written = fs::last_write_time(fs::path(dumpPath));
    const auto since1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const std::int64_t dumpSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(since1970).count();
    return dumpSeconds < ParseVersionTime(time);
}

void RemoveOutdatedDumps(std::vector<fs::path>& list, const std::string& time,
                         const fs::path& base) {
    // A version time that is no number must stop the filter before it deletes
    // anything, also when the first dumps cannot be examined.
    (void)ParseVersionTime(time);

    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const fs::path where = base.empty() || list[i].is_absolute() ? list[i] : base / list[i];
        // A link is no dump: its target's age says nothing, and the link stays in
        // place for the upload to refuse.
        std::error_code linkCheck;
        const bool link = fs::is_symlink(fs::symlink_status(where, linkCheck));
        bool older = false;
        try {
            older = !link && IsOlderThanVersion(where.string(), time);
        } catch (const fs::filesystem_error& e) {
            std::cerr << "cindral: skipping dump " << list[i].string()
                      << ": cannot read its last-write time: " << e.code().message() << '\n';
            continue;
        }
        if (older) {
            std::error_code ec;
            fs::remove(where, ec);  // a dump already gone is no error
            if (ec) {
                std::cerr << "cindral: skipping outdated dump " << list[i].string()
                          << ": cannot delete it: " << ec.message() << '\n';
            }
            continue;
        }
        if (kept != i) {
            list[kept] = std::move(list[i]);
        }
        ++kept;
    }
    list.resize(kept);
}

}  // namespace cindral
