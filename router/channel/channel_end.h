// The handles of this process's end of the channel, held as one object.
//
// Contract:
//  - One end per process, in one process-wide slot. The routines that start an
//    end fill a staged end that nobody else sees; a successful start opens it.
//  - A user (the reader, a sender) takes a lease (a shared_ptr) on the open end
//    and uses its handles through that lease. Closing takes the end out of the
//    slot, sets its stop event and releases the client lock on the owning thread;
//    the handles themselves are closed when the last lease goes. So a close on
//    one thread never takes a handle from under a wait or a copy on another, and
//    no handle is closed twice.
//  - The client lock belongs to the thread whose wait took it. A close on another
//    thread keeps that lock (and its handle) aside for its thread, which gives it
//    back when it next starts an end or calls ReleaseLocksHeldHere; until then,
//    or until that thread ends, no other client end can start.
//  - Every close is counted, so that a start can tell it was called off.
//  - Every blocking wait on the end also waits for its stop event, placed first,
//    so that nobody stays parked on an end that is closing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/file_mapping.h"
#include "platform/handle.h"

namespace semShareMemory {

class ChannelEnd {
  public:
    ChannelEnd();
    // Closes in the order of the channel's close: the two events, the
    // view, the mapping, the client lock, then the three semaphores.
    ~ChannelEnd();
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;

    char* text() const { return static_cast<char*>(view.get()); }
    // This end's reader's doorbell, and the peer reader's.
    platform::Handle ownDoorbell() const { return serverEnd ? semClient.get() : semRemote.get(); }
    platform::Handle peerDoorbell() const { return serverEnd ? semRemote.get() : semClient.get(); }

    platform::UniqueHandle serverWriteOver;
    platform::UniqueHandle clientReadOver;
    platform::UniqueView view;
    size_t viewSize = 0;
    platform::UniqueHandle mapping;
    platform::UniqueHandle clientLock;
    platform::UniqueHandle semServer;
    platform::UniqueHandle semClient;
    platform::UniqueHandle semRemote;
    bool serverEnd = false;

    // The client lock belongs to the thread whose wait took it; only that thread
    // can release it. Written by the starting thread, read by the closing one,
    // both under the slot's lock.
    std::thread::id lockOwner;
    int lockLevels = 0;

    // Process-local, manual reset: set when the end closes.
    const platform::UniqueHandle stop;
};

// The open end, or null when the end is closed.
std::shared_ptr<ChannelEnd> OpenEnd();

// The end being started (made when there is none). Only the starting thread
// fills it.
std::shared_ptr<ChannelEnd> StagedEnd();

// Opens the staged end `end` to users. False when it was closed meanwhile.
bool PublishEnd(const std::shared_ptr<ChannelEnd>& end);

// A start on `end` failed or was called off by a close: `end` goes unless it is
// the open end (a start on an open end takes back nothing of it), and a client
// lock the calling thread took for it goes back.
void FailStart(const std::shared_ptr<ChannelEnd>& end);

// Drops a staged end that never opened (the semaphores of a start that went no
// further).
void DropStagedEnd();

// How many closes this process has made so far.
uint64_t ClosesSoFar();

// Counts one more level of the client lock taken by the calling thread.
void NoteLockTaken(ChannelEnd& end);

// Gives back every client lock that the calling thread took for an end that
// another thread has closed since.
void ReleaseLocksHeldHere();

// The client lock was found abandoned: the client end before ours was killed,
// maybe holding the buffer token. Noted until the next start of the reader
// takes the note.
void NoteLockAbandoned();
bool TakeLockAbandonedNote();

// Closes the end (staged or open): takes it out of the slot, wakes everybody
// waiting on it, and releases the client lock when the calling thread owns it.
void CloseEnd();

}  // namespace semShareMemory
