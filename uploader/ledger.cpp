#include "uploader/ledger.h"

#include <iostream>

namespace cindral {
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
    return records;
}

bool IsPlainFileName(std::string_view name) {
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
    file_.Append(name + '\n' + (succeeded ? kOutcomeSuccess : kOutcomeFail) + '\n' + uuid + '\n');
}

}  // namespace cindral
