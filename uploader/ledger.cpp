#include "uploader/ledger.h"

#include <iostream>
#include <system_error>

namespace cindral {
namespace fs = std::filesystem;
namespace {

enum class LineResult { kLine, kEnd, kTooLong };

LineResult ReadBoundedLine(std::streambuf& in, std::string& line) {
    line.clear();
    using Traits = std::streambuf::traits_type;
    for (;;) {
        const Traits::int_type c = in.sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            return line.empty() ? LineResult::kEnd : LineResult::kLine;
        }
        if (Traits::to_char_type(c) == '\n') {
            return LineResult::kLine;
        }
        if (line.size() == kMaxLedgerLineLength) {
            return LineResult::kTooLong;
        }
        line.push_back(Traits::to_char_type(c));
    }
}

}  // namespace

std::vector<LedgerRecord> ReadLedger(std::istream& in) {
    std::vector<LedgerRecord> records;
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in) {
        return records;
    }
    std::string lines[3];
    while (records.size() < kMaxLedgerRecords) {
        for (std::string& line : lines) {
            if (ReadBoundedLine(*buffer, line) != LineResult::kLine) {
                return records;
            }
        }
        records.push_back({std::move(lines[0]), std::move(lines[1]), std::move(lines[2])});
    }
    std::cerr << "cindral: ledger holds more than " << kMaxLedgerRecords
              << " records; the rest is ignored\n";
    return records;
}

bool IsPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

LedgerWriter::LedgerWriter(fs::path ledgerPath)
    : ledgerPath_(std::move(ledgerPath)),
      // Not ending in ".tmp", which would make it look like a leftover's upload file.
      temporaryPath_(fs::path(ledgerPath_).concat(".new")) {
    // Whatever stands under the temporary name is a remnant: writing through it
    // could block on a FIFO or overwrite the target of a link.
    std::error_code ec;
    fs::remove(temporaryPath_, ec);
    out_.open(temporaryPath_, std::ios::binary | std::ios::trunc);
    if (!out_.is_open()) {
        std::cerr << "cindral: cannot write ledger " << temporaryPath_.native()
                  << "; the previous ledger is kept\n";
    }
}

LedgerWriter::~LedgerWriter() {
    if (!committed_ && out_.is_open()) {
        out_.close();
        std::error_code ec;
        fs::remove(temporaryPath_, ec);
    }
}

void LedgerWriter::Write(const std::string& name, bool succeeded, const std::string& uuid) {
    if (!out_.is_open()) {
        return;
    }
    if (name.find('\n') != std::string::npos) {
        // The line end would shift this and every later record by a line.
        std::cerr << "cindral: not recording \"" << name << "\": its name holds a line end\n";
        return;
    }
    out_ << name << '\n' << (succeeded ? kOutcomeSuccess : kOutcomeFail) << '\n' << uuid << '\n';
}

bool LedgerWriter::Commit() {
    if (!out_.is_open()) {
        return false;
    }
    out_.close();
    std::error_code ec;
    if (out_.fail()) {
        std::cerr << "cindral: writing ledger " << temporaryPath_.native()
                  << " failed; the previous ledger is kept\n";
        fs::remove(temporaryPath_, ec);
        return false;
    }
    fs::rename(temporaryPath_, ledgerPath_, ec);
    if (ec) {
        std::cerr << "cindral: cannot replace ledger " << ledgerPath_.native() << ": "
                  << ec.message() << "; the previous ledger is kept\n";
        fs::remove(temporaryPath_, ec);
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace cindral
