/*
 * Concatenates the prefix, an optional version directory, the stem, the version and the UUID into
 * the bucket key.
 */
#include "uploader/object_key.h"

namespace cindral {

std::string MakeObjectKey(const std::string& fileName, const std::string& versionNumber,
                          const std::string& uuid, const std::string& prefixOverride) {
    std::string key = prefixOverride.empty() ? std::string(kDefaultKeyPrefix) : prefixOverride;
    if (!versionNumber.empty()) {
        key += versionNumber;
        key += '/';
    }
    // Names under four characters are kept whole. Version "2.3.1" and name "core.dmp" give
    // "...2.3.1/core-2.3.1-<uuid>.dmp"; an empty version gives "core--<uuid>.dmp".
    const std::size_t stemLength = fileName.size() < 4 ? fileName.size() : fileName.size() - 4;
    key.append(fileName, 0, stemLength);
    key += '-';
    key += versionNumber;
    key += '-';
    key += uuid;
    key += ".dmp";
    return key;
}

}  // namespace cindral
