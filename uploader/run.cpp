#include "uploader/run.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "uploader/command_line.h"
#include "uploader/dump_collection.h"
#include "uploader/ledger.h"
#include "uploader/object_key.h"
#include "uploader/oss/oss_client.h"
#include "uploader/uuid_text.h"
#include "uploader/version_file.h"

namespace cindral {
namespace fs = std::filesystem;
namespace {

constexpr int kExitCannotRun = 2;

class SdkSession {
  public:
    SdkSession() { oss::InitializeSdk(); }
    ~SdkSession() { oss::ShutdownSdk(); }
    SdkSession(const SdkSession&) = delete;
    SdkSession& operator=(const SdkSession&) = delete;
};

struct Dump {
    fs::path path;   // as the scan found it, for the console
    fs::path where;  // where it is reached after the working directory changed
    std::string name;
    bool alreadyUploaded = false;
    const LedgerRecord* retry = nullptr;
    std::string uuid;
    std::string key;
};

// Size and last-write time; empty when the file cannot be examined.
std::optional<std::pair<std::uintmax_t, fs::file_time_type>> StampOf(const std::string& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    const fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    return std::make_pair(size, written);
}

// What every upload of the run shares once the settings are fixed.
struct Destination {
    const oss::OssClient& client;
    const std::string& bucket;
    const std::string& versionNumber;
    const std::string& keyPrefixOverride;

    std::string Key(const std::string& name, const std::string& uuid) const {
        return MakeObjectKey(name, versionNumber, uuid, keyPrefixOverride);
    }

    // A file that changed while it was sent, such as a dump that its crashing
    // program is still writing, was stored incomplete: that attempt counts as
    // failed, so the file is neither deleted nor recorded as uploaded.
    bool Upload(const std::string& key, const std::string& file) const {
        for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
            try {
                const auto before = StampOf(file);
                if (client.PutObject(bucket, key, file).isSuccess()) {
                    if (StampOf(file) == before) {
                        return true;
                    }
                    std::cerr << "cindral: " << file << " changed while it was uploaded\n";
                }
            } catch (const std::exception& e) {
                std::cerr << "cindral: upload of " << file << " raised an error: " << e.what()
                          << '\n';
            }
        }
        return false;
    }
};

// Empty when there is no version to go by; then no dump is deleted for age.
std::optional<VersionInfo> ReadInstalledVersion(const std::string& versionPath) {
    std::error_code ec;
    const bool present = fs::exists(versionPath, ec);
    if (ec) {
        std::cerr << "cindral: cannot check version file " << versionPath << ": " << ec.message()
                  << "; no dump is deleted for age\n";
        return std::nullopt;
    }
    if (!present) {
        // "不存在" ("does not exist") in the GBK code page that the console expects.
        std::cout << versionPath << "\xB2\xBB\xB4\xE6\xD4\xDA" << std::endl;
        return std::nullopt;
    }
    return LoadVersionInfo(versionPath);
}

void RemoveDumpsOlderThan(std::vector<fs::path>& dumps, const VersionInfo& version,
                          const fs::path& startDirectory) {
    try {
        RemoveOutdatedDumps(dumps, version.time, startDirectory);
    } catch (const std::invalid_argument&) {
        std::cerr << "cindral: version time \"" << version.time
                  << "\" is not a number; no dump is deleted for age\n";
    } catch (const std::out_of_range&) {
        std::cerr << "cindral: version time \"" << version.time
                  << "\" is out of range; no dump is deleted for age\n";
    }
}

std::vector<Dump> MakeDumps(std::vector<fs::path>& found, const fs::path& startDirectory) {
    std::vector<Dump> dumps;
    dumps.reserve(found.size());
    for (fs::path& path : found) {
        Dump dump;
        dump.name = path.filename().native();
        // The scan's relative paths are relative to where the program started,
        // not to the dump directory that is now the working directory.
        dump.where = path.is_absolute() ? path : startDirectory / path;
        dump.path = std::move(path);
        dumps.push_back(std::move(dump));
    }
    return dumps;
}

std::vector<LedgerRecord> ReadLedgerFile() {
    std::error_code ec;
    const bool present = fs::exists(kLedgerFileName, ec);
    if (ec) {
        std::cerr << "cindral: cannot check ledger " << kLedgerFileName << ": " << ec.message()
                  << "; it is taken as empty\n";
    }
    if (!present) {
        return {};
    }
    // Opening a FIFO would wait for a writer forever.
    if (!fs::is_regular_file(kLedgerFileName, ec)) {
        std::cerr << "cindral: ledger " << kLedgerFileName
                  << " is not a regular file; it is taken as empty\n";
        return {};
    }
    std::ifstream in(kLedgerFileName, std::ios::binary);
    if (!in) {
        std::cerr << "cindral: cannot read ledger " << kLedgerFileName
                  << "; it is taken as empty\n";
        return {};
    }
    return ReadLedger(in);
}

// Hands each failure record to the first dump of its name, where it is retried;
// returns the failure records that name no dump, in ledger order, and leaves the
// first success record of each name in succeeded.
std::vector<const LedgerRecord*> MatchLedger(
    const std::vector<LedgerRecord>& ledger, std::vector<Dump>& dumps,
    std::unordered_map<std::string, const LedgerRecord*>& succeeded) {
    std::unordered_map<std::string, std::size_t> firstDumpByName;
    for (std::size_t i = 0; i < dumps.size(); ++i) {
        firstDumpByName.emplace(dumps[i].name, i);
    }
    std::vector<const LedgerRecord*> leftovers;
    for (const LedgerRecord& record : ledger) {
        if (record.succeeded()) {
            succeeded.emplace(record.name, &record);
        } else if (auto it = firstDumpByName.find(record.name); it != firstDumpByName.end()) {
            dumps[it->second].retry = &record;
        } else {
            leftovers.push_back(&record);
        }
    }
    return leftovers;
}

// Throws what NewUuidText throws when the random source fails.
void AssignUuidsAndKeys(std::vector<Dump>& dumps,
                        const std::unordered_map<std::string, const LedgerRecord*>& succeeded,
                        const Destination& destination) {
    for (Dump& dump : dumps) {
        if (dump.retry != nullptr) {
            dump.uuid = dump.retry->uuid;
        } else if (auto it = succeeded.find(dump.name); it != succeeded.end()) {
            dump.alreadyUploaded = true;
            dump.uuid = it->second->uuid;
        } else {
            dump.uuid = NewUuidText();
        }
        dump.key = destination.Key(dump.name, dump.uuid);
    }
}

void WriteUuidFile(const std::vector<Dump>& dumps) {
    std::error_code ec;
    // Opening a FIFO for writing would wait for a reader forever.
    if (fs::exists(kUuidFileName, ec) && !fs::is_regular_file(kUuidFileName, ec)) {
        std::cerr << "cindral: " << kUuidFileName << " is not a regular file; the UUIDs of this "
                  << "run are not written to it\n";
        return;
    }
    std::ofstream uuids(kUuidFileName, std::ios::binary | std::ios::trunc);
    for (const Dump& dump : dumps) {
        uuids << dump.uuid << '\n';
    }
}

void RetryLeftovers(const std::vector<const LedgerRecord*>& leftovers,
                    const Destination& destination, LedgerWriter& newLedger) {
    for (const LedgerRecord* leftover : leftovers) {
        // A tampered ledger must not reach files outside the dump directory.
        if (!IsPlainFileName(leftover->name)) {
            continue;
        }
        const std::string uploadFile = leftover->name + ".tmp";
        std::error_code ec;
        const bool present = fs::exists(uploadFile, ec);
        if (ec) {
            std::cerr << "cindral: cannot check leftover " << uploadFile << ": " << ec.message()
                      << '\n';
            newLedger.Write(leftover->name, false, leftover->uuid);
            continue;
        }
        if (!present) {
            continue;
        }
        if (destination.Upload(destination.Key(leftover->name, leftover->uuid), uploadFile)) {
            fs::remove(uploadFile, ec);
            if (ec) {
                std::cerr << "cindral: uploaded leftover " << uploadFile
                          << " but cannot delete it: " << ec.message() << '\n';
            }
        } else {
            newLedger.Write(leftover->name, false, leftover->uuid);
        }
    }
}

void UploadDumps(const std::vector<Dump>& dumps, const Destination& destination,
                 LedgerWriter& newLedger) {
    for (const Dump& dump : dumps) {
        bool succeeded = dump.alreadyUploaded;
        if (!succeeded && destination.Upload(dump.key, dump.where.native())) {
            succeeded = true;
            std::error_code ec;
            fs::remove(dump.where, ec);
            if (ec) {
                // Recorded as uploaded all the same, so the next run does not send it again.
                std::cerr << "cindral: uploaded " << dump.path.native()
                          << " but cannot delete it: " << ec.message() << '\n';
            } else {
                std::cout << dump.path.native() << " upload and delete success" << std::endl;
            }
        }
        newLedger.Write(dump.name, succeeded, dump.uuid);
    }
}

}  // namespace

int Run(int argc, const char* const* argv) {
    std::error_code ec;
    const fs::path startDirectory = fs::current_path(ec);
    if (ec) {
        std::cerr << "cindral: cannot read the working directory: " << ec.message() << '\n';
        return kExitCannotRun;
    }
    Settings settings = DefaultSettings(startDirectory);
    ApplyCommandLine(settings, argc, argv);

    const SdkSession sdk;
    const oss::OssClient client(settings.endpoint, settings.accessKeyId, settings.accessKeySecret,
                                oss::ClientConfiguration{});

    std::vector<fs::path> found;
    try {
        CollectDumpFiles(found, settings.dumpDirectory);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "cindral: cannot walk dump directory " << settings.dumpDirectory.native()
                  << ": " << e.code().message() << '\n';
        return kExitCannotRun;
    }
    fs::current_path(settings.dumpDirectory, ec);
    if (ec) {
        std::cerr << "cindral: cannot change to dump directory " << settings.dumpDirectory.native()
                  << ": " << ec.message() << '\n';
        return kExitCannotRun;
    }

    const std::optional<VersionInfo> installed = ReadInstalledVersion(settings.versionPath);
    if (installed) {
        RemoveDumpsOlderThan(found, *installed, startDirectory);
    }
    const VersionInfo version = installed.value_or(VersionInfo{});
    const Destination destination{client, settings.bucket, version.version,
                                  settings.keyPrefixOverride};

    std::vector<Dump> dumps = MakeDumps(found, startDirectory);
    const std::vector<LedgerRecord> ledger = ReadLedgerFile();
    std::unordered_map<std::string, const LedgerRecord*> succeeded;
    const std::vector<const LedgerRecord*> leftovers = MatchLedger(ledger, dumps, succeeded);
    try {
        AssignUuidsAndKeys(dumps, succeeded, destination);
    } catch (const std::exception& e) {
        std::cerr << "cindral: the system's random source failed: " << e.what() << '\n';
        return kExitCannotRun;
    }
    WriteUuidFile(dumps);

    LedgerWriter newLedger(kLedgerFileName);
    RetryLeftovers(leftovers, destination, newLedger);
    UploadDumps(dumps, destination, newLedger);
    newLedger.Commit();
    return 0;
}

}  // namespace cindral
