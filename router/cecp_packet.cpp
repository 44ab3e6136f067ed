#include "router/cecp_packet.h"

#include <locale>
#include <sstream>

namespace CECP {
namespace {

constexpr std::int32_t kMagic = 1111;
// Direction number of texts we write; the server writes its reverse.
constexpr std::uint32_t kClientDirection = 11223344;
constexpr std::uint32_t kServerDirection = 44332211;
constexpr std::uint16_t kRequestCode = 65535;

std::string writeText(std::uint32_t seq, std::uint16_t type, std::uint16_t code, std::uint32_t len,
                      const std::string& data) {
    std::string text = std::to_string(kMagic);
    text += ' ';
    text += std::to_string(kClientDirection);
    text += ' ';
    text += std::to_string(seq);
    text += ' ';
    text += std::to_string(type);
    text += ' ';
    text += std::to_string(code);
    text += ' ';
    text += std::to_string(len);
    text += ' ';
    text += data;
    return text;
}

}  // namespace

bool CECPPacket::parse(const std::string& text) {
    // The server's texts are read with a stream on purpose: its rules for white space, signs,
    // overflow and failed fields are what the server's writer was checked against.
    std::istringstream in(text);
    in.imbue(std::locale::classic());

    std::int32_t magic = 0;
    std::uint32_t direction = 0;
    in >> magic >> direction;
    if (magic != kMagic || direction != kServerDirection) {
        return false;
    }

    // Read into copies so that a refused text leaves the packet untouched; a field the stream
    // does not reach keeps the packet's value, as a direct read into the packet would.
    std::uint16_t seq = mSeq;
    std::uint16_t type = mType;
    std::uint16_t code = mCode;
    std::uint32_t len = mLen;
    in >> seq >> type >> code >> len;

    // The data is the last len bytes, whatever stands before them; a len beyond the text would
    // reach outside it.
    if (len > text.size()) {
        return false;
    }
    mSeq = seq;
    mType = type;
    mCode = code;
    mLen = len;
    mData.assign(text, text.size() - len, len);
    return true;
}

std::string CECPPacket::toString() const {
    return writeText(mSeq, mType, mCode, mLen, mData);
}

std::string buildDefaultRequest(std::uint32_t seq, std::uint16_t type, const std::string& data) {
    return writeText(seq, type, kRequestCode, static_cast<std::uint32_t>(data.size()), data);
}

}  // namespace CECP
