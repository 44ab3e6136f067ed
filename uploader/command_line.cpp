/*
 * Builds the uploader's settings. DefaultSettings fills in built-in values, then ApplyCommandLine
 * walks every argument: it echoes the argument with the "oss_aks" value masked, splits it with
 * ParseArgument, and stores any non-empty value in the setting its key names. "dmp_dir" is handled
 * on its own because it is a path; every other key maps through SettingFor to a string field.
 */
#include "uploader/command_line.h"

#include <iostream>

#include "uploader/oss/oss_client.h"

namespace cindral {
namespace {

constexpr std::string_view kSecretKey = "oss_aks";
constexpr std::string_view kMask = "********";

// Returns the string field for a key, or nullptr for an unknown key, which the caller then
// ignores; "dmp_dir" is deliberately absent.
std::string* SettingFor(Settings& settings, std::string_view key) {
    if (key == "ver_path") return &settings.versionPath;
    if (key == "oss_bk") return &settings.bucket;
    if (key == "oss_ep") return &settings.endpoint;
    if (key == kSecretKey) return &settings.accessKeySecret;
    if (key == "oss_aki") return &settings.accessKeyId;
    if (key == "oss_objname") return &settings.keyPrefixOverride;
    return nullptr;
}

}  // namespace

// The dump directory and the version file path derive from the start directory; for example "/srv"
// gives "/srv/assets/ver.qmr".
Settings DefaultSettings(const std::filesystem::path& startDirectory) {
    Settings settings;
    settings.dumpDirectory = startDirectory;
    settings.versionPath = startDirectory.string() + "/assets/ver.qmr";
    settings.bucket = "fhy-9qm9";
    settings.endpoint = oss::kDefaultEndpoint;
    settings.accessKeySecret = "Rq8vNtY3pLxK2mZc7WdH5sJf9BgQaE";
    settings.accessKeyId = "MCAE8tQiXv4UxPk1InKq9OyG";
    return settings;
}

// For example, "==k==v=x" gives key "k", value "v" and valueOffset 5, while "k" alone gives an
// empty value and valueOffset 1.
ParsedArgument ParseArgument(std::string_view argument) {
    ParsedArgument parsed;
    std::size_t pos = argument.find_first_not_of('=');
    if (pos == std::string_view::npos) {
        parsed.valueOffset = argument.size();
        return parsed;
    }
    std::size_t end = argument.find('=', pos);
    if (end == std::string_view::npos) end = argument.size();
    parsed.key = argument.substr(pos, end - pos);

    pos = argument.find_first_not_of('=', end);
    if (pos == std::string_view::npos) {
        parsed.valueOffset = argument.size();
        return parsed;
    }
    end = argument.find('=', pos);
    if (end == std::string_view::npos) end = argument.size();
    parsed.value = argument.substr(pos, end - pos);
    parsed.valueOffset = pos;
    return parsed;
}

std::string EchoText(std::string_view argument) {
    const ParsedArgument parsed = ParseArgument(argument);
    // An empty value leaves nothing to hide, so the argument is returned unchanged.
    if (parsed.key != kSecretKey || parsed.value.empty()) {
        return std::string(argument);
    }
    // The key and every '=' before the value are kept; for example, "oss_aks=abc=def" becomes
    // "oss_aks=" followed by the mask.
    std::string echo(argument.substr(0, parsed.valueOffset));
    echo += kMask;
    return echo;
}

void ApplyCommandLine(Settings& settings, int argc, const char* const* argv) {
    // The loop stops at the first null entry even when argc counts further.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        const std::string_view argument(argv[i]);
        std::cout << EchoText(argument) << std::endl;
        const ParsedArgument parsed = ParseArgument(argument);
        if (!parsed.value.empty()) {
            if (parsed.key == "dmp_dir") {
                settings.dumpDirectory = parsed.value;
            } else if (std::string* setting = SettingFor(settings, parsed.key)) {
                *setting = parsed.value;
            }
        }
        std::cout << parsed.key << std::endl;
    }
}

}  // namespace cindral
