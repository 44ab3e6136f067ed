// Feeds arbitrary bytes to the packet parser. The input is copied into a string of exactly its
// size, so any read past the text is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/cecp_packet.h"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool sameFields(const CECP::CECPPacket& a, const CECP::CECPPacket& b) {
    return a.getSeq() == b.getSeq() && a.getType() == b.getType() && a.getCode() == b.getCode() &&
           a.getData() == b.getData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    CECP::CECPPacket packet;
    if (!packet.parse(text)) {
        // A refused text leaves the new packet empty.
        check(sameFields(packet, CECP::CECPPacket()));
        return 0;
    }

    const std::string& data = packet.getData();
    check(data.size() <= text.size());
    check(text.compare(text.size() - data.size(), data.size(), data) == 0);

    // Our own text of the packet, read back under the server's direction number, gives the same
    // packet: the written length matches the data taken.
    std::string again = packet.toString();
    check(again.compare(0, 14, "1111 11223344 ") == 0);
    again.replace(5, 8, "44332211");
    CECP::CECPPacket reread;
    check(reread.parse(again));
    check(sameFields(packet, reread));
    return 0;
}
