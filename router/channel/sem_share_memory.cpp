#include "router/channel/sem_share_memory.h"

#include <memory>

#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/semaphore.h"
#include "platform/wait.h"
#include "processcom/log_writer.h"
#include "router/channel/channel_end.h"
#include "router/channel/channel_objects.h"
#include "router/channel/handshake.h"
#include "router/channel/writer_stamp.h"

namespace semShareMemory {
namespace {

using processCom::WriteLog;

// Makes the two manual-reset events where they are not held yet.
bool MakeEvents(ChannelEnd& end) {
    if (!end.serverWriteOver) {
        end.serverWriteOver.reset(platform::CreateEvent(kServerWriteOverName, true, false));
    }
    if (!end.clientReadOver) {
        end.clientReadOver.reset(platform::CreateEvent(kClientReadOverName, true, false));
    }
    return end.serverWriteOver && end.clientReadOver;
}

// Maps `length` bytes (0: all) of the end's mapping.
bool MapView(ChannelEnd& end, size_t length) {
    end.view.reset(platform::MapViewOfFile(end.mapping.get(), length));
    if (!end.view) return false;
    end.viewSize = platform::QueryViewSize(end.view.get());
    return true;
}

// A failed step of a start closes what the start made, and leaves an end that
// was open before it alone: a caller's second start must not take down a
// working channel.
int Failed(const std::shared_ptr<ChannelEnd>& end) {
    FailStart(end);
    return 0;
}

// Closed while it started: what it took goes back.
int Opened(const std::shared_ptr<ChannelEnd>& end) {
    return PublishEnd(end) ? 1 : Failed(end);
}

}  // namespace

platform::Handle onOpenSemaphore(const char* name) {
    platform::Handle semaphore = platform::OpenSemaphore(name);
    if (!semaphore) {
        WriteLog("onOpenSemaphore  lpName error %d \n", static_cast<int>(platform::GetLastError()));
    }
    return semaphore;
}

int onSemaphorInit() {
    std::shared_ptr<ChannelEnd> end = StagedEnd();
    for (auto [name, slot] :
         {std::pair{kSemServerName, &end->semServer}, std::pair{kSemClientName, &end->semClient},
          std::pair{kSemRemoteName, &end->semRemote}}) {
        // A semaphore the end holds already is in use by its reader and senders.
        if (*slot) continue;
        platform::Handle semaphore = onOpenSemaphore(name);
        if (!semaphore) semaphore = platform::CreateSemaphore(name, 0, 1);
        if (!semaphore) return 0;
        slot->reset(semaphore);
    }
    return 1;
}

int startShareMemoryServer() {
    WriteLog("startShareMemoryServer   ...curPID %d \n",
             static_cast<int>(platform::GetCurrentProcessId()));
    ReleaseLocksHeldHere();
    std::shared_ptr<ChannelEnd> end = StagedEnd();
    end->serverEnd = true;
    if (!end->mapping) {
        end->mapping.reset(platform::CreateFileMapping(kMappingName, kMappingSize));
        if (!end->mapping) return Failed(end);
    }
    // One page more than the text area reaches our writer stamp; a mapping that a
    // peer made too small for it still gets the text area.
    if (!end->view && !MapView(*end, kStampedViewSize) && !MapView(*end, kTextAreaSize)) {
        return Failed(end);
    }
    if (!end->clientLock) {
        end->clientLock.reset(platform::CreateMutex(kClientLockName));
        if (!end->clientLock || platform::GetLastError() == platform::kErrorAlreadyExists) {
            return Failed(end);
        }
    }
    if (!MakeEvents(*end)) return Failed(end);
    return Opened(end);
}

int startShareMemoryClient() {
    WriteLog("startShareMemoryClient   ...curPID %d \n",
             static_cast<int>(platform::GetCurrentProcessId()));
    ReleaseLocksHeldHere();
    std::shared_ptr<ChannelEnd> end = StagedEnd();
    end->serverEnd = false;
    if (!end->clientLock) {
        end->clientLock.reset(platform::OpenMutex(kClientLockName));
        if (!end->clientLock) return Failed(end);
    }
    uint32_t result = onWaitSemaphore(end->clientLock.get(), kClientLockWaitMilliseconds);
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned) {
        NoteLockTaken(*end);
    }
    if (result == platform::kWaitTimeout) {
        WriteLog("startShareMemoryClient   WaitForSingleObject hMutex error WAIT_TIMEOUT \n");
        return Failed(end);
    }
    if (result == platform::kWaitAbandoned) NoteLockAbandoned();
    if (result != platform::kWaitObject0) {
        // Abandoned: this thread owns the lock now, and the close releases it, so
        // the next attempt takes it.
        WriteLog("startShareMemoryClient   WaitForSingleObject hMutex error  %d \n",
                 static_cast<int>(result));
        return Failed(end);
    }
    if (!end->mapping) {
        end->mapping.reset(platform::OpenFileMapping(kMappingName));
        if (!end->mapping) return Failed(end);
    }
    if (!end->view && !MapView(*end, 0)) return Failed(end);
    if (!MakeEvents(*end)) return Failed(end);
    return Opened(end);
}

int semShareMemory_readShareMemory(std::string& text) {
    std::shared_ptr<ChannelEnd> end = OpenEnd();
    if (!end) return 0;
    return ReadText(*end, {}, text) == ReadOutcome::kRead ? 1 : 0;
}

int semShareMemory_writeShareMemory(const char* text, size_t length) {
    if (length > kMaxTextLength) {
        WriteLog("semShareMemory_writeShareMemory: text of %zu bytes refused, longer than %zu\n",
                 length, kMaxTextLength);
        return 0;
    }
    std::shared_ptr<ChannelEnd> end = OpenEnd();
    if (!end) return 0;
    return WriteText(*end, {text, length}) == WriteOutcome::kWritten ? 1 : 0;
}

uint32_t onWaitSemaphore(platform::Handle handle, uint32_t milliseconds) {
    return platform::WaitForSingleObject(handle, milliseconds);
}

int onReleaseSemaphore(platform::Handle handle, int32_t count) {
    return platform::ReleaseSemaphore(handle, count, nullptr) ? 1 : 0;
}

int closeShareMemory() {
    CloseEnd();
    return 0;
}

}  // namespace semShareMemory
