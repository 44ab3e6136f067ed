/*
 * Keeps a sender's handle on one participant's mailbox open between messages, and closes it once
 * that mailbox has lost its reader. MailboxLink opens the block and wake-up event, writes one
 * message and wakes the owner; the Release that follows each use decides whether the link stays.
 * SharedMailboxLink puts one MailboxLink behind a mutex for a client's threads that send to the
 * router. Its Send waits for a served router mailbox, opens it, writes and releases. The keeper's
 * calls reach CloseLinksTo, which, like the other sweeps, passes over the link while a sender
 * holds the lock.
 */
#include "processcom/mailbox_link.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/event.h"
#include "processcom/gate.h"
#include "processcom/log_writer.h"
#include "processcom/milliseconds_until.h"
#include "processcom/process_cross_base.h"
#include "processcom/router_state.h"

namespace processCom {

bool MailboxLink::Open(const IdentificationItem& item) {
    // A link open for another identity is closed first, so the Release and IsOpen check below only
    // ever see a link for `item`.
    if (IsOpen() && !SameIdentity(item)) Close();
    // Closes a link whose mailbox has lost its reader (unless KeepWhileFull holds it), so an owner
    // that started again under the same id is opened anew; a served link stays and returns true.
    Release();
    if (IsOpen()) return true;
    if (!ProcessCrossBase::OpenMailbox(item, &block)) {
        // Resets identity, event and served flag, so the link reads as unopened.
        Close();
        return false;
    }
    identity = item;
    // When no event handle is kept, Wake falls back to notifying by name.
    wakeUp.reset(platform::OpenEvent(item.notifyEvent));
    return true;
}

bool MailboxLink::WriteWithin(const IdentificationItem& item, const ProcessComMsgHeader& header,
                              const char* payload, std::chrono::steady_clock::time_point deadline) {
    const int len = static_cast<int>(header.dataLen);
    // The sum is taken in 64 bits, so a large dataLen cannot overflow. A message that does not fit
    // returns false with no log line and no wake-up.
    if (!ProcessCrossBase::Fits(block, int64_t{kMsgHeaderSize} + len)) return false;
    const bool written =
        block.WriteCacheWithin(reinterpret_cast<const char*>(&header), kMsgHeaderSize, payload, len,
                               MillisecondsUntil(deadline));
    if (written) {
        WriteLog("ProcessCrossBase::SendData to %s  success\n", item.id);
    } else {
        WriteLog("ProcessCrossBase::SendData to %s  error\n", item.id);
    }
    // Also after a refusal: the receiver may have missed the wake-up of the
    // message that fills its mailbox.
    Wake();
    return written;
}

bool MailboxLink::Served() {
    const platform::Handle reader = block.GetReader();
    const bool served = reader && IsServed(reader);
    // Remembers that a reader was once seen, so Release can tell a lost reader from one that never
    // existed.
    if (served) servedSeen = true;
    return served;
}

bool MailboxLink::Serves(const IdentificationItem& item) {
    return IsOpen() && SameIdentity(item) && Served();
}

void MailboxLink::Release() {
    if (!IsOpen() || Served()) return;
    // Only a mailbox once seen served counts as having lost its reader; one never served closes
    // without it.
    if (servedSeen) readerLost = true;
    servedSeen = false;
    if (keepWhileFull && block.HasMessage()) return;
    Close();
}

bool MailboxLink::TakeReaderLost() {
    // Returns the flag and clears it, so each loss is reported once.
    return std::exchange(readerLost, false);
}

void MailboxLink::Close() {
    block.CloseCache();
    wakeUp.reset();
    // After this, SameIdentity fails for every item until the next Open.
    identity = IdentificationItem{};
    servedSeen = false;
}

bool MailboxLink::IsOpen() const {
    return block.IsOpen();
}

void MailboxLink::Wake() {
    if (wakeUp) {
        platform::SetEvent(wakeUp.get());
    } else {
        ProcessCrossBase::NotifyClientByName(identity.notifyEvent);
    }
}

bool MailboxLink::SameIdentity(const IdentificationItem& item) const {
    // pid and registerTime are not compared: a restarted owner with the same names and size
    // matches.
    return identity.bufferSize == item.bufferSize &&
           std::strcmp(identity.cacheName, item.cacheName) == 0 &&
           std::strcmp(identity.cacheLockName, item.cacheLockName) == 0 &&
           std::strcmp(identity.notifyEvent, item.notifyEvent) == 0;
}

namespace {

// How often a sender looks for a router while the router's mailbox has none.
constexpr auto kRouterLookPause = std::chrono::milliseconds(10);

}  // namespace

SharedMailboxLink::SharedMailboxLink(std::function<void()> lost) : lost(std::move(lost)) {
    // Whatever this process wrote into a router mailbox that lost its reader stays open for the
    // router that takes it over.
    link.KeepWhileFull();
}

bool SharedMailboxLink::WaitForRouter(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (LookAtRouter().served) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kRouterLookPause);
    }
}

void SharedMailboxLink::Release() {
    // `lost` runs only when readerLost turns from false to true, not again on later Releases
    // before it is taken.
    const bool before = link.ReaderLost();
    link.Release();
    if (!before && link.ReaderLost() && lost) lost();
}

bool SharedMailboxLink::Send(const IdentificationItem& item, const ProcessComMsgHeader& header,
                             const char* payload, uint32_t patienceMs) {
    std::lock_guard<std::mutex> lock(mutex);
    // One deadline for the whole call. With 3000 ms of patience and 1200 ms spent waiting for a
    // router, 1800 ms remain for a full mailbox.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
    // A mailbox that no router serves takes nothing: a message written into
    // the mailbox of a router that has gone would be read by nobody (or go
    // with the mailbox). While there is none, the next router is waited for,
    // within the patience, with quiet looks.
    Release();
    while (!link.IsOpen() || !RouterServes(link.Block())) {
        // A closed link with a served router is opened, and the loop checks it again.
        if (!link.IsOpen() && LookAtRouter().served && link.Open(item)) continue;
        if (!WaitForRouter(deadline)) {
            WriteLog("ProcessCrossBase::SendData to %s  error ,no router serves\n", item.id);
            Release();
            return false;
        }
        Release();
        if (!link.IsOpen() && !link.Open(item)) return false;
    }
    const bool written = link.WriteWithin(item, header, payload, deadline);
    Release();
    return written;
}

bool SharedMailboxLink::GateClosed(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!link.IsOpen()) return false;
    const RouterState* state = RouterStateOf(link.Block());
    return state != nullptr && Gates::IsClosed(*state, id);
}

void SharedMailboxLink::CloseIfUnserved() {
    // try_to_lock: a sweep never waits behind a sender, which may wait for the length of its
    // patience.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) Release();
}

void SharedMailboxLink::Open(const IdentificationItem& item) {
    std::lock_guard<std::mutex> lock(mutex);
    Release();
    if (link.Open(item)) Release();
}

bool SharedMailboxLink::TakeReaderLost() {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    // While a sender is inside the answer is false, and the flag stays set for the next call.
    return lock.owns_lock() && link.TakeReaderLost();
}

void SharedMailboxLink::CloseLinksTo(const std::string& lockName) {
    // A sender inside finds the mailbox unserved and closes the link itself.
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock() && link.IsOpen() && link.Block().GetLockName() == lockName) Release();
}

void SharedMailboxLink::Close() {
    std::lock_guard<std::mutex> lock(mutex);
    link.Close();
}

}  // namespace processCom
