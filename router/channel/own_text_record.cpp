#include "router/channel/own_text_record.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "router/channel/channel_objects.h"
#include "router/channel/writer_stamp.h"

namespace semShareMemory {
namespace {

uint64_t RandomNonce() {
    std::random_device device;
    uint64_t nonce = (static_cast<uint64_t>(device()) << 32) | device();
    // Zero is what a fresh mapping holds there.
    return nonce == 0 ? 1 : nonce;
}

bool ReachesStamp(size_t viewSize) {
    return viewSize >= kWriterStampOffset + sizeof(WriterStamp);
}

size_t HashOf(std::string_view text) {
    return std::hash<std::string_view>{}(text);
}

}  // namespace

OwnTextRecord& OwnTextRecord::Instance() {
    static OwnTextRecord record;
    return record;
}

OwnTextRecord::OwnTextRecord() : nonce_(RandomNonce()) {}

bool OwnTextRecord::IsOwnUnreadText(const char* view, size_t viewSize) {
    if (!outstanding_) return false;
    if (ReachesStamp(viewSize)) {
        WriterStamp stamp;
        std::memcpy(&stamp, view + kWriterStampOffset, sizeof(stamp));
        if (stamp.magic != kWriterStampMagic || stamp.nonce != nonce_ || stamp.serial != serial_) {
            outstanding_ = false;
            return false;
        }
    }
    // A peer that leaves the stamp alone may have written since: the bytes decide.
    // They are hashed only when the cheap tests pass.
    size_t length = strnlen(view, std::min(viewSize, kTextAreaSize));
    if (length != length_ || HashOf({view, length}) != hash_) {
        outstanding_ = false;
        return false;
    }
    return true;
}

void OwnTextRecord::WriteText(char* view, size_t viewSize, std::string_view text) {
    ++serial_;
    if (ReachesStamp(viewSize)) {
        WriterStamp stamp{kWriterStampMagic, nonce_, serial_};
        std::memcpy(view + kWriterStampOffset, &stamp, sizeof(stamp));
    }
    std::memcpy(view, text.data(), text.size());
    view[text.size()] = '\0';
    // A reader takes the bytes before the first NUL; that is what is compared.
    std::string_view readable(text.data(), strnlen(text.data(), text.size()));
    outstanding_ = true;
    length_ = readable.size();
    hash_ = HashOf(readable);
}

}  // namespace semShareMemory
