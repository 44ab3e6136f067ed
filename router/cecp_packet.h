#pragma once

#include <cstdint>
#include <string>

namespace CECP {

// One unit of the CECP protocol between the router (CECP client) and the desktop client
// (CECP server), and its text form:
//
//   1111 <direction> <seq> <type> <code> <len> <data>
//
// Numbers are plain decimal separated by single spaces; the data is raw bytes (spaces, NULs,
// anything) taken from the end of the text, so it is never escaped. Texts we write carry the
// direction number 11223344; texts the server writes carry 44332211, and only those parse.
//
// A packet is filled by one thread with parse() and only read afterwards, so it has no lock.
class CECPPacket {
  public:
    CECPPacket() = default;

    // Fills the packet from a text written by the CECP server. Returns false, leaving the packet
    // as it was, when the text does not start with the server's magic pair or states more data
    // bytes than it holds. Numbers after the magic pair are read the way a C++ stream reads
    // them: a field that fails to read (no digits, or too large) ends the reading of fields and
    // holds what the stream leaves in it, and the packet is still accepted.
    bool parse(const std::string& text);

    // The packet's text under our own direction number; states the parsed length, not the
    // actual size of the data.
    std::string toString() const;

    std::uint16_t getSeq() const { return mSeq; }
    std::uint16_t getType() const { return mType; }
    // 65535 marks a request; anything else is a reply to the request with the same seq.
    std::uint16_t getCode() const { return mCode; }
    const std::string& getData() const { return mData; }

  private:
    std::uint16_t mSeq = 0;
    std::uint16_t mType = 0;
    std::uint16_t mCode = 0;
    std::uint32_t mLen = 0;
    std::string mData;
};

// The text of a request that the router sends. The sequence number is written in full, never
// cut to the 16 bits that a parsed packet holds.
std::string buildDefaultRequest(std::uint32_t seq, std::uint16_t type, const std::string& data);

}  // namespace CECP
