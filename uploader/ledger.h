// The ledger "recuuid": outcomes and UUIDs of earlier runs, kept in the dump
// directory. Each record is three '\n'-ended lines: file name, outcome, UUID.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace cindral {

inline constexpr const char* kLedgerFileName = "recuuid";
inline constexpr const char* kOutcomeSuccess = "success";
inline constexpr const char* kOutcomeFail = "fail";

// Lines longer than this end the reading; the ledger is untrusted input.
inline constexpr std::size_t kMaxLedgerLineLength = 255;
// Records beyond this end the reading too, so a runaway file cannot exhaust memory.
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
std::vector<LedgerRecord> ReadLedger(std::istream& in);

// True for a name that stays inside the directory it is resolved in: not empty,
// not "." or "..", and without '/' or a zero byte (which the system would cut).
bool IsPlainFileName(std::string_view name);

// Writes the new ledger beside the old one and renames it over the old one only
// in Commit, so a run that dies midway leaves the previous ledger whole.
class LedgerWriter {
  public:
    explicit LedgerWriter(std::filesystem::path ledgerPath);
    // Removes the unfinished temporary file when Commit was not reached.
    ~LedgerWriter();
    LedgerWriter(const LedgerWriter&) = delete;
    LedgerWriter& operator=(const LedgerWriter&) = delete;

    bool isOpen() const { return out_.is_open(); }
    // Appends one record; nothing when the ledger is not open, or when the name
    // holds a line end, which the format cannot carry (reported on standard error).
    void Write(const std::string& name, bool succeeded, const std::string& uuid);
    // Replaces the ledger with what was written. On any failure the old ledger
    // stays, a line goes to standard error and false is returned.
    bool Commit();

    const std::filesystem::path& temporaryPath() const { return temporaryPath_; }

  private:
    std::filesystem::path ledgerPath_;
    std::filesystem::path temporaryPath_;
    std::ofstream out_;
    bool committed_ = false;
};

}  // namespace cindral
