// What this process last wrote into the channel's buffer, so that its own reader
// can leave that text for the peer instead of taking it.
//
// Both ends' readers announce themselves on the same event and wait for the same
// written-flag; a writer writes as soon as any reader is ready. Without this
// record an end's reader would take its own end's texts: they would reach the
// wrong consumer and, when the peer's reader came too late, never reach the peer.
//
// While a text of ours sits unread in the buffer its writer still holds the
// buffer token, and the written-flag (manual reset) stays set, so our reader can
// step aside and the text waits there for the peer's reader.
//
// One record per process, guarded by its own mutex: the writer fills the buffer
// and the reader copies out of it only while holding that mutex, so our own
// writer never overwrites a text while our reader copies it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace semShareMemory {

class OwnTextRecord {
  public:
    static OwnTextRecord& Instance();

    std::mutex& mutex() { return mutex_; }

    // The caller holds mutex(). True when the text at the start of `view` (of
    // `viewSize` bytes, of which at most the text area holds text) is the last one
    // this process wrote and it may still be unread. A text that another writer put there proves
    // that ours was taken; the record forgets it then.
    bool IsOwnUnreadText(const char* view, size_t viewSize);

    // The caller holds mutex(). Writes `text` and its NUL at the start of `view`,
    // our stamp past the text area when the view reaches it, and remembers the
    // text as ours: a `filler` when it is the empty text that a writer which gave
    // up leaves for the reader that took its ring.
    void WriteText(char* view, size_t viewSize, std::string_view text, bool filler);

    // The caller holds mutex(). True when our last text was such a filler.
    bool LastWasFiller() const { return filler_; }

  private:
    OwnTextRecord();

    std::mutex mutex_;
    const uint64_t nonce_;
    uint64_t serial_ = 0;
    bool outstanding_ = false;
    bool filler_ = false;
    // A copy of the readable part of our last text: comparing with it is several
    // times cheaper than hashing the text (a 1 MiB text: tens of microseconds
    // against a few hundred), and its buffer is reused from text to text.
    std::string text_;
};

}  // namespace semShareMemory
