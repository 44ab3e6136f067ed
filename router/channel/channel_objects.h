// The named objects, sizes and times of the shared-memory text channel between
// the router (client end) and the desktop client (server end). Both ends must
// agree on every value here; a peer built by others relies on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace semShareMemory {

// One NUL-terminated text at offset 0 of the mapping; no header, no length field.
inline constexpr const char* kMappingName = "TamselMemory";
// Admits one client end; exists only while a server end has started.
inline constexpr const char* kClientLockName = "SM_Mutex";
// Manual-reset events: a text is written / a reader is ready.
inline constexpr const char* kServerWriteOverName = "ServerWriteOver";
inline constexpr const char* kClientReadOverName = "ClientReadOver";
// Semaphores of maximum count 1: the buffer token, the server end's doorbell and
// the client end's doorbell.
inline constexpr const char* kSemServerName = "Global\\OstrelGlobalSemServer";
inline constexpr const char* kSemClientName = "Global\\OstrelGlobalSemClient";
inline constexpr const char* kSemRemoteName = "Global\\OstrelGlobalSemRemote";

inline constexpr uint64_t kMappingSize = 4194304;
// The server end maps only this much, so a text and its NUL must fit in it.
inline constexpr size_t kTextAreaSize = 1048576;
inline constexpr size_t kMaxTextLength = kTextAreaSize - 1;

// The log writer keeps at most this much of a line: a text logged whole would
// cost formatting time for bytes that are cut anyway (a 1 MiB text many
// milliseconds), so log lines carry at most this much of it.
inline constexpr int kLoggedTextLimit = 16380;

inline constexpr uint32_t kTokenWaitMilliseconds = 3000;
inline constexpr uint32_t kReadyPollMilliseconds = 10;
inline constexpr uint32_t kPollPauseMilliseconds = 50;
inline constexpr uint32_t kWriteDeadlineMilliseconds = 3000;
inline constexpr uint32_t kDoorbellWaitMilliseconds = 3000;
inline constexpr uint32_t kClientLockWaitMilliseconds = 500;
// How long a client end after a killed one looks for the buffer token before it
// takes it for lost. A live token that is neither at rest nor with an unread text
// is with a writer in its handshake, which places its text or gives the token
// back within its write deadline (3000 ms and one poll); 2000 ms more cover a
// writer held up on a loaded machine.
inline constexpr uint32_t kTokenSearchMilliseconds = kWriteDeadlineMilliseconds + 2000;

}  // namespace semShareMemory
