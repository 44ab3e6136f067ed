/*
 * Drives a test storage endpoint running as a child process and reads back what it stored. Start
 * reads the server's first output line for its port. command and awaitHeld each send one control
 * line and require the answer OK. Objects and the request log live under the store directory, so
 * storedObject, storedKeys and requests read those files directly. Key segments use the server's
 * own name encoding.
 */
#include "uploader/tests/endpoint/endpoint_server.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "uploader/tests/endpoint/endpoint_process.h"
#include "uploader/tests/temp_dir.h"

namespace oss_test {

namespace {

// Time allowed for the first line, which covers starting the server process.
constexpr int kStartTimeoutMs = 30000;
constexpr int kCommandTimeoutMs = 10000;
// A held request waits on the program under test, which may be slow to start
// under a sanitizer on a busy machine.
constexpr int kHeldTimeoutMs = 60000;

// A key segment as server.js names its file: the bytes that some systems refuse
// in names, a trailing dot or space, and '%' itself as %XX.
std::string StoredName(std::string_view segment) {
    // Each escaped byte becomes '%' and two upper-case hex digits, high nibble first. For example,
    // "a:b." gives "a%3Ab%2E": ':' because it is listed, '.' because it is last.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const auto byte = static_cast<unsigned char>(segment[i]);
        const bool last = i + 1 == segment.size();
        if (byte < 0x20 ||
            std::string_view("\"%*:<>?\\|").find(static_cast<char>(byte)) !=
                std::string_view::npos ||
            (last && (byte == '.' || byte == ' '))) {
            name += '%';
            name += kHex[byte >> 4];
            name += kHex[byte & 0x0F];
        } else {
            name += static_cast<char>(byte);
        }
    }
    return name;
}

// Names are bytes of UTF-8 on every system: the keys' own encoding.
std::filesystem::path FileName(const std::string& bytes) {
    // Building the path from a u8string makes the library read the bytes as UTF-8 rather than in
    // the system's narrow encoding.
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

// The key segment that a stored file's name stands for.
std::string KeySegment(const std::filesystem::path& name) {
    const std::u8string text = name.u8string();
    std::string segment;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two characters follow it; otherwise it is copied as is. The
        // two digits go through std::stoi, which throws on text that is not hex.
        if (text[i] == u8'%' && i + 2 < text.size()) {
            segment += static_cast<char>(
                std::stoi(std::string(text.begin() + i + 1, text.begin() + i + 3), nullptr, 16));
            i += 2;
        } else {
            segment += static_cast<char>(text[i]);
        }
    }
    return segment;
}

}  // namespace

// Owns a fresh temporary store and uses the fixed test credentials.
EndpointServer::EndpointServer() : ownedStore_(std::make_unique<cindral::testing::TempDir>()) {
    Start(ownedStore_->path(), kTestKeyId, kTestSecret);
}

EndpointServer::EndpointServer(std::filesystem::path store, std::string keyId, std::string secret) {
    Start(std::move(store), keyId, secret);
}

void EndpointServer::Start(std::filesystem::path store, const std::string& keyId,
                           const std::string& secret) {
    store_ = std::move(store);
    std::filesystem::create_directories(store_);
    process_ = std::make_unique<EndpointProcess>(store_, keyId, secret);
    const std::string line = process_->ReadLine(kStartTimeoutMs);
    unsigned long port = 0;
    // Accepts only a line starting "PORT " and reads digits up to the first non-digit. A line
    // without a number reads as 0, and 0 or anything above 65535 is rejected.
    if (line.rfind("PORT ", 0) == 0) port = std::strtoul(line.c_str() + 5, nullptr, 10);
    if (port == 0 || port > 65535) {
        throw std::runtime_error("EndpointServer: expected PORT <n>, got \"" + line + "\"");
    }
    port_ = static_cast<std::uint16_t>(port);
}

// The server goes before the store it writes to.
EndpointServer::~EndpointServer() = default;

// Loopback address with the port read at start.
std::string EndpointServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void EndpointServer::command(const std::string& line) {
    process_->WriteLine(line);
    const std::string answer = process_->ReadLine(kCommandTimeoutMs);
    if (answer != "OK") {
        throw std::runtime_error("EndpointServer: command \"" + line + "\" answered \"" + answer +
                                 "\"");
    }
}

void EndpointServer::awaitHeld(int count) {
    // Waits up to kHeldTimeoutMs for the server to confirm that count requests are being held.
    const std::string line = "waitheld " + std::to_string(count);
    process_->WriteLine(line);
    const std::string answer = process_->ReadLine(kHeldTimeoutMs);
    if (answer != "OK") {
        throw std::runtime_error("EndpointServer: command \"" + line + "\" answered \"" + answer +
                                 "\"");
    }
}

std::string EndpointServer::storedObject(const std::string& bucket, const std::string& key) const {
    // Each '/'-separated key segment becomes one encoded path part. The last segment's substr with
    // npos takes the rest, so "logs/a.dmp" gives bucket/logs/a.dmp.
    std::filesystem::path path = store_ / bucket;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = key.find('/', start);
        path /= FileName(StoredName(key.substr(start, slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::ifstream in(path, std::ios::binary);
    // A missing file and an empty object both give an empty string.
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> EndpointServer::storedKeys(const std::string& bucket) const {
    std::vector<std::string> keys;
    const std::filesystem::path root = store_ / bucket;
    std::error_code ec;
    // An error such as a missing bucket directory ends the walk quietly with what was gathered so
    // far. Only regular files count as objects.
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string key;
        for (const std::filesystem::path& segment : it->path().lexically_relative(root)) {
            if (!key.empty()) key += '/';
            key += KeySegment(segment);
        }
        keys.push_back(std::move(key));
    }
    // Sorted so callers can compare against a fixed list whatever the directory order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<RequestRecord> EndpointServer::requests() const {
    std::vector<RequestRecord> records;
    // The log holds one JSON object per line. Blank lines are skipped, a missing field takes its
    // default, and a malformed line makes read_json throw.
    std::ifstream in(store_ / "requests.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream text(line);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(text, tree);
        RequestRecord record;
        record.method = tree.get<std::string>("method", "");
        record.url = tree.get<std::string>("url", "");
        record.bucket = tree.get<std::string>("bucket", "");
        record.key = tree.get<std::string>("key", "");
        record.status = tree.get<int>("status", 0);
        record.bytes = tree.get<std::uint64_t>("bytes", 0);
        record.signatureOk = tree.get<bool>("signatureOk", false);
        record.fault = tree.get<std::string>("fault", "");
        // property_tree keeps a JSON null as the text "null", so it is cleared here to mean no
        // fault.
        if (record.fault == "null") record.fault.clear();
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace oss_test
