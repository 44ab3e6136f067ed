#include "uploader/run.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/link_free_file.h"
#include "uploader/command_line.h"
#include "uploader/dump_collection.h"
#include "uploader/file_read_buffer.h"
#include "uploader/ledger.h"
#include "uploader/object_key.h"
#include "uploader/oss/oss_client.h"
#include "uploader/replacement_file.h"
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
    fs::path path;      // as the scan found it, for the console
    fs::path relative;  // below the dump directory, which is the working directory
    std::string name;
    bool alreadyUploaded = false;
    const LedgerRecord* retry = nullptr;
    std::string uuid;
    std::string key;
    bool succeeded = false;  // already uploaded, or stored in this run
};

// A failure record that names no dump of the run and is kept: its upload file
// (name + ".tmp") is sent when it is there.
struct Leftover {
    std::string name;
    std::string uuid;
    bool upload = false;  // false: it could not be checked, so it is only recorded
    bool stored = false;
};

// What came of a file's upload.
enum class Upload {
    kFailed,     // not stored (or refused); the file stays
    kDeleted,    // stored, then deleted
    kUndeleted,  // stored, but it could not be deleted
};

// What every upload of the run shares once the settings are fixed.
struct Destination {
    const oss::OssClient& client;
    const std::string& bucket;
    const std::string& versionNumber;
    const std::string& keyPrefixOverride;

    std::string Key(const std::string& name, const std::string& uuid) const {
        return MakeObjectKey(name, versionNumber, uuid, keyPrefixOverride);
    }

    // Up to three attempts to store the file at relative (below the dump
    // directory), shown to the operator as shown; it is deleted right after the
    // attempt that stored it. A file that is not a regular file reached without
    // links gets one line and no attempt. A file that changed while it was sent,
    // such as a dump that its crashing program is still writing, was stored
    // incomplete: that attempt counts as failed, and the next one sends it anew.
    Upload Send(const std::string& key, const fs::path& relative, const std::string& shown) const {
        for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
            std::string why;
            const std::optional<platform::LinkFreeFile> file =
                platform::LinkFreeFile::Open(relative, why);
            if (!file) {
                std::cerr << "cindral: not uploading " << shown << ": " << why
                          << "; it stays in place\n";
                return Upload::kFailed;
            }
            try {
                if (!client.PutObject(bucket, key, file->file()).isSuccess()) {
                    continue;
                }
            } catch (const std::exception& e) {
                std::cerr << "cindral: upload of " << shown << " raised an error: " << e.what()
                          << '\n';
                continue;
            }
            switch (file->Remove(why)) {
                case platform::LinkFreeFile::Removal::kRemoved:
                    return Upload::kDeleted;
                case platform::LinkFreeFile::Removal::kChanged:
                    std::cerr << "cindral: " << shown << " changed while it was uploaded\n";
                    continue;
                case platform::LinkFreeFile::Removal::kFailed:
                    std::cerr << "cindral: uploaded " << shown << " but cannot delete it: " << why
                              << '\n';
                    return Upload::kUndeleted;
            }
        }
        return Upload::kFailed;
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

std::vector<Dump> MakeDumps(std::vector<fs::path>& found, const fs::path& dumpDirectory) {
    std::vector<Dump> dumps;
    dumps.reserve(found.size());
    for (fs::path& path : found) {
        Dump dump;
        dump.name = path.filename().string();
        // The scan joined the dump directory, in the form given, with the dump's
        // path below it; that path is reached from the working directory now.
        dump.relative = path.lexically_relative(dumpDirectory);
        dump.path = std::move(path);
        dumps.push_back(std::move(dump));
    }
    return dumps;
}

// The ledger as the run found it. Records beyond the bound are not read but kept:
// each ledger the run writes carries them over as they stand, from the ledger
// found, and after the run has written one, from that.
class PreviousLedger {
  public:
    PreviousLedger() {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(kLedgerFileName, ec);
        if (ec || !fs::exists(status)) {
            if (ec && ec != std::errc::no_such_file_or_directory) {
                std::cerr << "cindral: cannot check ledger " << kLedgerFileName << ": "
                          << ec.message() << "; it is taken as empty\n";
            }
            return;
        }
        std::string why;
        file_ = platform::LinkFreeFile::Open(kLedgerFileName, why);
        if (!file_) {
            std::cerr << "cindral: ledger " << kLedgerFileName << ": " << why
                      << "; it is taken as empty\n";
            return;
        }
        FileReadBuffer buffer(file_->file());
        std::istream in(&buffer);
        LedgerContents contents = ReadLedger(in, std::cerr);
        records_ = std::move(contents.records);
        using Traits = std::streambuf::traits_type;
        unreadRest_ =
            contents.stoppedAtBound && !Traits::eq_int_type(buffer.sgetc(), Traits::eof());
        restOffset_ = buffer.position();
        if (buffer.error()) {
            std::cerr << "cindral: reading ledger " << kLedgerFileName
                      << " failed: " << buffer.error().message() << "; it is not rewritten\n";
            unreadable_ = true;
        } else if (unreadRest_) {
            std::cerr << "cindral: ledger " << kLedgerFileName << " holds more than "
                      << kMaxLedgerRecords
                      << " records; the rest is kept as it stands for a later run\n";
            return;
        }
        file_.reset();
    }

    const std::vector<LedgerRecord>& records() const { return records_; }

    // Appends what was not read to the new ledger and closes the file it came
    // from, which a system may not let a file be renamed over while it is open.
    // False when the ledger could not be read whole: then replacing it would lose
    // records.
    bool CarryOverInto(LedgerWriter& newLedger) {
        if (unreadable_) {
            return false;
        }
        if (!unreadRest_) {
            return true;
        }
        if (!file_) {
            return false;  // said when it was lost
        }
        restOffsetInNew_ = newLedger.size();
        FileReadBuffer rest(file_->file(), restOffset_);
        newLedger.CarryOver(rest);
        const std::error_code error = rest.error();
        file_.reset();
        if (error) {
            std::cerr << "cindral: reading ledger " << kLedgerFileName
                      << " failed: " << error.message() << "; it is not replaced\n";
            return false;
        }
        return true;
    }

    // After a new ledger was written with CarryOverInto: the rest is read from now
    // on where it stands under the ledger's name, in the new ledger when it
    // replaced the old one, else still in the old one.
    void Reopen(bool replaced) {
        if (!unreadRest_) {
            return;
        }
        if (replaced) {
            restOffset_ = restOffsetInNew_;
        }
        std::string why;
        file_ = platform::LinkFreeFile::Open(kLedgerFileName, why);
        if (!file_) {
            std::cerr << "cindral: ledger " << kLedgerFileName << ": " << why
                      << "; it is not rewritten again\n";
        }
    }

  private:
    std::optional<platform::LinkFreeFile> file_;  // open only while a rest is unread
    std::vector<LedgerRecord> records_;
    bool unreadRest_ = false;
    bool unreadable_ = false;
    std::uint64_t restOffset_ = 0;       // where the rest begins in file_
    std::uint64_t restOffsetInNew_ = 0;  // and where in the ledger last written
};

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

// A UUID that the ledger did not hold whole is not reused: a new one stands in.
// Throws what NewUuidText throws when the random source fails.
std::string RecordedOrNewUuid(const LedgerRecord& record) {
    return record.uuid.empty() ? NewUuidText() : record.uuid;
}

// Throws what NewUuidText throws when the random source fails.
void AssignUuidsAndKeys(std::vector<Dump>& dumps,
                        const std::unordered_map<std::string, const LedgerRecord*>& succeeded,
                        const Destination& destination) {
    for (Dump& dump : dumps) {
        if (dump.retry != nullptr) {
            dump.uuid = RecordedOrNewUuid(*dump.retry);
        } else if (auto it = succeeded.find(dump.name); it != succeeded.end()) {
            dump.alreadyUploaded = true;
            dump.succeeded = true;
            dump.uuid = RecordedOrNewUuid(*it->second);
        } else {
            dump.uuid = NewUuidText();
        }
        dump.key = destination.Key(dump.name, dump.uuid);
    }
}

void WriteUuidFile(const std::vector<Dump>& dumps) {
    ReplacementFile uuids(kUuidFileName);
    for (const Dump& dump : dumps) {
        uuids.Append(dump.uuid + '\n');
    }
    uuids.Commit();
}

// The leftovers that stay in the ledger: those with an upload file, and those
// that could not be checked. The others are dropped. Throws what NewUuidText
// throws when the random source fails.
std::vector<Leftover> KeptLeftovers(const std::vector<const LedgerRecord*>& records) {
    std::vector<Leftover> leftovers;
    for (const LedgerRecord* record : records) {
        // A tampered ledger must not reach files outside the dump directory.
        if (!IsPlainFileName(record->name)) {
            continue;
        }
        const std::string uploadFile = record->name + ".tmp";
        // Whatever stands under the name counts, a link too: it is refused with
        // its record kept, not taken for a file that is gone.
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(uploadFile, ec);
        const bool unchecked = ec && ec != std::errc::no_such_file_or_directory;
        if (unchecked) {
            std::cerr << "cindral: cannot check leftover " << uploadFile << ": " << ec.message()
                      << '\n';
        } else if (!fs::exists(status)) {
            continue;
        }
        leftovers.push_back({record->name, RecordedOrNewUuid(*record), !unchecked});
    }
    return leftovers;
}

bool AnyUpload(const std::vector<Leftover>& leftovers, const std::vector<Dump>& dumps) {
    return std::any_of(leftovers.begin(), leftovers.end(),
                       [](const Leftover& leftover) { return leftover.upload; }) ||
           std::any_of(dumps.begin(), dumps.end(),
                       [](const Dump& dump) { return !dump.alreadyUploaded; });
}

// Replaces the ledger whole with what the run knows at this point: the leftovers
// not stored, then every dump with its outcome so far, then the rest that was not
// read. Written before the first upload, it holds a "fail" under its UUID for
// every file about to be sent, so a run that dies midway is retried under the
// same keys and the store keeps one object per dump. True when it was replaced.
bool WriteLedger(PreviousLedger& previous, const std::vector<Leftover>& leftovers,
                 const std::vector<Dump>& dumps) {
    LedgerWriter newLedger(kLedgerFileName);
    if (!newLedger.isOpen()) {
        return false;
    }
    for (const Leftover& leftover : leftovers) {
        if (!leftover.stored) {
            newLedger.Write(leftover.name, false, leftover.uuid);
        }
    }
    for (const Dump& dump : dumps) {
        newLedger.Write(dump.name, dump.succeeded, dump.uuid);
    }
    return previous.CarryOverInto(newLedger) && newLedger.Commit();
}

void UploadLeftovers(std::vector<Leftover>& leftovers, const Destination& destination) {
    for (Leftover& leftover : leftovers) {
        if (!leftover.upload) {
            continue;
        }
        const std::string uploadFile = leftover.name + ".tmp";
        const std::string key = destination.Key(leftover.name, leftover.uuid);
        leftover.stored = destination.Send(key, uploadFile, uploadFile) != Upload::kFailed;
    }
}

void UploadDumps(std::vector<Dump>& dumps, const Destination& destination) {
    for (Dump& dump : dumps) {
        if (dump.alreadyUploaded) {
            continue;
        }
        const Upload upload = destination.Send(dump.key, dump.relative, dump.path.string());
        // A dump stored but not deleted is recorded as uploaded all the same, so
        // the next run does not send it again.
        dump.succeeded = upload != Upload::kFailed;
        if (upload == Upload::kDeleted) {
            std::cout << dump.path.string() << " upload and delete success" << std::endl;
        }
    }
}

// The client's limits are the library's defaults. Tests shorten the time-out
// and the pause before a retry through the environment, so that a fault that
// runs into them does not hold a test for minutes; a value that is no number in
// range is reported and the default kept.
oss::ClientConfiguration ClientConfigurationFromEnvironment() {
    oss::ClientConfiguration conf;
    const auto take = [](const char* name, long low, long high, long& setting) {
        const char* text = std::getenv(name);
        if (text == nullptr) {
            return;
        }
        const std::string_view value(text);
        long number = 0;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end != value.data() + value.size() || number < low ||
            number > high) {
            std::cerr << "cindral: ignoring " << name << "=" << value << ": not a number from "
                      << low << " to " << high << '\n';
            return;
        }
        setting = number;
    };
    // An hour, and a minute for the first pause: anything longer is a mistake.
    take("CINDRAL_REQUEST_TIMEOUT_MS", 1, 3600000, conf.requestTimeoutMs);
    take("CINDRAL_RETRY_SCALE_MS", 0, 60000, conf.retryScaleMs);
    return conf;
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
                                ClientConfigurationFromEnvironment());

    std::vector<fs::path> found;
    try {
        CollectDumpFiles(found, settings.dumpDirectory);
    } catch (const fs::filesystem_error& e) {
        std::cerr << "cindral: cannot walk dump directory " << settings.dumpDirectory.string()
                  << ": " << e.code().message() << '\n';
        return kExitCannotRun;
    }
    fs::current_path(settings.dumpDirectory, ec);
    if (ec) {
        std::cerr << "cindral: cannot change to dump directory " << settings.dumpDirectory.string()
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

    std::vector<Dump> dumps = MakeDumps(found, settings.dumpDirectory);
    PreviousLedger previous;
    std::unordered_map<std::string, const LedgerRecord*> succeeded;
    const std::vector<const LedgerRecord*> leftoverRecords =
        MatchLedger(previous.records(), dumps, succeeded);
    std::vector<Leftover> leftovers;
    try {
        AssignUuidsAndKeys(dumps, succeeded, destination);
        leftovers = KeptLeftovers(leftoverRecords);
    } catch (const std::exception& e) {
        std::cerr << "cindral: the system's random source failed: " << e.what() << '\n';
        return kExitCannotRun;
    }
    WriteUuidFile(dumps);

    if (AnyUpload(leftovers, dumps)) {
        previous.Reopen(WriteLedger(previous, leftovers, dumps));
    }
    UploadLeftovers(leftovers, destination);
    UploadDumps(dumps, destination);
    WriteLedger(previous, leftovers, dumps);
    return 0;
}

}  // namespace cindral
