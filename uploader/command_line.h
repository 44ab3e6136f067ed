// Cindral's settings: built-in defaults replaced by key=value arguments.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cindral {

struct Settings {
    std::filesystem::path dumpDirectory;  // "dmp_dir"
    std::string versionPath;              // "ver_path"
    std::string bucket;                   // "oss_bk"
    std::string endpoint;                 // "oss_ep"
    std::string accessKeySecret;          // "oss_aks"
    std::string accessKeyId;              // "oss_aki"
    std::string keyPrefixOverride;        // "oss_objname"
};

// Defaults that depend on where the program was started are taken from
// startDirectory, once, before any argument is read.
Settings DefaultSettings(const std::filesystem::path& startDirectory);

struct ParsedArgument {
    std::string key;    // empty when the argument holds only '=' characters
    std::string value;  // empty when none follows the key
    // Where the value starts in the argument (its length when there is none).
    std::size_t valueOffset = 0;
};

// Splits at '=': leading '=' are skipped and the key runs to the next '=' or the
// end; further '=' are skipped and the value runs to the next '=' or the end. So a
// value never holds '=', and anything after a second '=' is dropped.
ParsedArgument ParseArgument(std::string_view argument);

// The argument as it is echoed: unchanged, except that the value of "oss_aks" and
// whatever follows it are shown as asterisks, so the secret never reaches a console
// or a log that captures it.
std::string EchoText(std::string_view argument);

// Applies every argument in order, argument 0 (the program path) included, echoing
// each argument and then its key to standard output with a flush. Unknown keys,
// compared case-sensitively, are ignored; a known key without a value leaves its
// setting unchanged; a setting given twice takes the last value.
void ApplyCommandLine(Settings& settings, int argc, const char* const* argv);

}  // namespace cindral
