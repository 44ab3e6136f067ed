// The ledger "recuuid": outcomes and UUIDs of earlier runs, kept in the dump
// directory. Each record is three '\n'-ended lines: file name, outcome, UUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/replacement_file.h"

namespace cindral {

inline constexpr const char* kLedgerFileName = "recuuid";
inline constexpr const char* kOutcomeSuccess = "success";
inline constexpr const char* kOutcomeFail = "fail";

// A longer line is damage, not a record's text: the ledger is untrusted input, and
// no name, outcome or UUID that Cindral writes comes near this.
inline constexpr std::size_t kMaxLedgerLineLength = 255;
// Records beyond this (kept or skipped) are not read, so a runaway file cannot
// exhaust memory; the run keeps them as they stand for a later run
// (LedgerWriter::CarryOver), and says so. A run rarely meets more than a few
// hundred dumps.
inline constexpr std::size_t kMaxLedgerRecords = 100000;

struct LedgerRecord {
    std::string name;
    std::string outcome;
    // A well-formed UUID (IsUuidText), or empty when the ledger held none: then
    // the UUID is not reused, and whoever needs one makes a new one.
    std::string uuid;

    // Only the exact word counts; anything else, a trailing '\r' included, is a failure.
    bool succeeded() const { return outcome == kOutcomeSuccess; }
};

struct LedgerContents {
    std::vector<LedgerRecord> records;
    // Reading stopped after kMaxLedgerRecords records; whatever follows is unread.
    bool stoppedAtBound = false;
};

// Reads complete records from the start; an incomplete last record is ignored.
// Damage costs only the record it is in, and each case gets a line on report
// ("cindral: ledger recuuid line N: ..."): a record with a line longer than
// kMaxLedgerLineLength is skipped, and the reading goes on with the next three
// lines; a record whose UUID is not IsUuidText is kept with an empty UUID. After
// kMaxLedgerRecords records it stops, and in's buffer is left at the first byte
// not read.
LedgerContents ReadLedger(std::istream& in, std::ostream& report);

// True for the text of a UUID: 36 characters, hexadecimal digits (either case) in
// groups of 8, 4, 4, 4 and 12 joined by '-'. Only such text from the ledger goes
// into an object key.
bool IsUuidText(std::string_view text);

// True for a name that stays inside the directory it is resolved in: not empty,
// not "." or "..", and without '/' or a zero byte (which the system would cut).
bool IsPlainFileName(std::string_view name);

// Writes the new ledger beside the old one and renames it over the old one only
// in Commit, so a run that dies midway leaves the previous ledger whole.
class LedgerWriter {
  public:
    explicit LedgerWriter(std::filesystem::path ledgerPath) : file_(std::move(ledgerPath)) {}

    bool isOpen() const { return file_.isOpen(); }
    // Appends one record; nothing when the ledger is not open, or when the name
    // holds a line end, which the format cannot carry (reported on standard error).
    void Write(const std::string& name, bool succeeded, const std::string& uuid);
    // Appends the rest of the previous ledger, as it stands: the records a run
    // did not read are left to a later one, not dropped.
    void CarryOver(std::streambuf& unread) { file_.Append(unread); }
    // Bytes written so far: where a carried-over rest begins in the new ledger.
    std::uint64_t size() const { return file_.size(); }
    // Replaces the ledger with what was written. On any failure the old ledger
    // stays, a line goes to standard error and false is returned.
    bool Commit() { return file_.Commit(); }

    const std::filesystem::path& temporaryPath() const { return file_.temporaryPath(); }

  private:
    ReplacementFile file_;
};

}  // namespace cindral
