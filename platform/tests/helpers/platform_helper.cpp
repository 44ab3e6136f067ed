// A process that holds and uses kernel objects on command, so that tests can
// put several real processes around one object. One command per stdin line,
// one answer line per command on stdout:
//   create-mapping L NAME SIZE | open-mapping L NAME | view L LENGTH
//   create-event L NAME MANUAL INITIAL | open-event L NAME | set L | reset L
//   create-semaphore L NAME INITIAL MAXIMUM | open-semaphore L NAME | release L COUNT
//   create-mutex L NAME | open-mutex L NAME | release-mutex L
//   wait L MILLISECONDS | close L | write L OFFSET TEXT | read L OFFSET LENGTH
//   count MAPPING LOCK THREADS ROUNDS   (increments a shared counter under an event lock)
//   churn NAME ROUNDS                   (creates and closes an event and a mapping by that name)
//   pid | parent | exit CODE
//   orphan                              a child goes on with the commands and prints
//                                       its pid, the original ends at once
// Answers: "ok <last error>", "fail <last error>", "wait <result>", or a value.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/support/carry_on.h"

using namespace platform;

namespace {

std::map<std::string, Handle> handles;
std::map<std::string, void*> views;

void Reply(const std::string& line) {
    std::cout << line << std::endl;
}

void Answer(bool ok) {
    Reply(std::string(ok ? "ok " : "fail ") + std::to_string(GetLastError()));
}

void Keep(const std::string& label, Handle handle) {
    if (handle) handles[label] = handle;
    Answer(static_cast<bool>(handle));
}

void Count(const std::string& mappingName, const std::string& lockName, int threads, int rounds) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            UniqueHandle mapping(OpenFileMapping(mappingName.c_str()));
            UniqueHandle lock(OpenEvent(lockName.c_str()));
            UniqueView view(MapViewOfFile(mapping.get(), sizeof(uint64_t)));
            auto* counter = static_cast<volatile uint64_t*>(view.get());
            for (int i = 0; i < rounds; ++i) {
                WaitForSingleObject(lock.get(), kInfinite);
                // A plain read-modify-write: only the lock keeps increments from
                // being lost.
                uint64_t value = *counter;
                *counter = value + 1;
                SetEvent(lock.get());
            }
        });
    }
    for (auto& w : workers) w.join();
    Reply("done");
}

}  // namespace

int main(int argc, char** argv) {
    if (testsupport::CarriesOn(argc, argv)) Reply(std::to_string(GetCurrentProcessId()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, label, name;
        in >> cmd;
        if (cmd == "create-mapping") {
            uint64_t size = 0;
            in >> label >> name >> size;
            Keep(label, CreateFileMapping(name.c_str(), size));
        } else if (cmd == "open-mapping") {
            in >> label >> name;
            Keep(label, OpenFileMapping(name.c_str()));
        } else if (cmd == "view") {
            size_t length = 0;
            in >> label >> length;
            void* view = MapViewOfFile(handles[label], length);
            if (view) views[label] = view;
            Answer(view != nullptr);
        } else if (cmd == "create-event") {
            int manual = 0, initial = 0;
            in >> label >> name >> manual >> initial;
            Keep(label, CreateEvent(name.c_str(), manual != 0, initial != 0));
        } else if (cmd == "open-event") {
            in >> label >> name;
            Keep(label, OpenEvent(name.c_str()));
        } else if (cmd == "set") {
            in >> label;
            Answer(SetEvent(handles[label]));
        } else if (cmd == "reset") {
            in >> label;
            Answer(ResetEvent(handles[label]));
        } else if (cmd == "create-semaphore") {
            int initial = 0, maximum = 0;
            in >> label >> name >> initial >> maximum;
            Keep(label, CreateSemaphore(name.c_str(), initial, maximum));
        } else if (cmd == "open-semaphore") {
            in >> label >> name;
            Keep(label, OpenSemaphore(name.c_str()));
        } else if (cmd == "release") {
            int count = 0;
            in >> label >> count;
            Answer(ReleaseSemaphore(handles[label], count, nullptr));
        } else if (cmd == "create-mutex") {
            in >> label >> name;
            Keep(label, CreateMutex(name.c_str()));
        } else if (cmd == "open-mutex") {
            in >> label >> name;
            Keep(label, OpenMutex(name.c_str()));
        } else if (cmd == "release-mutex") {
            in >> label;
            Answer(ReleaseMutex(handles[label]));
        } else if (cmd == "wait") {
            uint32_t ms = 0;
            in >> label >> ms;
            Reply("wait " + std::to_string(WaitForSingleObject(handles[label], ms)));
        } else if (cmd == "close") {
            in >> label;
            if (views.count(label)) {
                UnmapViewOfFile(views[label]);
                views.erase(label);
                Answer(true);
            } else {
                Answer(CloseHandle(handles[label]));
                handles.erase(label);
            }
        } else if (cmd == "write") {
            size_t offset = 0;
            std::string text;
            in >> label >> offset >> text;
            std::memcpy(static_cast<char*>(views[label]) + offset, text.data(), text.size());
            Answer(true);
        } else if (cmd == "read") {
            size_t offset = 0, length = 0;
            in >> label >> offset >> length;
            Reply(std::string(static_cast<char*>(views[label]) + offset, length).c_str());
        } else if (cmd == "count") {
            std::string mapping, lock;
            int threads = 0, rounds = 0;
            in >> mapping >> lock >> threads >> rounds;
            Count(mapping, lock, threads, rounds);
        } else if (cmd == "churn") {
            int rounds = 0;
            in >> name >> rounds;
            std::string mappingName = name + "-mapping";
            for (int i = 0; i < rounds; ++i) {
                UniqueHandle event(CreateEvent(name.c_str(), true, false));
                UniqueHandle mapping(CreateFileMapping(mappingName.c_str(), 4096));
                UniqueView view(MapViewOfFile(mapping.get(), 0));
            }
            Reply("done");
        } else if (cmd == "pid") {
            Reply(std::to_string(GetCurrentProcessId()));
        } else if (cmd == "parent") {
            uint32_t parent = 0;
            Reply(GetParentProcessId(GetCurrentProcessId(), &parent) ? std::to_string(parent)
                                                                     : "none");
        } else if (cmd == "orphan") {
            testsupport::CarryOnInAChild();
            Reply(std::to_string(GetCurrentProcessId()));
        } else if (cmd == "exit") {
            uint32_t code = 0;
            in >> code;
            ExitProcess(code);
        } else {
            Reply("unknown " + cmd);
        }
    }
    return 0;
}
