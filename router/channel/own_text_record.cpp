#include "router/channel/own_text_record.h"

#include <algorithm>
#include <cstring>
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
    size_t length = strnlen(view, std::min(viewSize, kTextAreaSize));
    if (length != text_.size() || std::memcmp(view, text_.data(), length) != 0) {
        outstanding_ = false;
        return false;
    }
    return true;
}

void OwnTextRecord::WriteText(char* view, size_t viewSize, std::string_view text, bool filler) {
    ++serial_;
    filler_ = filler;
    if (ReachesStamp(viewSize)) {
        WriterStamp stamp{kWriterStampMagic, nonce_, serial_};
        std::memcpy(view + kWriterStampOffset, &stamp, sizeof(stamp));
    }
    if (!text.empty()) std::memcpy(view, text.data(), text.size());
    view[text.size()] = '\0';
    // A reader takes the bytes before the first NUL; that is what is compared.
    outstanding_ = true;
    text_.assign(text.substr(0, text.find('\0')));
}

}  // namespace semShareMemory
