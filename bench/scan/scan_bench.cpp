// Times Cindral's dump scan (CollectDumpFiles) against `find DIR -name '*.dmp'`
// on one generated tree of 100,000 entries, in one run, and prints both times
// and their ratio. Both print their paths to /dev/null; each side is timed
// several times on a warm cache and the best time counts.
//
//   scan_bench [--entries N] [--repeat R] [--dir PARENT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "uploader/dump_collection.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A full app directory takes 100 entries (itself plus 99 files), and a full group takes 1001. With
// the default 100000 entries there are 99 full groups (99099 entries), then group99 with 9 full
// app directories (901 entries), and 999 × 10 = 9990 dumps.
constexpr int kFilesPerDirectory = 99;

// Directories of kFilesPerDirectory files each, two levels deep; one file in ten
// is a dump, some others have near-miss names.
std::size_t BuildTree(const fs::path& root, std::size_t entries) {
    // made counts directories as well as files, and every loop stops once it reaches entries, so
    // the tree holds exactly that many entries; zero entries builds nothing and returns zero
    // dumps.
    std::size_t made = 0;
    std::size_t dumps = 0;
    for (int top = 0; made < entries; ++top) {
        const fs::path parent = root / ("group" + std::to_string(top));
        fs::create_directory(parent);
        ++made;
        for (int sub = 0; sub < 10 && made < entries; ++sub) {
            const fs::path dir = parent / ("app" + std::to_string(sub));
            fs::create_directory(dir);
            ++made;
            for (int f = 0; f < kFilesPerDirectory && made < entries; ++f, ++made) {
                std::string name = "crash_" + std::to_string(f);
                // Only case 0 is counted. The upper-case and ".dmp.bak" names are near misses that
                // a case-sensitive whole-name match on '*.dmp' leaves out, so both sides should
                // report the same count as dumps.
                switch (f % 10) {
                    case 0:
                        name += ".dmp";
                        ++dumps;
                        break;
                    case 1:
                        name += ".DMP";
                        break;
                    case 2:
                        name += ".dmp.bak";
                        break;
                    default:
                        name += ".log";
                        break;
                }
                // Each file gets one byte; the temporary stream closes at the end of the
                // statement.
                std::ofstream(dir / name).put('x');
            }
        }
    }
    return dumps;
}

// Wraps text in single quotes for the shell, turning each embedded quote into '\'' (close, escaped
// quote, reopen), so a'b becomes 'a'\''b'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

double SecondsOf(const Clock::duration& d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char* argv[]) {
    std::size_t entries = 100000;
    int repeat = 5;
    fs::path parent = fs::temp_directory_path();
    // Options are read in pairs, so an option left without a value at the end is not read.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--entries")
            entries = std::stoul(argv[i + 1]);
        else if (option == "--repeat")
            repeat = std::stoi(argv[i + 1]);
        else if (option == "--dir")
            parent = argv[i + 1];
        else {
            std::cerr << "unknown option " << option << '\n';
            return 2;
        }
    }

    // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
    std::string pattern = (parent / "scan-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::cerr << "cannot create a directory under " << parent << '\n';
        return 2;
    }
    const fs::path root = pattern;
    int status = 0;
    try {
        std::cout << "building a tree of " << entries << " entries in " << root.string()
                  << std::endl;
        const std::size_t expected = BuildTree(root, entries);

        // find's output is counted here, outside the timed rounds, one path per line.
        const std::string findCommand = "find " + Quote(root.string()) + " -name '*.dmp'";
        // Both sides must see the same dumps, or the comparison means nothing.
        std::size_t foundByFind = 0;
        if (FILE* pipe = popen(findCommand.c_str(), "r")) {
            for (int c; (c = std::fgetc(pipe)) != EOF;) foundByFind += c == '\n';
            pclose(pipe);
        }

        // Anything CollectDumpFiles writes to std::cout still gets formatted and written, but into
        // /dev/null, which keeps it in step with find's redirected output; console keeps the real
        // buffer so it can be put back.
        std::ofstream devNull("/dev/null");
        std::streambuf* console = std::cout.rdbuf();
        Clock::duration bestScan = Clock::duration::max();
        Clock::duration bestFind = Clock::duration::max();
        std::size_t foundByScan = 0;
        for (int r = 0; r < repeat; ++r) {
            std::vector<fs::path> list;
            std::cout.rdbuf(devNull.rdbuf());
            const auto scanStart = Clock::now();
            cindral::CollectDumpFiles(list, root);
            // The flush is inside the timed span, so output still sitting in the buffer is paid
            // for by the scan it came from.
            std::cout.flush();
            const auto scanTime = Clock::now() - scanStart;
            std::cout.rdbuf(console);
            bestScan = std::min(bestScan, scanTime);
            // The count comes from the last round; every round scans the same tree.
            foundByScan = list.size();

            const auto findStart = Clock::now();
            // find's time includes starting a shell through std::system. A non-zero exit throws,
            // which skips the report but still reaches the cleanup below.
            if (std::system((findCommand + " > /dev/null").c_str()) != 0) {
                throw std::runtime_error("find failed");
            }
            bestFind = std::min(bestFind, Clock::now() - findStart);
        }

        std::printf("dumps: expected %zu, CollectDumpFiles %zu, find %zu\n", expected, foundByScan,
                    foundByFind);
        std::printf("CollectDumpFiles: %.1f ms (best of %d)\n", SecondsOf(bestScan) * 1e3, repeat);
        std::printf("find -name '*.dmp': %.1f ms (best of %d)\n", SecondsOf(bestFind) * 1e3,
                    repeat);
        std::printf("ratio CollectDumpFiles / find: %.2f\n",
                    SecondsOf(bestScan) / SecondsOf(bestFind));
        std::printf("scan_ms=%.2f\nfind_ms=%.2f\n", SecondsOf(bestScan) * 1e3,
                    SecondsOf(bestFind) * 1e3);
        // Exit status 1 means the three dump counts disagree, and 2 means an error.
        if (foundByScan != expected || foundByFind != expected) status = 1;
    } catch (const std::exception& e) {
        std::cerr << "scan_bench: " << e.what() << '\n';
        status = 2;
    }
    // The error_code overload keeps a failed cleanup from throwing past the return.
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
