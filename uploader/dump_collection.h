// Finding the crash dumps below the dump directory and dropping those that
// predate the installed build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cindral {

// True when the name's extension (from its last '.', which must not be its first
// character) is exactly ".dmp", case-sensitively.
bool HasDumpExtension(std::string_view fileName);

// Walks directory depth first in file-system order, without following links to
// directories, and appends every entry whose name has the ".dmp" extension,
// directories included, each as directory/relative-path in the form the caller
// passed. Prints "path: <path>\n" per dump without flushing.
// Throws std::filesystem::filesystem_error when directory itself cannot be opened;
// a subdirectory that cannot be read is reported on standard error and skipped.
void CollectDumpFiles(std::vector<std::filesystem::path>& list, std::filesystem::path directory);

// Parses a version time the way std::stoll does in base 10: leading white space
// and a sign are accepted and anything after the digits is ignored.
// Throws std::invalid_argument (no digits) or std::out_of_range.
std::int64_t ParseVersionTime(const std::string& time);

// True when the dump's last-write time, in whole Unix seconds, is strictly
// earlier than the version time. Throws std::filesystem::filesystem_error when
// the time cannot be read, and what ParseVersionTime throws.
bool IsOlderThanVersion(const std::string& dumpPath, const std::string& time);

// Deletes from disk, and erases from list, every dump older than the version
// time; the others keep their order. Relative entries are reached from base when
// it is given (the run has changed its working directory by then).
// A dump whose time cannot be read or that cannot be deleted is reported on
// standard error and erased from the list without being touched. A link is kept
// in the list and on disk whatever its target's age: it is no dump, and the
// upload refuses it.
// Throws what ParseVersionTime throws, before any dump is deleted.
void RemoveOutdatedDumps(std::vector<std::filesystem::path>& list, const std::string& time,
                         const std::filesystem::path& base = {});

}  // namespace cindral
