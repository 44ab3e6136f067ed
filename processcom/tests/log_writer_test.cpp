/*
 * Tests the process log writer, which formats each line, cuts it to 16380 characters and either
 * appends it to a file named after the program file in the current directory or hands it to the
 * receiver installed with SetLogReciver, in which case no file is made. Each test first makes a
 * directory named after itself current, so the log file it reads belongs to that test. Other tests
 * swap receivers while threads log and check that no line is lost and that a running receiver is
 * not destroyed under its call. Helper processes check that appends from several processes land as
 * whole lines and that each program name gets its own file.
 */
#include "processcom/log_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "processcom/processCom.h"
#include "processcom/tests/mailbox_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/isolated_namespace.h"
#include "tests/support/system_traits.h"

namespace {

namespace fs = std::filesystem;
using mailboxtest::LogCapture;
using std::chrono::seconds;
using testsupport::ChildProcess;
using testsupport::HelperPath;

// Bounds each read of a helper's output line and each wait for a helper to exit in the
// multi-process tests.
constexpr auto kTimeout = seconds(120);

// A fresh working directory for the test, made current.
fs::path EnterFreshDirectory() {
    fs::path dir = fs::path(testsupport::TempDirectory()) /
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    // The log file goes to the current directory, so making this directory current is what keeps
    // tests from reading each other's files.
    fs::current_path(dir);
    return dir;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path OwnLogFile() {
    return fs::current_path() / (std::string(processCom::GetExeFileName()) + ".log");
}

TEST(LogWriter, ExeFileNameIsTheProgramFileWithoutItsDirectory) {
    EXPECT_EQ(processCom::GetExeFileName(), testsupport::ExecutableName("log_writer_test"));
}

TEST(LogWriter, LineWithoutArgumentsAppearsExactlyAsWritten) {
    EnterFreshDirectory();
    // Lines are not split or terminated by the writer: the first call has no newline, so the file
    // ends up holding the two texts run together.
    EXPECT_EQ(processCom::WriteLog("plain text"), 1);
    EXPECT_EQ(processCom::WriteLog(" and more %d\n", 42), 1);
    EXPECT_EQ(ReadFile(OwnLogFile()), "plain text and more 42\n");
}

TEST(LogWriter, EmptyTextStillCreatesTheFileAndAddsNothing) {
    EnterFreshDirectory();
    // The return value is 1 even for empty text, and the file is still opened, so it exists with
    // size 0.
    EXPECT_EQ(processCom::WriteLog("%s", ""), 1);
    ASSERT_TRUE(fs::exists(OwnLogFile()));
    EXPECT_EQ(fs::file_size(OwnLogFile()), 0u);
}

TEST(LogWriter, LongLineIsCutAtItsFirst16380Characters) {
    EnterFreshDirectory();
    std::string line(20000, 'L');
    // Every hundredth character becomes a letter cycling a to z, so a cut or copy at the wrong
    // offset shows; at i = 2600 the letter is 'a' again, since 2600 / 100 = 26 and 26 % 26 = 0.
    for (size_t i = 0; i < line.size(); i += 100) line[i] = static_cast<char>('a' + i / 100 % 26);
    EXPECT_EQ(processCom::WriteLog("%s", line.c_str()), 1);
    EXPECT_EQ(ReadFile(OwnLogFile()), line.substr(0, 16380));

    // The same cut applies to what a receiver gets.
    LogCapture log;
    processCom::WriteLog("%s", line.c_str());
    EXPECT_EQ(log.Lines(), std::vector<std::string>{line.substr(0, 16380)});
}

TEST(LogWriter, ReceiverGetsTheLinesAndNoFileIsMade) {
    fs::path dir = EnterFreshDirectory();
    {
        LogCapture log;
        EXPECT_EQ(processCom::WriteLog("to the receiver %s\n", "only"), 1);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"to the receiver only\n"});
    }
    // While the receiver was installed, nothing was written to the directory.
    EXPECT_TRUE(fs::is_empty(dir));

    // The empty receiver gives the file back.
    processCom::WriteLog("to the file\n");
    EXPECT_EQ(ReadFile(OwnLogFile()), "to the file\n");
}

TEST(LogWriter, FormattingErrorDropsTheLine) {
    // A wide character that the C locale cannot convert (the Windows one converts
    // those below 256).
    const wchar_t* unconvertible = L"\u20ac";
    // Called with a null buffer, snprintf only measures; a negative result means this C library
    // reports the failed conversion, which WriteLog must turn into a return of 0.
    if (std::snprintf(nullptr, 0, "%ls", unconvertible) >= 0) {
        GTEST_SKIP() << "this C library leaves out what it cannot convert, without an error";
    }
    fs::path dir = EnterFreshDirectory();
    EXPECT_EQ(processCom::WriteLog("%ls", unconvertible), 0);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(LogWriter, UnopenableFileDropsTheLineQuietly) {
    fs::path dir = EnterFreshDirectory();
    // Opening the log file fails because a directory has its path; WriteLog still returns 1 and
    // leaves that directory alone.
    fs::create_directory(OwnLogFile());  // a directory where the file would be
    EXPECT_EQ(processCom::WriteLog("lost\n"), 1);
    EXPECT_TRUE(fs::is_directory(OwnLogFile()));
}

TEST(LogWriter, ReplacedReceiverLivesUntilItsCallReturns) {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool release = false;
        std::atomic<bool> destroyed{false};
    };
    auto state = std::make_shared<State>();
    // Owned by the receiver only: it goes when the receiver goes.
    struct Sentinel {
        explicit Sentinel(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Sentinel() { state->destroyed = true; }
        std::shared_ptr<State> state;
    };
    auto sentinel = std::make_shared<Sentinel>(state);
    processCom::SetLogReciver([sentinel](char*) {
        std::unique_lock<std::mutex> lock(sentinel->state->mutex);
        sentinel->state->inside = true;
        sentinel->state->changed.notify_all();
        sentinel->state->changed.wait(lock, [&] { return sentinel->state->release; });
        return 0;
    });
    // After this reset, the lambda's captured copy is the only owner of the sentinel, so destroyed
    // turns true exactly when the writer lets go of this receiver.
    sentinel.reset();

    std::thread logger([] { processCom::WriteLog("slow line\n"); });
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Replacing the receiver is meaningful only once the logger thread is inside it and
        // blocked on release.
        state->changed.wait(lock, [&] { return state->inside; });
    }
    LogCapture replacement;  // replaces the receiver that is still running
    EXPECT_FALSE(state->destroyed);
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->release = true;
    }
    state->changed.notify_all();
    logger.join();
    // Once the slow call has returned, the replaced receiver is gone; the replacement sees only
    // the line logged after it was installed.
    EXPECT_TRUE(state->destroyed);
    processCom::WriteLog("fast line\n");
    EXPECT_EQ(replacement.Lines(), std::vector<std::string>{"fast line\n"});
}

TEST(LogWriter, ThreadsLoggingWhileTheReceiverChangesLoseNoLine) {
    constexpr int kThreads = 6;
    constexpr int kLines = 2000;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    // Each receiver counts into a counter by reference; the counters stay alive because the
    // receiver is reset to null before they leave scope.
    auto countInto = [](std::atomic<int>& counter) {
        return [&counter](char* line) {
            EXPECT_EQ(std::string(line), "counted line\n");
            ++counter;
            return 0;
        };
    };
    processCom::SetLogReciver(countInto(first));
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([] {
            for (int i = 0; i < kLines; ++i) processCom::WriteLog("counted line\n");
        });
    }
    std::thread swapper([&] {
        // The swapper alternates receivers until every logger has finished; each line must reach
        // exactly one of them, so first + second must equal 6 * 2000 = 12000.
        for (int i = 0; !stop; ++i) processCom::SetLogReciver(countInto(i % 2 ? first : second));
    });
    for (auto& logger : loggers) logger.join();
    stop = true;
    swapper.join();
    processCom::SetLogReciver(nullptr);
    EXPECT_EQ(first + second, kThreads * kLines);
}

TEST(LogWriter, ThreadsAndProcessesAppendOnlyWholeLines) {
    if (!testsupport::AppendsLandWholeAcrossProcesses()) {
        GTEST_SKIP() << "this system splits long appends among processes";
    }
    fs::path dir = EnterFreshDirectory();
    constexpr int kProcesses = 3;
    constexpr int kThreads = 4;
    constexpr int kLines = 150;
    // Longer than a stdio buffer, so that a line split into several writes would
    // show.
    constexpr size_t kLength = 9000;

    std::vector<std::unique_ptr<ChildProcess>> peers;
    const std::string tags = "pqr";
    for (int p = 0; p < kProcesses; ++p) {
        // The peers get the directory, a one-letter tag, and the line, thread and length counts;
        // they all run the same executable, so all of them append to one file.
        peers.push_back(std::make_unique<ChildProcess>(
            HelperPath("log_writer_peer"),
            std::vector<std::string>{dir.string(), std::string(1, tags[p]), std::to_string(kLines),
                                     std::to_string(kThreads), std::to_string(kLength)}));
    }
    for (auto& peer : peers) {
        EXPECT_TRUE(peer->WaitForLine("done", kTimeout));
        EXPECT_EQ(peer->Wait(kTimeout), 0);
    }

    std::ifstream in(dir / (testsupport::ExecutableName("log_writer_peer") + ".log"),
                     std::ios::binary);
    std::map<std::string, int> seen;
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // A line interleaved with another write would have the wrong length or a foreign character
        // after its prefix.
        ASSERT_EQ(line.size(), kLength) << "line " << count;
        std::istringstream fields(line);
        std::string tag, thread, index;
        fields >> tag >> thread >> index;
        const std::string prefix = tag + " " + thread + " " + index + " ";
        // Everything after the "tag thread index " prefix must be the tag letter.
        ASSERT_EQ(line.find_first_not_of(tag[0], prefix.size()), std::string::npos)
            << "line " << count;
        ++seen[prefix];
    }
    EXPECT_EQ(count, kProcesses * kThreads * kLines);
    // 1800 lines with 1800 distinct prefixes means that no line was lost or written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
}

TEST(LogWriter, ProgramsWithDifferentFileNamesLogToTheirOwnFiles) {
    fs::path dir = EnterFreshDirectory();
    std::map<std::string, fs::path> programs{{"log_alpha", dir / "a"}, {"log_beta", dir / "b"}};
    for (auto& [name, workDir] : programs) {
        fs::create_directories(workDir / "bin");
        // One helper binary is copied under two names into separate directories, so that only the
        // program file name differs.
        fs::copy_file(HelperPath("log_writer_peer"), workDir / "bin" / name);
        fs::permissions(workDir / "bin" / name, fs::perms::owner_all);
        // One line, one thread, length 0: the file should hold just that line's prefix.
        ChildProcess peer((workDir / "bin" / name).string(),
                          {workDir.string(), name, "1", "1", "0"});
        EXPECT_EQ(peer.ReadLine(kTimeout), name);
        EXPECT_EQ(peer.ReadLine(kTimeout), "done");
        EXPECT_EQ(peer.Wait(kTimeout), 0);
    }
    EXPECT_EQ(ReadFile(dir / "a" / "log_alpha.log"), "log_alpha 0 0 \n");
    EXPECT_EQ(ReadFile(dir / "b" / "log_beta.log"), "log_beta 0 0 \n");
    // Each program writes only in its own working directory, under its own name.
    EXPECT_FALSE(fs::exists(dir / "a" / "log_beta.log"));
    EXPECT_FALSE(fs::exists(dir / "b" / "log_alpha.log"));
}

}  // namespace
