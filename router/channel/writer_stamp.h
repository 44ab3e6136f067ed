// The mark an end of ours leaves beside each text it writes, just past the text
// area of the mapping. A peer that maps only the text area never sees it and never
// touches it; an end of ours overwrites it with its own on every write. It tells
// our reader whether the text in the buffer may be one we wrote ourselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "router/channel/channel_objects.h"

namespace semShareMemory {

struct WriterStamp {
    uint64_t magic;
    // Random per process: a later process that happens to get our process id
    // cannot pass for us.
    uint64_t nonce;
    // Counts the writer's texts, so that an old stamp of ours is not taken for
    // the newest one.
    uint64_t serial;
};
static_assert(sizeof(WriterStamp) == 24);
static_assert(offsetof(WriterStamp, magic) == 0);
static_assert(offsetof(WriterStamp, nonce) == 8);
static_assert(offsetof(WriterStamp, serial) == 16);

// "OWNTEXT1" in little-endian bytes.
inline constexpr uint64_t kWriterStampMagic = 0x31545845544e574fULL;
inline constexpr size_t kWriterStampOffset = kTextAreaSize;
// What our server end maps: the text area and one page more for the stamp.
inline constexpr size_t kStampedViewSize = kTextAreaSize + 4096;

// Beside the stamp, written by client ends of ours only: set once a client end
// has put the buffer token into circulation for this mapping. The mapping lives
// as long as the semaphores do (every end holds both), so a later client end
// that finds it knows that a token circulates already, conserved by every end
// that closed cleanly; giving another while the peer's writer holds the one
// would let two writers answer one ready reader and write over each other.
// "TOKENOUT" in little-endian bytes; a fresh mapping holds zero there.
inline constexpr uint64_t kTokenGivenMagic = 0x54554f4e454b4f54ULL;
inline constexpr size_t kTokenGivenOffset = kWriterStampOffset + sizeof(WriterStamp);

}  // namespace semShareMemory
