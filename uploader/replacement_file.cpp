#include "uploader/replacement_file.h"

#include <array>
#include <iostream>

namespace cindral {
namespace fs = std::filesystem;
namespace {

// Written out in pieces of this size: a ledger's records are small and many.
constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

ReplacementFile::ReplacementFile(fs::path path)
    : path_(std::move(path)), temporaryPath_(fs::path(path_).concat(".new")) {
    // Whatever stands under the temporary name is a remnant of a run that died, or
    // planted. Exclusive creation without following links then writes into a
    // file of our own or into nothing.
    std::error_code ec;
    fs::remove(temporaryPath_, ec);
    file_ = platform::NewFile::Create(temporaryPath_, ec);
    if (!isOpen()) {
        std::cerr << "cindral: cannot write " << temporaryPath_.string() << ": " << ec.message()
                  << "; " << path_.string() << " stays as it was\n";
    }
}

ReplacementFile::~ReplacementFile() {
    if (isOpen()) Discard();
}

void ReplacementFile::Append(std::string_view bytes) {
    if (!isOpen()) return;
    size_ += bytes.size();
    pending_.append(bytes);
    if (pending_.size() >= kWriteChunk) Flush();
}

void ReplacementFile::Append(std::streambuf& source) {
    if (!isOpen()) return;
    std::array<char, kWriteChunk> chunk;
    for (;;) {
        const std::streamsize n = source.sgetn(chunk.data(), chunk.size());
        if (n <= 0) break;
        Append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

void ReplacementFile::Flush() {
    if (!writeError_) file_->Write(pending_, writeError_);
    pending_.clear();
}

void ReplacementFile::Discard() {
    file_.reset();
    std::error_code ec;
    fs::remove(temporaryPath_, ec);
}

bool ReplacementFile::Commit() {
    if (!isOpen()) return false;
    Flush();
    // On disk before the rename: after a crash the name holds the old file or
    // the new one whole, never an empty one.
    if (!writeError_) file_->FlushToDisk(writeError_);
    std::error_code closeError;
    if (!file_->Close(closeError) && !writeError_) writeError_ = closeError;
    file_.reset();
    std::error_code ec;
    if (writeError_) {
        std::cerr << "cindral: writing " << temporaryPath_.string()
                  << " failed: " << writeError_.message() << "; " << path_.string()
                  << " stays as it was\n";
    } else if (!platform::RenameOver(temporaryPath_, path_, ec)) {
        std::cerr << "cindral: cannot replace " << path_.string() << ": " << ec.message()
                  << "; it stays as it was\n";
    } else {
        return true;
    }
    fs::remove(temporaryPath_, ec);
    return false;
}

}  // namespace cindral
