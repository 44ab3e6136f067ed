// Upload benchmark: 200 dumps of 1 MiB sent to the local endpoint by Cindral's
// OSS client and, in the same run and to the same endpoint, by the official
// JavaScript client (ali-oss), each uploading the files one after another.
// Prints per-file latency (p50, p99) and total throughput of both, and their ratio.
//
//   upload_bench [--files N] [--size BYTES]
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "uploader/oss/oss_client.h"
#include "uploader/tests/endpoint/endpoint_server.h"
#include "uploader/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBucket = "bench-bucket";
// These five files are uploaded before the measured runs, and their timings are thrown away.
constexpr int kWarmUpFiles = 5;

struct Options {
    int files = 200;
    std::size_t size = 1024 * 1024;
};

// Arguments are read as name/value pairs. strtol yields 0 for text that is not a number, so such a
// value fails --files (1 to 100000) but passes --size (0 to 1 GiB). Any other name or value throws
// the usage text, which main prints before exiting with 1.
Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (name == "--files" && value > 0 && value <= 100000) {
            options.files = static_cast<int>(value);
        } else if (name == "--size" && value >= 0 && value <= (1L << 30)) {
            options.size = static_cast<std::size_t>(value);
        } else {
            throw std::runtime_error("usage: upload_bench [--files N] [--size BYTES]");
        }
    }
    return options;
}

using cindral::testing::TempDir;

// This lets unique_ptr close a popen stream, also when an exception unwinds past it.
struct PipeCloser {
    void operator()(FILE* pipe) const { pclose(pipe); }
};

struct Result {
    std::string name;
    std::vector<double> latenciesMs;
    double totalSeconds = 0;
};

// Nearest-rank percentile with rounding; it takes values by value so the caller's order is kept.
// For 200 values, 0.5 gives index round(99.5) = 100 and 0.99 gives round(197.01) = 197. An empty
// list gives 0.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Every file is refilled with fresh words from the shared generator, so files differ from one
// another. Because main uses a fixed seed and a fixed call order, each run writes the same bytes.
// A tail shorter than 8 bytes stays zero. Names are prefix plus a 4-digit index, such as
// "c0007.dmp".
std::vector<fs::path> MakeDumps(const fs::path& dir, const std::string& prefix, int count,
                                std::size_t size, std::mt19937_64& random) {
    fs::create_directories(dir);
    std::vector<fs::path> files;
    std::string bytes(size, '\0');
    for (int i = 0; i < count; ++i) {
        for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
            const std::uint64_t word = random();
            std::memcpy(bytes.data() + j, &word, 8);
        }
        char name[64];
        std::snprintf(name, sizeof name, "%s%04d.dmp", prefix.c_str(), i);
        files.push_back(dir / name);
        // Streaming the std::string writes all size bytes, embedded zeros included.
        std::ofstream(files.back(), std::ios::binary) << bytes;
    }
    return files;
}

// Each PutObject is timed alone; the object key is prefix plus the file name. The first failed
// upload throws and ends the benchmark. totalSeconds spans the whole loop.
Result RunCindral(const oss::OssClient& client, const std::vector<fs::path>& files,
                  const std::string& prefix) {
    Result result{"cindral (libcurl)", {}, 0};
    const auto runStart = Clock::now();
    for (const auto& file : files) {
        const auto start = Clock::now();
        const auto outcome =
            client.PutObject(kBucket, prefix + file.filename().string(), file.string());
        const auto end = Clock::now();
        if (!outcome.isSuccess()) throw std::runtime_error(outcome.errorMessage());
        result.latenciesMs.push_back(
            std::chrono::duration<double, std::milli>(end - start).count());
    }
    result.totalSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();
    return result;
}

Result RunAliOss(const oss_test::EndpointServer& server, const fs::path& dir,
                 const std::string& prefix) {
    // The peer runs through the shell. Only the two program paths and the directory are quoted;
    // the endpoint, credentials and prefix are passed as they are.
    const std::string command =
        std::string("'") + UPLOAD_BENCH_NODE + "' '" + UPLOAD_BENCH_PEER_SCRIPT + "' --endpoint " +
        server.endpoint() + " --bucket " + kBucket + " --key-id " + oss_test::kTestKeyId +
        " --secret " + oss_test::kTestSecret + " --dir '" + dir.string() + "' --prefix " + prefix;
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
    if (!pipe) throw std::runtime_error("cannot start the ali-oss peer");
    Result result{"ali-oss (node)", {}, 0};
    char line[256];
    // The peer reports one LATENCY_US line per file and one TOTAL_US line, both in microseconds;
    // any other line is ignored.
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        long long micros = 0;
        if (std::sscanf(line, "LATENCY_US %lld", &micros) == 1) {
            result.latenciesMs.push_back(static_cast<double>(micros) / 1000.0);
        } else if (std::sscanf(line, "TOTAL_US %lld", &micros) == 1) {
            result.totalSeconds = static_cast<double>(micros) / 1e6;
        }
    }
    // release() hands the stream to pclose here, so the deleter does not close it a second time. A
    // non-zero status, or a run that never printed TOTAL_US, counts as a failure.
    const int status = pclose(pipe.release());
    if (status != 0 || result.totalSeconds == 0) {
        throw std::runtime_error("the ali-oss peer failed (status " + std::to_string(status) + ")");
    }
    return result;
}

// Megabytes are file size times the number of latencies recorded, divided by 2^20. For example,
// 200 files of 1 MiB in 2 s give 100 MiB/s. A zero total gives 0 instead of dividing by it.
double MibPerSecond(const Result& result, std::size_t size) {
    const double mib = static_cast<double>(size) * static_cast<double>(result.latenciesMs.size()) /
                       (1024.0 * 1024.0);
    return result.totalSeconds > 0 ? mib / result.totalSeconds : 0.0;
}

void Print(const Result& result, std::size_t size) {
    std::printf("%-18s files %4zu  p50 %8.2f ms  p99 %8.2f ms  total %7.2f s  %8.1f MiB/s\n",
                result.name.c_str(), result.latenciesMs.size(), Percentile(result.latenciesMs, 0.5),
                Percentile(result.latenciesMs, 0.99), result.totalSeconds,
                MibPerSecond(result, size));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseOptions(argc, argv);
        TempDir dir;
        // The fixed seed makes every run generate the same files.
        std::mt19937_64 random(20261212);
        // Each client gets files of its own, so neither reads what the other just cached
        // in a different order; both sets are written before either client starts.
        const auto warmUp =
            MakeDumps(dir.path() / "warmup", "w", kWarmUpFiles, options.size, random);
        const auto cindralFiles =
            MakeDumps(dir.path() / "cindral", "c", options.files, options.size, random);
        const auto aliFiles =
            MakeDumps(dir.path() / "ali", "a", options.files, options.size, random);

        // The endpoint server keeps what it receives under "store" inside the temporary directory.
        oss_test::EndpointServer server(dir.path() / "store");
        oss::InitializeSdk();
        {
            // The client lives in this block, so it is destroyed before ShutdownSdk runs.
            const oss::OssClient client(server.endpoint(), oss_test::kTestKeyId,
                                        oss_test::kTestSecret, oss::ClientConfiguration{});
            std::printf(
                "upload of %d files of %zu bytes to the local endpoint %s, one after another\n",
                options.files, options.size, server.endpoint().c_str());
            // Both clients warm the endpoint (JIT, page cache, connections) first.
            RunCindral(client, warmUp, "warmup-cindral/");
            RunAliOss(server, dir.path() / "warmup", "warmup-ali/");

            const Result cindral = RunCindral(client, cindralFiles, "cindral/");
            const Result ali = RunAliOss(server, dir.path() / "ali", "ali/");

            // The endpoint verified every signature; check that the bytes arrived too.
            for (const auto* files : {&cindralFiles, &aliFiles}) {
                const auto& first = files->front();
                const std::string prefix = files == &cindralFiles ? "cindral/" : "ali/";
                std::ifstream in(first, std::ios::binary);
                const std::string sent((std::istreambuf_iterator<char>(in)), {});
                if (server.storedObject(kBucket, prefix + first.filename().string()) != sent) {
                    throw std::runtime_error("stored bytes differ for " + first.string());
                }
            }

            Print(cindral, options.size);
            Print(ali, options.size);
            // Both runs move the same number of bytes, so the throughput ratio is the JavaScript
            // peer's time over RunCindral's time, and above 1 means RunCindral was faster. The
            // latency ratios are RunCindral's over the peer's, so below 1 means RunCindral was
            // faster.
            std::printf(
                "ratio cindral/ali-oss: throughput %.2fx, p50 latency %.2fx, p99 latency %.2fx\n",
                ali.totalSeconds / cindral.totalSeconds,
                Percentile(cindral.latenciesMs, 0.5) / Percentile(ali.latenciesMs, 0.5),
                Percentile(cindral.latenciesMs, 0.99) / Percentile(ali.latenciesMs, 0.99));
            // The key=value lines repeat the figures in a form that is easy to parse.
            std::printf("cindral_mib_per_s=%.2f\nali_oss_mib_per_s=%.2f\n",
                        MibPerSecond(cindral, options.size), MibPerSecond(ali, options.size));
            std::printf("cindral_p50_ms=%.3f\nali_oss_p50_ms=%.3f\n",
                        Percentile(cindral.latenciesMs, 0.5), Percentile(ali.latenciesMs, 0.5));
        }
        oss::ShutdownSdk();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_bench: %s\n", error.what());
        return 1;
    }
}
