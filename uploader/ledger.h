// The ledger "recuuid": outcomes and UUIDs of earlier runs, kept in the dump
// directory. Each record is three '\n'-ended lines: file name, outcome, UUID.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/replacement_file.h"

namespace cindral {

inline constexpr const char* kLedgerFileName = "recuuid";
inline constexpr const char* kOutcomeSuccess = "success";
inline constexpr const char* kOutcomeFail = "fail";

// Lines longer than this end the reading; the ledger is untrusted input.
inline constexpr std::size_t kMaxLedgerLineLength = 255;
// Records beyond this are not read, so a runaway file cannot exhaust memory; the
// run keeps them as they stand for a later run (LedgerWriter::CarryOver). A run
// rarely meets more than a few hundred dumps.
inline constexpr std::size_t kMaxLedgerRecords = 100000;

struct LedgerRecord {
    std::string name;
    std::string outcome;
    std::string uuid;

    // Only the exact word counts; anything else, a trailing '\r' included, is a failure.
    bool succeeded() const { return outcome == kOutcomeSuccess; }
};

// Reads complete records from the start. An over-long line ends the reading and
// is ignored with everything after it; an incomplete last record is ignored.
// After kMaxLedgerRecords records it stops, and in's buffer is left at the first
// byte not read.
std::vector<LedgerRecord> ReadLedger(std::istream& in);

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
    // Replaces the ledger with what was written. On any failure the old ledger
    // stays, a line goes to standard error and false is returned.
    bool Commit() { return file_.Commit(); }

    const std::filesystem::path& temporaryPath() const { return file_.temporaryPath(); }

  private:
    ReplacementFile file_;
};

}  // namespace cindral
