// Text fields of records that another process wrote. Nothing guarantees that a
// foreign record ends its texts with NUL, so every id or name taken out of one is
// terminated inside its field before it is used as a key, a name or a log text.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "processcom/records.h"

namespace processCom {

// Forces a NUL into the last byte of every text field of the item.
inline void TerminateItemText(IdentificationItem* item) {
    item->id[sizeof(item->id) - 1] = '\0';
    item->notifyEvent[sizeof(item->notifyEvent) - 1] = '\0';
    item->cacheName[sizeof(item->cacheName) - 1] = '\0';
    item->cacheLockName[sizeof(item->cacheLockName) - 1] = '\0';
}

// Copies an id of at most 31 characters out of a 32-byte foreign field into
// `out`, zero-padded and NUL-terminated.
inline void CopyIdField(const char* field, char (&out)[kIdSize]) {
    std::memset(out, 0, sizeof(out));
    std::memcpy(out, field, strnlen(field, kIdSize - 1));
}

// Writes `text` into a record's text field, cut to leave room for the NUL, the
// rest of the field zero.
template <size_t N>
inline void CopyTextField(char (&field)[N], std::string_view text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// How many bytes of a payload a "%.*s" may print: up to its first zero byte,
// never beyond its length, and no more than a log line can hold anyway.
inline int PrintableLength(const char* data, int len) {
    constexpr int kLogLineLimit = 16384;
    if (data == nullptr || len <= 0) return 0;
    return static_cast<int>(strnlen(data, static_cast<size_t>(std::min(len, kLogLineLimit))));
}

}  // namespace processCom
