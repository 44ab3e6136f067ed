// A participant in another process, driven line by line through stdin, so that
// tests can put the owner and the writer of one mailbox in different processes.
//
//   create NAME SIZE LOCK | open NAME SIZE LOCK   -> ok | fail
//   write CMD FROM TEXT                           -> written | refused
//   read BUFLEN                                   -> read cmd=C from=F len=L data=TEXT
//   hold                                          -> holding (takes the mailbox lock as
//                                                    CacheBlock does and keeps it)
//   hold-event                                    -> holding (takes only the lock event,
//                                                    as a participant without the holder
//                                                    mutex does, and keeps it)
//   exit
// Every log line of the library is printed as "log TEXT", its line ends dropped.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/wait.h"
#include "processcom/cache_block.h"
#include "processcom/processCom.h"
#include "processcom/records.h"

namespace {

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

int main() {
    processCom::SetLogReciver([](char* line) {
        std::cout << "log " << Trimmed(line) << std::endl;
        return 0;
    });

    processCom::CacheBlock block;
    std::string lockName;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "create" || command == "open") {
            std::string name;
            int size = 0;
            in >> name >> size >> lockName;
            bool ok = block.InitMemory(name.c_str(), size, lockName.c_str(), command == "create");
            std::cout << (ok ? "ok" : "fail") << std::endl;
        } else if (command == "write") {
            int cmd = 0;
            std::string from;
            std::string text;
            in >> cmd >> from;
            std::getline(in >> std::ws, text);
            char* packed = nullptr;
            int packedLen = 0;
            processCom::PackMsg(cmd, from.c_str(), nullptr, text.data(),
                                static_cast<int>(text.size()), 1, 0, &packed, &packedLen);
            bool written = block.WriteCache(packed, packedLen);
            std::free(packed);
            std::cout << (written ? "written" : "refused") << std::endl;
        } else if (command == "read") {
            int bufferLen = 0;
            in >> bufferLen;
            std::vector<char> buffer(static_cast<size_t>(bufferLen));
            if (!block.ReadCache(buffer.data(), bufferLen)) {
                std::cout << "fail" << std::endl;
                continue;
            }
            processCom::ProcessComMsgHeader header{};
            processCom::UnpackMsgHeader(buffer.data(), static_cast<unsigned>(bufferLen), &header);
            size_t available = buffer.size() > 160 ? buffer.size() - 160 : 0;
            size_t length = std::min<size_t>(header.dataLen, available);
            std::string payload(buffer.data() + (available ? 160 : 0), length);
            std::cout << "read cmd=" << header.cmd << " from="
                      << std::string(header.from, strnlen(header.from, sizeof header.from))
                      << " len=" << header.dataLen << " data=" << payload << std::endl;
        } else if (command == "hold") {
            // The lock exactly as a CacheBlock of ours takes it: the holder mutex,
            // then the event.
            platform::UniqueHandle holder(
                platform::CreateMutex((lockName + processCom::kLockHolderSuffix).c_str()));
            platform::UniqueHandle event(platform::OpenEvent(lockName.c_str()));
            platform::WaitForSingleObject(holder.get(), platform::kInfinite);
            platform::WaitForSingleObject(event.get(), platform::kInfinite);
            std::cout << "holding" << std::endl;
            std::getline(std::cin, line);  // until killed
            return 0;
        } else if (command == "hold-event") {
            platform::UniqueHandle event(platform::OpenEvent(lockName.c_str()));
            platform::WaitForSingleObject(event.get(), platform::kInfinite);
            std::cout << "holding" << std::endl;
            std::getline(std::cin, line);  // until killed
            return 0;
        } else if (command == "exit") {
            break;
        }
    }
    processCom::SetLogReciver(nullptr);
    return 0;
}
