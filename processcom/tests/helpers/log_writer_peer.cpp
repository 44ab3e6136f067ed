// Logs lines through WriteLog from several threads of its own process, in the
// working directory it is given, so that tests can watch how lines of several
// threads, processes and program file names land in log files.
//
//   log_writer_peer DIR TAG LINES THREADS LENGTH
// Each thread t writes LINES lines "TAG t i " padded with the letter of TAG's
// first character to LENGTH characters (at least the prefix) plus "\n". Prints
// the program file name that the log writer sees, then "done".
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "processcom/log_writer.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    std::filesystem::current_path(argv[1]);
    const std::string tag = argv[2];
    const int lines = std::stoi(argv[3]);
    const int threads = std::stoi(argv[4]);
    const size_t length = std::stoul(argv[5]);

    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i) {
                std::string line = tag + " " + std::to_string(t) + " " + std::to_string(i) + " ";
                if (line.size() < length) line.append(length - line.size(), tag[0]);
                processCom::WriteLog("%s\n", line.c_str());
            }
        });
    }
    for (auto& writer : writers) writer.join();
    std::cout << processCom::GetExeFileName() << std::endl;
    std::cout << "done" << std::endl;
    return 0;
}
