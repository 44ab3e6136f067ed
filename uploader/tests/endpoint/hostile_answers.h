// The local endpoint's answers that a client which looks only at the status
// takes for a stored object: the cases for tests that prove no such answer costs
// a dump.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>

namespace oss_test {

struct HostileAnswer {
    const char* name;
    const char* fault;  // the endpoint's command for it, without the count
    std::size_t fileSize;
};

// Test names and failure messages show the case, not its bytes.
inline void PrintTo(const HostileAnswer& answer, std::ostream* os) {
    *os << answer.name;
}

// Large enough that a client asks for 100 Continue before it sends the body.
inline constexpr std::size_t kEightMebibytes = 8 * 1024 * 1024;

inline constexpr std::array kHostileAnswers = {
    HostileAnswer{"EarlyAnswerWhileWaitingToSend", "early200", kEightMebibytes},
    HostileAnswer{"EarlyAnswerWithCrcZero", "early200crc0", kEightMebibytes},
    HostileAnswer{"EarlyAnswerToASmallFile", "early200", 1000},
    HostileAnswer{"EarlyAnswerWithCrcZeroToASmallFile", "early200crc0", 1000},
    HostileAnswer{"AnswerAfterOneMebibyteOfEight", "partial200", kEightMebibytes},
    HostileAnswer{"NoCrcHeader", "nocrc", 1000},
    HostileAnswer{"WrongCrc", "badcrc", 1000},
    HostileAnswer{"StatusLineOnlyThenClose", "statusonly", 1000},
    HostileAnswer{"CloseInTheMiddleOfTheHeaders", "cutheaders", 1000},
    HostileAnswer{"EndlessBody", "endless", 1000},
    HostileAnswer{"BodyThatDripsWithoutEnd", "drip", 1000},
    HostileAnswer{"HeadersThatDripWithoutEnd", "dripheaders", 1000},
};

}  // namespace oss_test
