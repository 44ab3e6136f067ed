/*
 * Reads the ledger three lines at a time, with each line capped at kMaxLedgerLineLength and the
 * number of records capped at kMaxLedgerRecords. Writes new records in the same three-line form.
 * ReadBoundedLine takes bytes straight from the stream buffer, so ReadLedger leaves the buffer
 * just after the last record read, where CarryOver can copy the rest. IsUuidText screens the third
 * line of each record.
 */
#include "uploader/ledger.h"

#include <iostream>

namespace cindral {
namespace {

enum class LineResult { kLine, kEnd, kTooLong };

// Reads one line into line; an over-long one is read to its end and dropped, so
// that the next line starts where it should.
LineResult ReadBoundedLine(std::streambuf& in, std::string& line) {
    line.clear();
    bool tooLong = false;
    using Traits = std::streambuf::traits_type;
    for (;;) {
        const Traits::int_type c = in.sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            // A last line without '\n' still counts as a line; only end of file with no bytes read
            // gives kEnd.
            if (tooLong) return LineResult::kTooLong;
            return line.empty() ? LineResult::kEnd : LineResult::kLine;
        }
        if (Traits::to_char_type(c) == '\n') {
            return tooLong ? LineResult::kTooLong : LineResult::kLine;
        }
        // A line of exactly 255 characters is kept. When a 256th character arrives, the line is
        // cleared and the rest is only consumed, so a 300-character line yields kTooLong with an
        // empty line.
        if (line.size() == kMaxLedgerLineLength) {
            tooLong = true;
            line.clear();
        }
        if (!tooLong) line.push_back(Traits::to_char_type(c));
    }
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

LedgerContents ReadLedger(std::istream& in, std::ostream& report) {
    LedgerContents contents;
    std::streambuf* buffer = in.rdbuf();
    // A missing buffer or a failed stream gives no records, with stoppedAtBound false.
    if (buffer == nullptr || !in) {
        return contents;
    }
    std::string lines[3];
    std::size_t lineNumber = 0;  // of the last line read, counted from 1
    for (std::size_t read = 0; read < kMaxLedgerRecords; ++read) {
        bool damaged = false;
        // All three lines are read even when one is too long, so the next record still starts on
        // its own line.
        for (std::string& line : lines) {
            const LineResult result = ReadBoundedLine(*buffer, line);
            // kEnd on any of the three reads drops the partial record. With five lines, the sixth
            // read gives kEnd and only the first record is returned.
            if (result == LineResult::kEnd) {
                return contents;
            }
            ++lineNumber;
            if (result == LineResult::kTooLong) {
                report << "cindral: ledger " << kLedgerFileName << " line " << lineNumber
                       << ": longer than " << kMaxLedgerLineLength
                       << " characters; its record is skipped\n";
                damaged = true;
            }
        }
        if (damaged) {
            continue;
        }
        // lineNumber here is that of the UUID line, the record's third.
        if (!IsUuidText(lines[2])) {
            report << "cindral: ledger " << kLedgerFileName << " line " << lineNumber
                   << ": not a UUID; it is not reused\n";
            lines[2].clear();
        }
        contents.records.push_back({std::move(lines[0]), std::move(lines[1]), std::move(lines[2])});
    }
    // Reached after kMaxLedgerRecords passes, skipped records included, even when the file ends
    // exactly there.
    contents.stoppedAtBound = true;
    return contents;
}

bool IsUuidText(std::string_view text) {
    static constexpr std::size_t kLength = 36;
    if (text.size() != kLength) {
        return false;
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        // Dashes at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !IsHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

bool IsPlainFileName(std::string_view name) {
    // The two-character view holds '/' and the zero byte; a plain "/\0" literal would stop at the
    // zero.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void LedgerWriter::Write(const std::string& name, bool succeeded, const std::string& uuid) {
    if (!isOpen()) {
        return;
    }
    if (name.find('\n') != std::string::npos) {
        // The line end would shift this and every later record by a line.
        std::cerr << "cindral: not recording \"" << name << "\": its name holds a line end\n";
        return;
    }
    // The outcome line is exactly the word that succeeded() compares against.
    file_.Append(name + '\n' + (succeeded ? kOutcomeSuccess : kOutcomeFail) + '\n' + uuid + '\n');
}

}  // namespace cindral
