// Tamsel: the desktop client's native addon. It gives the client's JavaScript its end of the
// shared-memory text channel to Brannock (the server end in practice; the client end works too),
// a queue of the texts that arrived, and a few plain functions the client uses to check the addon.
//
// Threads: the host's JavaScript thread makes every Node-API call and runs the synchronous write;
// the host's worker pool runs channel set-up and close; one reader thread per process takes texts
// from the channel and queues them. Everything they share is held by shared ownership, so a
// detached reader never outlives what it uses, not even while the process unloads.
//
// The channel's wire is exactly the one Brannock's end and a plainly built peer speak: one
// NUL-terminated text at offset 0 of "TamselMemory", two events, three semaphores. A "plain peer"
// in the comments is an end built to the protocol alone: its reader takes whatever text is
// written while it waits, its own included, and its writer writes as soon as any reader is
// announced. What our ends do beyond the protocol, the same in both of them (Brannock's and this
// one):
//  - One token. Both ends' readers wait for the same written-flag: a text written while both wait
//    is taken by both, and both give a token back. Then two writers can answer one ready reader
//    and write over each other. So a plain peer's reader waits only for a text of ours, written
//    while our writer holds the token, and no text of that peer meets both readers waiting:
//    - one ring per text: a writer rings the peer's doorbell once, before its first poll; nothing
//      else of ours rings it;
//    - a writer that gives up takes back its ring if the peer's reader has not taken it; if it
//      has, that reader is on its way to wait, and gets an empty text (which reaches no consumer)
//      and gives the token back for it;
//    - a reader takes a text only while the written-flag is still set under the own-text lock:
//      released for a text that the other reader took meanwhile, it would copy the next writer's
//      text before that one's flag is set, and take it again once it is.
//  - Own text: a writer notes what it wrote (a stamp past the text area, where a plain peer never
//    looks, and a copy of the text), and our reader leaves such a text in the buffer, announced,
//    for the peer's reader. The note goes only when the buffer shows another text, not when a
//    token comes back: a second token can exist.
//  - A writer never writes while a text is unread, whatever token it holds: it drops that token
//    as a second one (and calls our reader to a text of the peer).
//  - A write that placed no text and called no reader gives its token back.
//  - The senders of one process wait for the token in line.
//  - A reader takes a text already written without announcing itself, also after a doorbell wait
//    that ended with a text of the peer unread; a parked reader announces itself again when its
//    doorbell rings; an announced reader looks at the written-flag for 30 microseconds before it
//    sleeps, a writer that rang looks for the announcement 50 microseconds, and a reader that
//    handed a text on looks for its doorbell 50 microseconds.
//  - The client end's reader gives the first token once per mapping, and only while no text is
//    unread; after a killed client end, only when it does not find the one within 5 s (it may
//    have gone with the killed end), and the start ends once the token is in order.
//  - A text without a NUL in the text area is dropped with a line, not cut.
//  - Every wait also watches a process-local stop event, and the handles are held by their
//    users, so a close neither strands a waiter nor closes a handle in use.
// Where the two ends differ, the difference is theirs by design: this one keeps "SM_Mutex" open
// for the life of the process and takes it on a keeper thread, waits 5000 ms for it, writes its
// lines to standard output and error rather than a log, and starts and closes on the host's
// worker threads.

#include <node_api.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/mutex.h"
#include "platform/processor.h"
#include "platform/semaphore.h"
#include "platform/wait.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Logging. Trace lines go to standard error, flushed at once, so that they survive an abort;
// plain output lines go to the buffered standard output; the lines that report a failed step are
// flushed at their line end.

void traceLine(int line, const char* message) {
    std::fprintf(stderr, "%s:%d: %s \n", __FILE__, line, message);
    std::fflush(stderr);
}
#define TRACE(message) traceLine(__LINE__, (message))

// A kernel-object step that failed: its text, the system error code, a line end, flushed.
void failureLine(const char* step, uint32_t code) {
    std::printf("%s%u\n", step, code);
    std::fflush(stdout);
}

[[noreturn]] void napiFailed(int line, const char* call) {
    std::fprintf(stderr, "[Err] %s:%d: %s\n", __FILE__, line, call);
    std::fflush(stderr);
    std::abort();
}

// A Node-API call that nothing JavaScript passes can make fail: the host is broken, stop here.
#define NAPI_CALL(call)                                     \
    do {                                                    \
        if ((call) != napi_ok) napiFailed(__LINE__, #call); \
    } while (false)

// Leaves a JavaScript exception for a Node-API call that failed on what JavaScript passed: the
// one a throwing callback raised stays, anything else becomes a TypeError with the host's reason.
void throwForFailedCall(napi_env env, int line, const char* call) {
    const napi_extended_error_info* info = nullptr;
    std::string reason = "invalid argument";
    if (napi_get_last_error_info(env, &info) == napi_ok && info && info->error_message) {
        reason = info->error_message;
    }
    std::fprintf(stderr, "[Err] %s:%d: %s\n", __FILE__, line, call);
    std::fflush(stderr);
    bool pending = false;
    NAPI_CALL(napi_is_exception_pending(env, &pending));
    if (pending) return;
    std::string message = std::string("Tamsel: ") + call + ": " + reason;
    NAPI_CALL(napi_throw_type_error(env, nullptr, message.c_str()));
}

// A Node-API call that JavaScript can make fail (a missing or wrongly typed argument, a callback
// that throws or returns the wrong type): the line is written, the process lives on, and the
// native function returns with the exception pending.
#define NAPI_CALL_JS(env, call)                         \
    do {                                                \
        if ((call) != napi_ok) {                        \
            throwForFailedCall((env), __LINE__, #call); \
            return nullptr;                             \
        }                                               \
    } while (false)

// ---------------------------------------------------------------------------------------------
// The receive queue: texts the reader thread took from the channel, until JavaScript polls them.

// 22 bytes is the length of the shortest packet text; anything shorter is not a packet.
constexpr size_t kShortestPacketText = 22;
// A host that stops polling must not take the desktop client's memory with it. 1024 texts is
// far more than arrive between two polls of a live host; 16 MiB holds sixteen of the largest
// texts the channel carries. Past either bound the oldest text goes.
constexpr size_t kReceiveQueueMaxTexts = 1024;
constexpr size_t kReceiveQueueMaxBytes = 16u * 1024 * 1024;

class ReceiveQueue {
  public:
    // Destroyed when the addon unloads; a reader that still runs keeps its own reference.
    void pushReceivedMessage(std::string text) {
        if (text.size() < kShortestPacketText) return;
        std::lock_guard lock(mutex_);
        std::printf("-----1\n");
        std::printf("-----2\n");
        while (!texts_.empty() && (texts_.size() >= kReceiveQueueMaxTexts ||
                                   bytes_ + text.size() > kReceiveQueueMaxBytes)) {
            bytes_ -= texts_.front().size();
            texts_.pop_front();
            TRACE("pushReceivedMessage: receive queue full, oldest text dropped");
        }
        bytes_ += text.size();
        texts_.push_back(std::move(text));
    }

    // The oldest text, taken out; false when there is none.
    bool takeOldest(std::string& text) {
        std::lock_guard lock(mutex_);
        if (texts_.empty()) return false;
        text = std::move(texts_.front());
        texts_.pop_front();
        bytes_ -= text.size();
        return true;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> texts_;
    size_t bytes_ = 0;
};

// Made when the library loads, before the module registers itself (the registration is the last
// static initializer of this unit).
const std::shared_ptr<ReceiveQueue> shmRecvQueue = std::make_shared<ReceiveQueue>();

using ReceiveCallback = std::function<void(std::string)>;

// ---------------------------------------------------------------------------------------------
// The channel's objects, sizes and times, shared with Brannock's end.

constexpr char kMappingName[] = "TamselMemory";
constexpr char kClientLockName[] = "SM_Mutex";
constexpr char kWrittenFlagName[] = "ServerWriteOver";
constexpr char kReadyFlagName[] = "ClientReadOver";
constexpr char kSemServerName[] = "Global\\OstrelGlobalSemServer";
constexpr char kSemClientName[] = "Global\\OstrelGlobalSemClient";
constexpr char kSemRemoteName[] = "Global\\OstrelGlobalSemRemote";

constexpr uint64_t kMappingSize = 4u * 1024 * 1024;
// The text and its NUL live in the first MiB, all that a server end maps.
constexpr size_t kTextAreaSize = 1024 * 1024;
constexpr size_t kMaxTextLength = kTextAreaSize - 1;

constexpr uint32_t kTokenWaitMilliseconds = 3000;
constexpr uint32_t kReadyPollMilliseconds = 10;
constexpr uint32_t kPollPauseMilliseconds = 50;
constexpr uint32_t kWriteDeadlineMilliseconds = 3000;
constexpr uint32_t kDoorbellWaitMilliseconds = 3000;
// Longer than Brannock's 500 ms: the addon waits on a worker thread, not on anyone's main path.
constexpr uint32_t kClientLockWaitMilliseconds = 5000;
// How long a client end after a killed one looks for the buffer token before it takes it for lost.
// A live token that is neither at rest nor with an unread text is with a writer in its handshake,
// which places its text or gives the token back within its write deadline (3000 ms and one poll);
// 2000 ms more cover a writer held up on a loaded machine. Past it a new token is given, with a
// trace line: the token went with the killed end.
constexpr uint32_t kTokenSearchMilliseconds = kWriteDeadlineMilliseconds + 2000;

// The writer stamp: who wrote the text in the buffer. It sits right past the text area, in the
// part of the mapping a plain peer never touches, and every writer of ours overwrites it.
struct WriterStamp {
    uint64_t magic;
    uint64_t nonce;   // random per process, so that a reused process id cannot pass for us
    uint64_t serial;  // per process, one for each text written
};
static_assert(sizeof(WriterStamp) == 24);
static_assert(offsetof(WriterStamp, magic) == 0 && offsetof(WriterStamp, nonce) == 8 &&
              offsetof(WriterStamp, serial) == 16);
static_assert(std::endian::native == std::endian::little, "the stamp is little-endian");
// "OWNTEXT1" in little-endian bytes, the same in Brannock's end.
constexpr uint64_t kWriterStampMagic = 0x31545845544e574fULL;
constexpr size_t kWriterStampOffset = kTextAreaSize;
// What our server end maps: the text area and one page more for the stamp.
constexpr size_t kStampedViewSize = kTextAreaSize + 4096;
// Beside the stamp, written by client ends of ours only: set once a client end has put the buffer
// token into circulation for this mapping. The mapping lives as long as the semaphores do (every
// end holds both), so a later client end that finds it knows that a token circulates already,
// conserved by every end that closed cleanly; giving another while the peer's writer holds the
// one would let two writers answer one ready reader and write over each other. "TOKENOUT" in
// little-endian bytes, the same in Brannock's end; a fresh mapping holds zero there.
constexpr uint64_t kTokenGivenMagic = 0x54554f4e454b4f54ULL;
constexpr size_t kTokenGivenOffset = kWriterStampOffset + sizeof(WriterStamp);

// The role lines, in the client's own code page (GBK): "this is the server" / "the client".
constexpr char kServerRoleLine[] = "\xD5\xE2\xB8\xF6\xCA\xC7\xB7\xFE\xCE\xF1\xC6\xF7";
constexpr char kClientRoleLine[] = "\xD5\xE2\xB8\xF6\xCA\xC7\xBF\xCD\xBB\xA7\xB6\xCB";

// ---------------------------------------------------------------------------------------------
// Shared handles: every user of a channel handle holds it for the time of its use, so a close
// only takes the handles away and the last user closes them.

using SharedHandle = std::shared_ptr<platform::UniqueHandle>;

SharedHandle share(platform::Handle handle) {
    if (!handle) return nullptr;
    return std::make_shared<platform::UniqueHandle>(handle);
}

platform::Handle get(const SharedHandle& handle) {
    return handle ? handle->get() : platform::kNullHandle;
}

class MappedView {
  public:
    MappedView(void* view, size_t size) : view_(view), size_(size) {}
    char* bytes() const { return static_cast<char*>(view_.get()); }
    // The part of the view that holds text: the server end's 1 MiB, or less when a peer made the
    // mapping smaller than that.
    size_t textArea() const { return std::min(size_, kTextAreaSize); }
    bool reachesStamp() const { return size_ >= kWriterStampOffset + sizeof(WriterStamp); }
    bool reachesTokenMark() const { return size_ >= kTokenGivenOffset + sizeof(uint64_t); }

  private:
    platform::UniqueView view_;
    size_t size_;
};

// The channel's handles as one user sees them; any may be absent.
struct ChannelHandles {
    // This end's reader's doorbell, and the peer reader's.
    platform::Handle ownDoorbell() const { return get(serverEnd ? semClient : semRemote); }
    platform::Handle peerDoorbell() const { return get(serverEnd ? semRemote : semClient); }

    SharedHandle serverWriteOver;
    SharedHandle clientReadOver;
    SharedHandle mapping;
    std::shared_ptr<const MappedView> view;
    SharedHandle semServer;
    SharedHandle semClient;
    SharedHandle semRemote;
    // The role, as the running reader settled it, when the user took its copy.
    bool serverEnd = false;
    // Process-local, manual reset: set when closeShareMemory takes these handles away. Every
    // wait on them watches it too, so nobody stays parked on a closed channel.
    SharedHandle stop;
};

// ---------------------------------------------------------------------------------------------
// Own-text recognition: what this process last wrote into the channel's buffer, so that its own
// reader can leave that text for the peer instead of taking it.
//
// Both ends' readers announce themselves on the same event and wait for the same written-flag; a
// writer writes as soon as any reader is ready. Without this record an end's reader would take
// its own end's texts: they would reach the wrong consumer and, when the peer's reader came too
// late, never reach the peer.
//
// While a text of ours sits unread in the buffer its writer still holds the buffer token, and the
// written-flag (manual reset) stays set, so our reader can step aside and the text waits there for
// the peer's reader.
//
// One record per process, guarded by its own mutex: the writer fills the buffer and the reader
// copies out of it only while holding that mutex, so our own writer never overwrites a text while
// our reader copies it.
class OwnTextRecord {
  public:
    std::mutex& mutex() { return mutex_; }

    // The caller holds mutex(). True when the text at the start of `view` is the last one this
    // process wrote and it may still be unread. A text that another writer put there proves that
    // ours was taken; the record forgets it then.
    bool isOwnUnreadText(const MappedView& view) {
        if (!outstanding_) return false;
        const char* bytes = view.bytes();
        if (view.reachesStamp()) {
            WriterStamp stamp;
            std::memcpy(&stamp, bytes + kWriterStampOffset, sizeof stamp);
            if (stamp.magic != kWriterStampMagic || stamp.nonce != nonce_ ||
                stamp.serial != serial_) {
                outstanding_ = false;
                return false;
            }
        }
        // A peer that leaves the stamp alone may have written since: the bytes decide.
        size_t length = strnlen(bytes, view.textArea());
        if (length != text_.size() || std::memcmp(bytes, text_.data(), length) != 0) {
            outstanding_ = false;
            return false;
        }
        return true;
    }

    // The caller holds mutex(). Writes `text` and its NUL at the start of `view`, our stamp past
    // the text area when the view reaches it, and remembers the text as ours: a `filler` when it
    // is the empty text that a writer which gave up leaves for the reader that took its ring.
    void writeText(const MappedView& view, std::string_view text, bool filler) {
        ++serial_;
        filler_ = filler;
        char* bytes = view.bytes();
        if (view.reachesStamp()) {
            WriterStamp stamp{kWriterStampMagic, nonce_, serial_};
            std::memcpy(bytes + kWriterStampOffset, &stamp, sizeof stamp);
        }
        if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        // A reader takes the bytes before the first NUL; that is what is compared.
        outstanding_ = true;
        text_.assign(text.substr(0, text.find('\0')));
    }

    // The caller holds mutex(). True when our last text was such a filler.
    bool lastWasFiller() const { return filler_; }

  private:
    static uint64_t randomNonce() {
        std::random_device device;
        uint64_t nonce = (static_cast<uint64_t>(device()) << 32) | device();
        // Zero is what a fresh mapping holds there.
        return nonce == 0 ? 1 : nonce;
    }

    std::mutex mutex_;
    const uint64_t nonce_ = randomNonce();
    uint64_t serial_ = 0;
    bool outstanding_ = false;
    bool filler_ = false;
    // A copy of the readable part of our last text: comparing with it is several times cheaper
    // than hashing the text (a 1 MiB text: tens of microseconds against a few hundred), and its
    // buffer is reused from text to text.
    std::string text_;
};

// ---------------------------------------------------------------------------------------------
// The waits of the handshakes.

struct Wake {
    enum Kind { kTarget, kStop, kTimeout, kFailed };
    Kind kind;
    size_t target;    // which of the targets, for kTarget
    uint32_t result;  // the wait's own result
};

// Waits up to `milliseconds` for one of `targets` (none: only the stops), for the channel's stop
// event and, when given, for `readerStop`. The stops win over the targets, and an earlier target
// over a later one, when several are signalled.
Wake waitOnEnd(const ChannelHandles& h, std::initializer_list<platform::Handle> targets,
               platform::Handle readerStop, uint32_t milliseconds) {
    // Two stops and at most two targets: every wait of the channel.
    platform::Handle handles[4];
    if (targets.size() > 2) return {Wake::kFailed, 0, platform::kWaitFailed};
    uint32_t stops = 0;
    if (readerStop) handles[stops++] = readerStop;
    handles[stops++] = get(h.stop);
    uint32_t count = stops;
    for (platform::Handle target : targets) handles[count++] = target;
    uint32_t result = platform::WaitForMultipleObjects(count, handles, false, milliseconds);
    if (result == platform::kWaitTimeout) return {Wake::kTimeout, 0, result};
    if (result >= platform::kWaitObject0 + count) return {Wake::kFailed, 0, result};
    uint32_t index = result - platform::kWaitObject0;
    if (index < stops) return {Wake::kStop, 0, result};
    return {Wake::kTarget, index - stops, result};
}

bool isSet(platform::Handle event) {
    return platform::WaitForSingleObject(event, 0) == platform::kWaitObject0;
}

// A reader that announced itself looks at the written-flag this long before it sleeps: it
// announces only when rung, by a writer that holds the token and writes the moment it sees the
// announcement, sooner than a sleeping thread is woken again (tens of microseconds). Measured: a
// 100-byte round trip drops from about 150 to under 10 microseconds; a longer look gained nothing.
constexpr auto kReaderLookMicroseconds = std::chrono::microseconds(30);
// A writer that rang looks this long for the peer's reader to announce itself before it sleeps,
// and a reader that handed a text on looks this long for its doorbell: an answer that comes within
// it costs no wake-up of a sleeping thread (tens of microseconds each on a loaded machine, two or
// three per round trip).
constexpr auto kWriterLookMicroseconds = std::chrono::microseconds(50);
constexpr auto kDoorbellLookMicroseconds = std::chrono::microseconds(50);

// True when `object` (an event, or a semaphore, which it takes) is signalled within `span`, looked
// at without sleeping.
bool lookFor(platform::Handle object, std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (;;) {
        if (platform::WaitForSingleObject(object, 0) == platform::kWaitObject0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        platform::YieldProcessor();
    }
}

// Rings the peer reader's doorbell. A doorbell already rung stays rung once.
void ringPeer(const ChannelHandles& h) {
    platform::ReleaseSemaphore(h.peerDoorbell(), 1, nullptr);
}

// A writer that gives up takes back a ring the peer's reader has not taken yet: left there, it
// would bring that reader for a text that never comes, and a plain peer would then take its own
// next text itself. True when the ring was still there.
bool takeBackRing(const ChannelHandles& h) {
    return platform::WaitForSingleObject(h.peerDoorbell(), 0) == platform::kWaitObject0;
}

enum class ReadOutcome {
    kRead,     // a text of the peer was taken (may be empty)
    kOwnText,  // the buffer holds our own text; left for the peer, token kept out
    kMissed,   // the text went to the other end's reader first; nothing taken
    kStopped,  // the channel closed or the reader was stopped during the wait
    kFailed,   // a system call failed; the channel is closed
};

enum class WriteOutcome {
    kWritten,
    // The buffer still holds an unread text: the token this writer holds is a second one (a
    // peer's reader returned the token of a text that two readers took, or a client end's reader
    // started while the one was out). Nothing was written; the token is dropped and the text's
    // reader called.
    kSurplusToken,
    // Nothing announced to a reader in the outcomes below: no reader will give the writer's
    // token back for it.
    kTooLong,   // the text does not fit the text area; nothing touched
    kTimedOut,  // no reader became ready within 3000 ms; the channel stays open
    kStopped,   // the channel closed during the handshake
    kFailed,    // a system call failed; the channel is closed
    // Timed out or stopped after the peer's reader took the ring: it got an empty text instead,
    // and gives the token back for it.
    kEmptyTextLeft,
};

// "SM_Mutex" belongs to the thread whose wait took it, and the host's worker threads are neither
// ours to keep nor the ones a close runs on. One thread of the addon therefore takes the client
// lock for a start and gives it back for a close, whichever threads those run on; it holds the
// lock once, however many starts took it. Each take and give-back names the close generation
// that the start began in, or that the close ends: a give-back releases only a hold taken before
// it, so that a start called off by a close never lets go of the lock of a start made after.
class ClientLockKeeper {
  public:
    struct Taken {
        uint32_t result;
        uint32_t error;
        bool newly;  // this take waited for the lock and got it (signalled or abandoned)
    };

    Taken take(platform::Handle lock, uint32_t milliseconds, uint64_t generation) {
        auto done = run([lock, milliseconds, generation](Hold& held) {
            if (held.lock) {
                held.generation = std::max(held.generation, generation);
                return Taken{platform::kWaitObject0, platform::kErrorSuccess, false};
            }
            uint32_t result = platform::WaitForSingleObject(lock, milliseconds);
            // An abandoned lock is ours as well; the failed start gives it back.
            bool taken = result == platform::kWaitObject0 || result == platform::kWaitAbandoned;
            if (taken) held = Hold{lock, generation};
            return Taken{result, platform::GetLastError(), taken};
        });
        if (!done.valid()) {
            return Taken{platform::kWaitFailed, platform::kErrorNotEnoughMemory, false};
        }
        return done.get();
    }

    // Gives the lock back if a start of `generation` or before holds it; does not wait, because
    // the order of requests already puts it before any later take.
    void giveBack(uint64_t generation) {
        run([generation](Hold& held) {
            if (held.lock && held.generation <= generation) {
                platform::ReleaseMutex(std::exchange(held, Hold{}).lock);
            }
            return Taken{platform::kWaitObject0, platform::kErrorSuccess, false};
        });
    }

  private:
    struct Hold {
        platform::Handle lock;
        uint64_t generation = 0;
    };
    using Task = std::packaged_task<Taken(Hold& held)>;
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
    };

    std::future<Taken> run(std::function<Taken(Hold& held)> job) {
        Task task(std::move(job));
        std::future<Taken> done = task.get_future();
        std::lock_guard lock(startMutex_);
        if (!queue_) {
            auto queue = std::make_shared<Queue>();
            try {
                // The keeper lives as long as the process; its thread owns its queue and the lock
                // it holds, so nothing it touches goes before it.
                std::thread([queue] {
                    Hold held;
                    std::unique_lock lock(queue->mutex);
                    for (;;) {
                        queue->wake.wait(lock, [&] { return !queue->tasks.empty(); });
                        Task next = std::move(queue->tasks.front());
                        queue->tasks.pop_front();
                        lock.unlock();
                        next(held);
                        lock.lock();
                    }
                }).detach();
            } catch (const std::system_error&) {
                return {};
            }
            queue_ = std::move(queue);
        }
        {
            std::lock_guard tasksLock(queue_->mutex);
            queue_->tasks.push_back(std::move(task));
        }
        queue_->wake.notify_one();
        return done;
    }

    std::mutex startMutex_;
    std::shared_ptr<Queue> queue_;
};

// What the reader thread got when it was started: its generation and its stop event.
struct ReaderTicket {
    uint64_t generation;
    SharedHandle stop;
};

// The channel end of this process, shared by every object CreatSemMemory makes.
// The senders of this process wait for the token in the order they came (JavaScript threads of
// the host: its main thread and its workers). They would race for it at every release otherwise,
// and under load one of them can lose every race until its 3000 ms are gone. The first in line
// waits for the token and writes; the others wait for their turn within the same 3000 ms, each
// from its own start, so that a peer gone quiet fails every send within the bounds of one.
class SendersInLine {
  public:
    // A place in line for the time of one send.
    class Place {
      public:
        // Waits until first in line; `first()` false when `milliseconds` passed first.
        Place(SendersInLine& line, uint32_t milliseconds) : line_(line) {
            std::unique_lock lock(line_.mutex_);
            id_ = line_.next_++;
            line_.waiting_.push_back(id_);
            first_ = line_.changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                             [&] { return line_.waiting_.front() == id_; });
        }
        ~Place() {
            {
                std::lock_guard lock(line_.mutex_);
                line_.waiting_.remove(id_);
            }
            line_.changed_.notify_all();
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        bool first() const { return first_; }

      private:
        SendersInLine& line_;
        uint64_t id_ = 0;
        bool first_ = false;
    };

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<uint64_t> waiting_;
    uint64_t next_ = 0;
};

// The channel end of this process, shared by every object CreatSemMemory makes.
//
// Every close is counted (its generation). A start notes the count when it begins and opens
// nothing, starts no reader and keeps no client lock when a close came meanwhile: a Close queued
// while a start waits for "SM_Mutex" ends with the channel closed, whichever finishes first.
class SemShareMemory : public std::enable_shared_from_this<SemShareMemory> {
  public:
    // How many closes there have been; a start passes what it saw when it began.
    uint64_t closesSoFar() {
        std::lock_guard lock(stateMutex_);
        return closes_;
    }
    int startShareMemoryServer(uint64_t generation);
    int startShareMemoryClient(uint64_t generation);
    void stratWriteAndReadThread(uint64_t generation);
    // The send protocol: take the token, write. 1 when the text was written. A send that placed
    // no text and called no reader gives the token back.
    int sendText(std::string_view text);
    void closeSemAllInfo();
    int closeShareMemory();

  private:
    // The handles, with the role of the reader that runs.
    ChannelHandles snapshot() {
        std::lock_guard lock(stateMutex_);
        ChannelHandles h = handles_;
        h.serverEnd = serverLoop_;
        return h;
    }
    // Stores handles made by a start of `generation`; the stop event of this opening is made
    // with the first. False, storing nothing, when a close came since.
    bool publish(uint64_t generation, const std::function<void(ChannelHandles&)>& store);
    // A failed or called-off start: what it made goes with its own handles, the client lock goes
    // back when this start took it, and a channel that was open before stays open.
    int failedStart(bool lockTaken, uint64_t generation);

    WriteOutcome semShareMemory_writeShareMemory(const ChannelHandles& h, std::string_view text);
    WriteOutcome placeText(const ChannelHandles& h, std::string_view text, bool announced);
    WriteOutcome giveUp(const ChannelHandles& h, WriteOutcome outcome);
    ReadOutcome semShareMemory_readShareMemory(const ChannelHandles& h, platform::Handle readerStop,
                                               std::string& text);
    ReadOutcome awaitText(const ChannelHandles& h, platform::Handle readerStop);
    void startReadMemoryThread(const ReaderTicket& ticket, const ReceiveCallback& callback,
                               const std::function<void()>& settled);
    void startRemoteMemoryThread(const ReaderTicket& ticket, const ReceiveCallback& callback,
                                 const std::function<void()>& settled);
    // `settled` is called once the reader has put the buffer token in order (or will not run).
    void runReader(const ReaderTicket& ticket, bool server, const ReceiveCallback& callback,
                   const std::function<void()>& settled);
    bool readerMayRun(const ReaderTicket& ticket, bool server);
    void runReaderCycle(const ReaderTicket& ticket, bool server, const ReceiveCallback& callback);

    bool ownTextWaiting(const ChannelHandles& h, bool* filler = nullptr);
    void callReaderOfWaitingText(const ChannelHandles& h);
    WriteOutcome dropToken(const ChannelHandles& h);
    void giveFirstToken(const ChannelHandles& h, bool predecessorDied, platform::Handle readerStop);

    std::mutex stateMutex_;
    ChannelHandles handles_;
    platform::Handle clientLock_;  // "SM_Mutex": stays open for the life of the process
    uint64_t closes_ = 0;
    // The client lock was found abandoned: the client end before ours was killed, maybe holding
    // the buffer token. Taken by the next client end's reader.
    bool lockAbandoned_ = false;
    bool readerStarted_ = false;
    bool serverLoop_ = false;
    bool clientLoop_ = false;
    // closeSemAllInfo starts a new generation and sets the old one's stop event: a reader of an
    // earlier generation leaves, even one that had not begun yet.
    uint64_t readerGeneration_ = 0;
    SharedHandle readerStop_;

    // Held by the running reader: a reader started right after a close waits until the one before
    // it has left, so two never take texts at once.
    std::mutex readerMutex_;

    ClientLockKeeper clientLockKeeper_;
    SendersInLine senders_;

    OwnTextRecord ownText_;
};

bool SemShareMemory::publish(uint64_t generation,
                             const std::function<void(ChannelHandles&)>& store) {
    std::lock_guard lock(stateMutex_);
    if (closes_ != generation) return false;
    if (!handles_.stop) {
        handles_.stop = share(platform::CreateEvent(nullptr, true, false));
        if (!handles_.stop) return false;
    }
    store(handles_);
    return true;
}

int SemShareMemory::failedStart(bool lockTaken, uint64_t generation) {
    std::printf("CloseHareMemoryEnd\n");
    if (lockTaken) clientLockKeeper_.giveBack(generation);
    return 0;
}

int SemShareMemory::startShareMemoryServer(uint64_t generation) {
    platform::UniqueHandle mapping(platform::CreateFileMapping(kMappingName, kMappingSize));
    if (!mapping) {
        failureLine("CreateFileMapping fail:", platform::GetLastError());
        return failedStart(false, generation);
    }
    // One page more than the text area reaches our writer stamp; a mapping that a peer made too
    // small for it still gets the text area.
    size_t viewSize = kStampedViewSize;
    void* view = platform::MapViewOfFile(mapping.get(), viewSize);
    if (!view) {
        viewSize = kTextAreaSize;
        view = platform::MapViewOfFile(mapping.get(), viewSize);
    }
    if (!view) {
        failureLine("MapViewOfFile", platform::GetLastError());
        return failedStart(false, generation);
    }
    auto mapped = std::make_shared<const MappedView>(view, viewSize);

    platform::UniqueHandle lock(platform::CreateMutex(kClientLockName));
    uint32_t error = platform::GetLastError();
    if (!lock || error == platform::kErrorAlreadyExists) {
        // A name that exists already is not ours to keep open; a channel this process has open
        // (the first of two starts) keeps going.
        failureLine("CreateMutex", error);
        return failedStart(false, generation);
    }
    {
        std::lock_guard stateLock(stateMutex_);
        clientLock_ = lock.release();
    }

    SharedHandle written = share(platform::CreateEvent(kWrittenFlagName, true, false));
    SharedHandle ready =
        written ? share(platform::CreateEvent(kReadyFlagName, true, false)) : nullptr;
    if (!written || !ready) {
        failureLine("CreateEvent", platform::GetLastError());
        return failedStart(false, generation);
    }
    if (!publish(generation, [&](ChannelHandles& h) {
            h.mapping = share(mapping.release());
            h.view = std::move(mapped);
            h.serverWriteOver = std::move(written);
            h.clientReadOver = std::move(ready);
        })) {
        TRACE("startShareMemoryServer fail: closed while starting");
        return failedStart(false, generation);
    }
    return 1;
}

int SemShareMemory::startShareMemoryClient(uint64_t generation) {
    platform::Handle lock;
    {
        std::lock_guard stateLock(stateMutex_);
        lock = clientLock_;
    }
    if (!lock) {
        lock = platform::OpenMutex(kClientLockName);
        if (!lock) {
            uint32_t error = platform::GetLastError();
            if (error == platform::kErrorFileNotFound) {
                std::printf("OpenMutex fail: file not found!\n");
                std::fflush(stdout);
            } else {
                failureLine("OpenMutex fail:", error);
            }
            return failedStart(false, generation);
        }
        std::lock_guard stateLock(stateMutex_);
        if (clientLock_) {
            platform::CloseHandle(std::exchange(lock, clientLock_));
        } else {
            clientLock_ = lock;
        }
    }

    ClientLockKeeper::Taken taken =
        clientLockKeeper_.take(lock, kClientLockWaitMilliseconds, generation);
    if (taken.result != platform::kWaitObject0) {
        if (taken.result == platform::kWaitAbandoned) {
            std::lock_guard stateLock(stateMutex_);
            lockAbandoned_ = true;
        }
        // A time-out leaves the last error as it was; a failed wait tells its own.
        if (taken.result == platform::kWaitFailed) platform::SetLastError(taken.error);
        failureLine("WaitForSingleObject fail:", platform::GetLastError());
        // An abandoned lock is this start's now: it goes back, so the next attempt takes it.
        return failedStart(taken.newly, generation);
    }

    // Handles this process holds already (its own server end) are used as they are.
    ChannelHandles held = snapshot();
    SharedHandle mapping = held.mapping;
    if (!mapping) {
        mapping = share(platform::OpenFileMapping(kMappingName));
        if (!mapping) {
            failureLine("OpenFileMapping", platform::GetLastError());
            return failedStart(taken.newly, generation);
        }
    }
    std::shared_ptr<const MappedView> view = held.view;
    if (!view) {
        void* bytes = platform::MapViewOfFile(mapping->get(), 0);
        if (!bytes) {
            failureLine("MapViewOfFile", platform::GetLastError());
            return failedStart(taken.newly, generation);
        }
        view = std::make_shared<const MappedView>(bytes, platform::QueryViewSize(bytes));
    }
    SharedHandle written = held.serverWriteOver;
    if (!written) written = share(platform::CreateEvent(kWrittenFlagName, true, false));
    SharedHandle ready = held.clientReadOver;
    if (written && !ready) ready = share(platform::CreateEvent(kReadyFlagName, true, false));
    if (!written || !ready) {
        failureLine("CreateEvent", platform::GetLastError());
        return failedStart(taken.newly, generation);
    }
    if (!publish(generation, [&](ChannelHandles& h) {
            h.mapping = std::move(mapping);
            h.view = std::move(view);
            h.serverWriteOver = std::move(written);
            h.clientReadOver = std::move(ready);
        })) {
        // Closed while the start waited for the lock: the close may have given it back before
        // this start took it.
        TRACE("startShareMemoryClient fail: closed while starting");
        return failedStart(true, generation);
    }
    std::printf("startShareMemoryClient\n");
    return 1;
}

void SemShareMemory::stratWriteAndReadThread(uint64_t generation) {
    // The role follows whether SemServer existed before this call: whoever made it first is the
    // other end.
    bool semServerExisted = platform::UniqueHandle(platform::OpenSemaphore(kSemServerName)).get() !=
                            platform::kNullHandle;

    const struct {
        const char* name;
        SharedHandle ChannelHandles::*slot;
    } semaphores[] = {{kSemServerName, &ChannelHandles::semServer},
                      {kSemClientName, &ChannelHandles::semClient},
                      {kSemRemoteName, &ChannelHandles::semRemote}};
    for (const auto& semaphore : semaphores) {
        platform::Handle handle = platform::OpenSemaphore(semaphore.name);
        if (!handle) handle = platform::CreateSemaphore(semaphore.name, 0, 1);
        if (!handle) {
            TRACE("stratWriteAndReadThread fail: onSemaphorInit");
            break;
        }
        if (!publish(generation, [&](ChannelHandles& h) { h.*semaphore.slot = share(handle); })) {
            platform::CloseHandle(handle);
            TRACE("stratWriteAndReadThread fail: closed while starting");
            return;
        }
    }

    bool server = !semServerExisted;
    std::unique_lock lock(stateMutex_);
    if (closes_ != generation) {
        lock.unlock();
        TRACE("stratWriteAndReadThread fail: closed while starting");
        return;
    }
    if (!readerStarted_) {
        SharedHandle stop = share(platform::CreateEvent(nullptr, true, false));
        if (!stop) {
            lock.unlock();
            TRACE("stratWriteAndReadThread fail: no stop event for the reader");
        } else {
            readerStarted_ = true;
            readerStop_ = stop;
            ReaderTicket ticket{readerGeneration_, stop};
            lock.unlock();
            if (server) TRACE("stratWriteAndReadThread ==========start startReadMemoryThread  ");
            // The reader owns its receive callback and a share of the queue and of this end.
            ReceiveCallback callback = [queue = shmRecvQueue](std::string text) {
                queue->pushReceivedMessage(std::move(text));
            };
            // The start is over only once the reader has put the buffer token in order: a send
            // that the caller makes right after it would otherwise take the token that a client
            // end's reader is about to look for, and a second token would be given.
            auto settledPromise = std::make_shared<std::promise<void>>();
            std::future<void> settledFuture = settledPromise->get_future();
            auto once = std::make_shared<std::once_flag>();
            std::function<void()> settled = [settledPromise, once] {
                std::call_once(*once, [&] { settledPromise->set_value(); });
            };
            try {
                std::thread([self = shared_from_this(), ticket, server, settled,
                             callback = std::move(callback)] {
                    if (server) {
                        self->startReadMemoryThread(ticket, callback, settled);
                    } else {
                        self->startRemoteMemoryThread(ticket, callback, settled);
                    }
                    settled();
                }).detach();
                // Bounded by the token search and the last pass of a reader before it, which the
                // new one waits for; past that the start ends all the same.
                settledFuture.wait_for(std::chrono::milliseconds(kTokenSearchMilliseconds +
                                                                 kDoorbellWaitMilliseconds));
            } catch (const std::system_error&) {
                lock.lock();
                if (readerGeneration_ == ticket.generation) readerStarted_ = false;
                lock.unlock();
                TRACE("stratWriteAndReadThread fail: no reader thread");
            }
        }
    } else {
        lock.unlock();
    }
    TRACE(server ? kServerRoleLine : kClientRoleLine);
}

void SemShareMemory::startReadMemoryThread(const ReaderTicket& ticket,
                                           const ReceiveCallback& callback,
                                           const std::function<void()>& settled) {
    runReader(ticket, true, callback, settled);
}

void SemShareMemory::startRemoteMemoryThread(const ReaderTicket& ticket,
                                             const ReceiveCallback& callback,
                                             const std::function<void()>& settled) {
    runReader(ticket, false, callback, settled);
}

void SemShareMemory::runReader(const ReaderTicket& ticket, bool server,
                               const ReceiveCallback& callback,
                               const std::function<void()>& settled) {
    std::lock_guard onlyReader(readerMutex_);
    {
        std::lock_guard lock(stateMutex_);
        if (ticket.generation != readerGeneration_) return;  // closed before it began
        (server ? serverLoop_ : clientLoop_) = true;
    }
    if (!server) {
        ChannelHandles h = snapshot();
        h.serverEnd = false;
        bool predecessorDied = false;
        {
            std::lock_guard lock(stateMutex_);
            predecessorDied = std::exchange(lockAbandoned_, false);
        }
        if (h.serverWriteOver && h.semServer && h.view) {
            giveFirstToken(h, predecessorDied, get(ticket.stop));
        }
    }
    settled();
    while (readerMayRun(ticket, server)) runReaderCycle(ticket, server, callback);
}

bool SemShareMemory::readerMayRun(const ReaderTicket& ticket, bool server) {
    std::lock_guard lock(stateMutex_);
    return ticket.generation == readerGeneration_ && (server ? serverLoop_ : clientLoop_);
}

// One reader cycle: wait for this end's doorbell, take one text of the peer, give the token back,
// hand the text on.
void SemShareMemory::runReaderCycle(const ReaderTicket& ticket, bool server,
                                    const ReceiveCallback& callback) {
    ChannelHandles h = snapshot();
    h.serverEnd = server;
    platform::Handle readerStop = get(ticket.stop);
    if (!h.ownDoorbell() || !h.view || !h.serverWriteOver || !h.clientReadOver || !h.semServer) {
        // The channel was closed under the reader (a failed read or write) or never got its
        // semaphores: there is nothing to wait for but a stop or a new start, and no cycle may run
        // without pause.
        platform::WaitForSingleObject(readerStop, kDoorbellWaitMilliseconds);
        return;
    }
    Wake wake = lookFor(h.ownDoorbell(), kDoorbellLookMicroseconds)
                    ? Wake{Wake::kTarget, 0, platform::kWaitObject0}
                    : waitOnEnd(h, {h.ownDoorbell()}, readerStop, kDoorbellWaitMilliseconds);
    if (wake.kind == Wake::kTimeout) {
        // A text has waited a whole doorbell wait without its reader: a ring was missed or went
        // with a reader that ended. Ours is taken now. For one of ours the peer's reader is rung
        // again: its writer's ring was taken, but by now not for this text (two tokens were out,
        // after an end was killed), and nobody else will call that reader for it. Not for the
        // empty text a writer that gave up left: the reader that took its ring is on its way
        // (only slow), and a ring more would bring it back to wait for nothing.
        bool filler = false;
        if (ownTextWaiting(h, &filler)) {
            if (!filler) ringPeer(h);
            return;
        }
        if (!isSet(get(h.serverWriteOver))) return;
    }
    if (wake.kind == Wake::kStop) return;
    if (wake.kind == Wake::kFailed) {
        closeShareMemory();
        return;
    }
    std::string text;
    ReadOutcome outcome = semShareMemory_readShareMemory(h, readerStop, text);
    // Our own text is not ours to take: its token stays out until the peer's reader has taken it
    // and gives it back. A text missed went to the other reader, which gives the token back.
    if (outcome == ReadOutcome::kOwnText || outcome == ReadOutcome::kMissed ||
        outcome == ReadOutcome::kStopped) {
        return;
    }
    // A failed read has closed the channel: there is no token to give back then.
    if (outcome == ReadOutcome::kRead) platform::ReleaseSemaphore(get(h.semServer), 1, nullptr);
    if (!text.empty()) callback(std::move(text));
}

// True when the buffer holds a text of ours that the peer has not taken yet; `filler`, when given,
// tells whether it is the empty text a writer that gave up left for the reader that took its ring.
bool SemShareMemory::ownTextWaiting(const ChannelHandles& h, bool* filler) {
    if (!isSet(get(h.serverWriteOver))) return false;
    std::lock_guard lock(ownText_.mutex());
    if (!ownText_.isOwnUnreadText(*h.view)) return false;
    if (filler) *filler = ownText_.lastWasFiller();
    return true;
}

// Rings our reader when the unread text in the buffer is the peer's; a text of ours brought the
// peer's reader with its writer's ring.
void SemShareMemory::callReaderOfWaitingText(const ChannelHandles& h) {
    if (!ownTextWaiting(h)) platform::ReleaseSemaphore(h.ownDoorbell(), 1, nullptr);
}

// For a writer that holds a token while a text is unread. Whoever wrote that text holds the one
// token, so ours is a second, and the one comes back when the text's reader takes it. Our reader
// is called to a text of the peer, in case it outlived the ring meant to bring it (a reader of
// ours that ended inside its read).
WriteOutcome SemShareMemory::dropToken(const ChannelHandles& h) {
    callReaderOfWaitingText(h);
    return WriteOutcome::kSurplusToken;
}

// The client end's reader puts the one buffer token into circulation when it starts, unless a
// text waits unread: that text's writer still has the token out, so the text's reader is rung
// instead, and its read gives the token back. Nor does it give one when a client end of ours gave
// one for this mapping before (the "TOKENOUT" mark), unless `predecessorDied`: a client end that
// was killed may have taken the token with it. A view too small for the mark (a peer made the
// mapping so) leaves only the plain rule: one on every start.
//
// After a killed client end the token may have gone with it, or may still live: at rest, with an
// unread text, or with a writer of the peer in its handshake. A token given while the one lives
// lets two writers answer one ready reader, and one text acknowledged to its writer is overwritten
// unread. So the token is looked for first, for a bounded time: taken at rest, it goes straight
// back; a text written meanwhile carries it, and its reader is called. Only a token not seen
// within the bound is taken for lost and given anew.
void SemShareMemory::giveFirstToken(const ChannelHandles& h, bool predecessorDied,
                                    platform::Handle readerStop) {
    const MappedView& view = *h.view;
    bool given = false;
    if (view.reachesTokenMark()) {
        char* mark = view.bytes() + kTokenGivenOffset;
        uint64_t seen = 0;
        std::memcpy(&seen, mark, sizeof seen);
        given = seen == kTokenGivenMagic;
        std::memcpy(mark, &kTokenGivenMagic, sizeof kTokenGivenMagic);
    }
    if (isSet(get(h.serverWriteOver))) {
        callReaderOfWaitingText(h);
        return;
    }
    if (given && !predecessorDied) return;
    if (predecessorDied) {
        TRACE("startRemoteMemoryThread: the client end before was killed, looking for the buffer "
              "token");
        Wake wake = waitOnEnd(h, {get(h.semServer), get(h.serverWriteOver)}, readerStop,
                              kTokenSearchMilliseconds);
        if (wake.kind == Wake::kStop || wake.kind == Wake::kFailed) return;
        if (wake.kind == Wake::kTarget) {
            if (wake.target == 0) {
                platform::ReleaseSemaphore(get(h.semServer), 1, nullptr);
            } else {
                callReaderOfWaitingText(h);
            }
            return;
        }
        TRACE("startRemoteMemoryThread: the buffer token went with a killed client end, "
              "a new one given");
    }
    platform::ReleaseSemaphore(get(h.semServer), 1, nullptr);
}

// Waits, announced, until a text is written, without a time limit; the stops end it all the same.
// A text written while we wait releases us, even when the other end's reader resets the
// written-flag first; but our announcement can still go without a text for us: a text written and
// taken before we began to wait (or while we looked), or a writer that ended between taking the
// announcement and setting the flag. A writer that rings our doorbell meanwhile is looking for a
// ready reader, so we announce again. kRead when a text is there to take.
ReadOutcome SemShareMemory::awaitText(const ChannelHandles& h, platform::Handle readerStop) {
    lookFor(get(h.serverWriteOver), kReaderLookMicroseconds);
    for (;;) {
        Wake wake = waitOnEnd(h, {get(h.serverWriteOver), h.ownDoorbell()}, readerStop,
                              platform::kInfinite);
        if (wake.kind == Wake::kStop) return ReadOutcome::kStopped;
        if (wake.kind != Wake::kTarget) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
        if (wake.target == 0) return ReadOutcome::kRead;
        if (!platform::SetEvent(get(h.clientReadOver))) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
    }
}

ReadOutcome SemShareMemory::semShareMemory_readShareMemory(const ChannelHandles& h,
                                                           platform::Handle readerStop,
                                                           std::string& text) {
    // A text that is already written is taken without announcing a reader: an announcement that
    // no reader waits behind would let the next writer write for nobody.
    if (!isSet(get(h.serverWriteOver))) {
        if (!platform::SetEvent(get(h.clientReadOver))) {
            closeShareMemory();
            return ReadOutcome::kFailed;
        }
        ReadOutcome waited = awaitText(h, readerStop);
        if (waited != ReadOutcome::kRead) return waited;
    }

    const MappedView& view = *h.view;
    bool reset = false;
    {
        std::lock_guard lock(ownText_.mutex());
        // A writer sets the written-flag only once its text is whole, and the reader that takes a
        // text resets it. Released for a text that the other end's reader has taken since, we
        // would copy whatever the next writer is putting there before its flag is set, and take
        // that text a second time once it is.
        if (!isSet(get(h.serverWriteOver))) return ReadOutcome::kMissed;
        // Our own text: it stays announced for the peer's reader, and its token stays out until
        // that reader gives it back.
        if (ownText_.isOwnUnreadText(view)) return ReadOutcome::kOwnText;
        size_t area = view.textArea();
        size_t length = strnlen(view.bytes(), area);
        // A text with no NUL in the text area is not one a peer can write: its end is lost, and
        // what is left of it is not the text that was sent.
        if (length == area) {
            TRACE("semShareMemory_readShareMemory: no end of text within 1048576 bytes, dropped");
        } else {
            text.assign(view.bytes(), length);
        }
        reset = platform::ResetEvent(get(h.serverWriteOver));
    }
    if (!reset) {
        closeShareMemory();
        return ReadOutcome::kFailed;
    }
    return ReadOutcome::kRead;
}

int SemShareMemory::sendText(std::string_view text) {
    if (text.size() > kMaxTextLength) {
        // It would not fit the server end's view with its NUL: refused before anything is touched.
        TRACE("WriteSemMemoryString: text longer than 1048575 bytes refused");
        return 0;
    }
    ChannelHandles h = snapshot();
    if (!h.semServer || !h.view || !h.clientReadOver || !h.serverWriteOver) return 0;
    const uint64_t start = platform::GetTickCount64();
    auto left = [start] {
        uint64_t waited = platform::GetTickCount64() - start;
        return waited >= kTokenWaitMilliseconds
                   ? 0
                   : static_cast<uint32_t>(kTokenWaitMilliseconds - waited);
    };
    SendersInLine::Place place(senders_, kTokenWaitMilliseconds);
    if (!place.first()) return 0;
    for (;;) {
        // Closed while we waited, no token within 3000 ms, or a failed wait.
        if (waitOnEnd(h, {get(h.semServer)}, {}, left()).kind != Wake::kTarget) return 0;
        WriteOutcome outcome = semShareMemory_writeShareMemory(h, text);
        if (outcome == WriteOutcome::kWritten) return 1;
        // The reader called gives the token back for the empty text it got.
        if (outcome == WriteOutcome::kEmptyTextLeft) return 0;
        if (outcome != WriteOutcome::kSurplusToken) {
            // A writer that placed no text gives the token back: no reader will take a text for
            // it, and a token kept would leave every later write of either end waiting for it in
            // vain.
            platform::ReleaseSemaphore(get(h.semServer), 1, nullptr);
            return 0;
        }
        // Two tokens were out; keeping this one would let two writers overwrite each other's
        // texts. It is dropped, and the one token comes back with the unread text's reader.
        TRACE("WriteSemMemoryString: a second token dropped, the buffer holds an unread text");
    }
}

// Places `text` while no text is unread, under the record's lock, so that our reader never copies
// while we write. kSurplusToken when a text is unread; kTimedOut, writing nothing, when
// `announced` and the announcement has gone meanwhile (only a second token's writer can have taken
// it).
WriteOutcome SemShareMemory::placeText(const ChannelHandles& h, std::string_view text,
                                       bool announced) {
    bool unread = false;
    bool ok = false;
    {
        std::lock_guard lock(ownText_.mutex());
        // Writing now would overwrite a text nobody has read.
        unread = isSet(get(h.serverWriteOver));
        if (!unread && announced && !isSet(get(h.clientReadOver))) return WriteOutcome::kTimedOut;
        if (!unread) {
            ownText_.writeText(*h.view, text, !announced);
            // The written-flag only after the announcement was taken: a failure leaves no text
            // announced, whose token would come back twice.
            ok = platform::ResetEvent(get(h.clientReadOver)) &&
                 platform::SetEvent(get(h.serverWriteOver));
        }
    }
    if (unread) return WriteOutcome::kSurplusToken;
    if (!ok) {
        closeShareMemory();
        return WriteOutcome::kFailed;
    }
    return WriteOutcome::kWritten;
}

// A writer that rang and gives up without placing its text. A ring the peer's reader has not taken
// is taken back, and `outcome` stands. A ring taken has sent that reader to announce itself and
// wait for a text without limit: left waiting, it would also take the next text its own end
// writes, which our reader takes too, and the token would come back twice. It gets an empty text,
// which reaches no consumer, and gives the token back for it.
WriteOutcome SemShareMemory::giveUp(const ChannelHandles& h, WriteOutcome outcome) {
    if (takeBackRing(h)) return outcome;
    WriteOutcome placed = placeText(h, "", false);
    return placed == WriteOutcome::kWritten ? WriteOutcome::kEmptyTextLeft : placed;
}

WriteOutcome SemShareMemory::semShareMemory_writeShareMemory(const ChannelHandles& h,
                                                             std::string_view text) {
    const size_t area = h.view->textArea();
    if (area == 0 || text.size() > area - 1) return WriteOutcome::kTooLong;
    // An unread text means that our token is a second one; nobody is rung for it.
    if (isSet(get(h.serverWriteOver))) return dropToken(h);
    const uint64_t start = platform::GetTickCount64();
    // An idle peer reader waits for its doorbell, not for the written-flag; ringing first brings
    // it at once instead of after a poll and a pause. It is the one ring of this text: a ring
    // more, taken by a reader slow to announce itself, would leave that reader waiting for a text
    // that is not coming.
    ringPeer(h);
    lookFor(get(h.clientReadOver), kWriterLookMicroseconds);
    for (;;) {
        Wake wake = waitOnEnd(h, {get(h.clientReadOver)}, {}, kReadyPollMilliseconds);
        if (wake.kind == Wake::kTarget) {
            WriteOutcome placed = placeText(h, text, true);
            if (placed == WriteOutcome::kSurplusToken) {
                takeBackRing(h);
                return dropToken(h);
            }
            // Not written: the announcement went to another writer.
            if (placed != WriteOutcome::kTimedOut) return placed;
        } else if (wake.kind == Wake::kFailed) {
            closeShareMemory();
            return WriteOutcome::kFailed;
        }
        if (wake.kind == Wake::kStop ||
            waitOnEnd(h, {}, {}, kPollPauseMilliseconds).kind == Wake::kStop) {
            return giveUp(h, WriteOutcome::kStopped);
        }
        if (isSet(get(h.serverWriteOver))) {
            takeBackRing(h);
            return dropToken(h);
        }
        if (platform::GetTickCount64() - start >= kWriteDeadlineMilliseconds) {
            std::printf("semShareMemory_writeShareMemory: send data to client timeout!");
            return giveUp(h, WriteOutcome::kTimedOut);
        }
    }
}

int SemShareMemory::closeShareMemory() {
    std::printf("CloseHareMemoryEnd\n");
    ChannelHandles taken;
    {
        std::lock_guard lock(stateMutex_);
        taken = std::exchange(handles_, ChannelHandles{});
        // Where a start before this close took "SM_Mutex" it goes back; the handle itself stays
        // open.
        const uint64_t generation = closes_++;
        if (clientLock_) clientLockKeeper_.giveBack(generation);
    }
    if (taken.stop) platform::SetEvent(taken.stop->get());
    // In the order of the handshake's objects; each closes when its last user lets go.
    taken.serverWriteOver.reset();
    taken.clientReadOver.reset();
    taken.view.reset();
    taken.mapping.reset();
    taken.semServer.reset();
    taken.semClient.reset();
    taken.semRemote.reset();
    return 0;
}

void SemShareMemory::closeSemAllInfo() {
    TRACE("closeSemAllInfo ==========start ");
    SharedHandle stop;
    {
        std::lock_guard lock(stateMutex_);
        readerStarted_ = false;
        serverLoop_ = false;
        clientLoop_ = false;
        ++readerGeneration_;
        stop = std::exchange(readerStop_, nullptr);
    }
    if (stop) platform::SetEvent(stop->get());
    closeShareMemory();
}

// The channel end, made when the library loads; every user takes a share of it.
const std::shared_ptr<SemShareMemory> channelEnd = std::make_shared<SemShareMemory>();

// ---------------------------------------------------------------------------------------------
// The channel object of JavaScript and its asynchronous work.

// The record of one call of a method: each call gets its own, released by its completion.
struct SemData {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    int32_t dataValue = -1;
    int32_t intValue = 0;
    std::string DescribeData;
};

std::atomic<int32_t> serverWorkCount{0};
std::atomic<int32_t> clientWorkCount{0};

// A start's work: the count is drawn first, whatever the set-up then does; the reader starts only
// after a set-up that succeeded.
void executeStart(void* data, std::atomic<int32_t>& count,
                  int (SemShareMemory::*start)(uint64_t generation)) {
    auto* sem_data = static_cast<SemData*>(data);
    sem_data->dataValue = ++count;
    std::shared_ptr<SemShareMemory> channel = channelEnd;
    // A Close from here on (after the description's line, too) calls this start off, the reader's
    // start included.
    const uint64_t generation = channel->closesSoFar();
    TRACE(sem_data->DescribeData.c_str());
    if ((*channel.*start)(generation)) channel->stratWriteAndReadThread(generation);
}

void ExecuteServerWork(napi_env, void* data) {
    executeStart(data, serverWorkCount, &SemShareMemory::startShareMemoryServer);
}

void ExecuteClientWork(napi_env, void* data) {
    executeStart(data, clientWorkCount, &SemShareMemory::startShareMemoryClient);
}

void ExecuteReadWork(napi_env, void*) {
    TRACE("ExecuteReadWork ==========end ");
}

void ExecuteCloseWork(napi_env, void* data) {
    TRACE("ExecuteCloseWork ==========start ");
    std::shared_ptr<SemShareMemory> channel = channelEnd;
    channel->closeSemAllInfo();
    static_cast<SemData*>(data)->intValue = 1;
}

// Ends a call: resolves its promise, deletes its work and releases its record. A completion that
// the host cancelled (only while it tears the environment down) settles nothing.
void completeCall(napi_env env, napi_status status, std::unique_ptr<SemData> sem_data,
                  napi_value jsValue) {
    if (status == napi_ok) {
        NAPI_CALL(napi_resolve_deferred(env, sem_data->deferred, jsValue));
    }
    NAPI_CALL(napi_delete_async_work(env, sem_data->work));
    sem_data->work = nullptr;
    sem_data->deferred = nullptr;
}

void ServerWorkComplete(napi_env env, napi_status status, void* data) {
    std::unique_ptr<SemData> sem_data(static_cast<SemData*>(data));
    napi_value jsValue = nullptr;
    if (status == napi_ok) NAPI_CALL(napi_create_int32(env, sem_data->dataValue, &jsValue));
    completeCall(env, status, std::move(sem_data), jsValue);
}

void ClientWorkComplete(napi_env env, napi_status status, void* data) {
    ServerWorkComplete(env, status, data);
}

void ReadWorkComplete(napi_env env, napi_status status, void* data) {
    TRACE("ReadWorkComplete ==========start ");
    std::unique_ptr<SemData> sem_data(static_cast<SemData*>(data));
    napi_value jsValue = nullptr;
    if (status == napi_ok) {
        const std::string& text = sem_data->DescribeData;
        NAPI_CALL(napi_create_string_utf8(env, text.c_str(), strlen(text.c_str()), &jsValue));
    }
    completeCall(env, status, std::move(sem_data), jsValue);
    if (status == napi_ok) TRACE("ReadWorkComplete ==========end ");
}

void CloseWorkComplete(napi_env env, napi_status status, void* data) {
    TRACE("CloseWorkComplete ==========start ");
    std::unique_ptr<SemData> sem_data(static_cast<SemData*>(data));
    napi_value jsValue = nullptr;
    if (status == napi_ok) NAPI_CALL(napi_create_int32(env, sem_data->intValue, &jsValue));
    completeCall(env, status, std::move(sem_data), jsValue);
    if (status == napi_ok) TRACE("CloseWorkComplete ==========end ");
}

// startSemServer and startSemClient: one string, the description; a promise of the count.
napi_value startSemWork(napi_env env, napi_callback_info info, bool server) {
    size_t argc = 1;
    napi_value args[1];
    NAPI_CALL(napi_get_cb_info(env, info, &argc, args, NULL, NULL));
    size_t realSize = 0;
    NAPI_CALL_JS(env, napi_get_value_string_utf8(env, args[0], nullptr, realSize, &realSize));
    auto record = std::make_unique<SemData>();
    SemData* sem_data = record.get();
    // The whole string; its NUL goes where std::string keeps one.
    sem_data->DescribeData.resize(realSize);
    realSize += 1;
    NAPI_CALL(napi_get_value_string_utf8(env, args[0], sem_data->DescribeData.data(), realSize,
                                         &realSize));
    napi_value promise;
    NAPI_CALL(napi_create_promise(env, &(sem_data->deferred), &promise));
    if (server) {
        NAPI_CALL(napi_create_async_work(env, NULL, args[0], ExecuteServerWork, ServerWorkComplete,
                                         sem_data, &(sem_data->work)));
    } else {
        NAPI_CALL(napi_create_async_work(env, NULL, args[0], ExecuteClientWork, ClientWorkComplete,
                                         sem_data, &(sem_data->work)));
    }
    NAPI_CALL(napi_queue_async_work(env, sem_data->work));
    record.release();  // the completion takes it back
    return promise;
}

napi_value startSemServer(napi_env env, napi_callback_info info) {
    return startSemWork(env, info, true);
}

napi_value startSemClient(napi_env env, napi_callback_info info) {
    return startSemWork(env, info, false);
}

// ReadSemMemoryString and Close: no argument; a promise settled by the work's completion.
napi_value queueWork(napi_env env, napi_callback_info info, bool close) {
    size_t argc = 1;
    napi_value args[1];
    NAPI_CALL(napi_get_cb_info(env, info, &argc, args, NULL, NULL));
    auto record = std::make_unique<SemData>();
    SemData* sem_data = record.get();
    napi_value promise;
    NAPI_CALL(napi_create_promise(env, &(sem_data->deferred), &promise));
    napi_value workName;
    NAPI_CALL(napi_create_string_utf8(env, "", NAPI_AUTO_LENGTH, &workName));
    if (close) {
        NAPI_CALL(napi_create_async_work(env, NULL, workName, ExecuteCloseWork, CloseWorkComplete,
                                         sem_data, &(sem_data->work)));
    } else {
        NAPI_CALL(napi_create_async_work(env, NULL, workName, ExecuteReadWork, ReadWorkComplete,
                                         sem_data, &(sem_data->work)));
    }
    NAPI_CALL(napi_queue_async_work(env, sem_data->work));
    record.release();  // the completion takes it back
    return promise;
}

napi_value ReadSemMemoryString(napi_env env, napi_callback_info info) {
    TRACE("ReadSemMemoryString ==========start ");
    napi_value promise = queueWork(env, info, false);
    TRACE("ReadSemMemoryString ==========end ");
    return promise;
}

napi_value Close(napi_env env, napi_callback_info info) {
    return queueWork(env, info, true);
}

napi_value WriteSemMemoryString(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value args[1];
    NAPI_CALL(napi_get_cb_info(env, info, &argc, args, NULL, NULL));
    size_t realSize = 0;
    NAPI_CALL_JS(env, napi_get_value_string_utf8(env, args[0], nullptr, realSize, &realSize));
    realSize += 1;
    std::vector<char> cbuffer(realSize, '\0');
    NAPI_CALL(napi_get_value_string_utf8(env, args[0], cbuffer.data(), realSize, &realSize));
    // The text ends at its first NUL, as it will in the buffer.
    int32_t ret = channelEnd->sendText(std::string_view(cbuffer.data()));
    napi_value napi_ret;
    NAPI_CALL(napi_create_int32(env, ret, &napi_ret));
    return napi_ret;
}

napi_property_descriptor methodDescriptor(const char* name, napi_callback method) {
    return {name, nullptr, method, nullptr, nullptr, nullptr, napi_default, nullptr};
}

napi_value CreatSemMemory(napi_env env, napi_callback_info) {
    TRACE("CreatSemMemory start");
    napi_value doer;
    NAPI_CALL(napi_create_object(env, &doer));
    napi_property_descriptor descServer = methodDescriptor("startSemServer", startSemServer);
    NAPI_CALL(napi_define_properties(env, doer, 1, &descServer));
    napi_property_descriptor descClient = methodDescriptor("startSemClient", startSemClient);
    NAPI_CALL(napi_define_properties(env, doer, 1, &descClient));
    napi_property_descriptor descReadMemoryString =
        methodDescriptor("ReadSemMemoryString", ReadSemMemoryString);
    NAPI_CALL(napi_define_properties(env, doer, 1, &descReadMemoryString));
    napi_property_descriptor descWriteMemoryString =
        methodDescriptor("WriteSemMemoryString", WriteSemMemoryString);
    NAPI_CALL(napi_define_properties(env, doer, 1, &descWriteMemoryString));
    napi_property_descriptor descCloseMemory = methodDescriptor("Close", Close);
    NAPI_CALL(napi_define_properties(env, doer, 1, &descCloseMemory));
    TRACE("CreatSemMemory end");
    return doer;
}

// ---------------------------------------------------------------------------------------------
// The plain exports.

napi_env JSenv = nullptr;
napi_value jsCallback = nullptr;

napi_value getString(napi_env env, napi_callback_info) {
    const char* retBuf = "this is getString function return";
    napi_value world;
    NAPI_CALL(napi_create_string_utf8(env, retBuf, strlen(retBuf), &world));
    return world;
}

napi_value SemMemoryCallback(napi_env env, napi_callback_info info) {
    std::printf("SemMemoryCallback---------1\n");
    JSenv = env;
    size_t argc = 1;
    napi_value args[1];
    NAPI_CALL(napi_get_cb_info(JSenv, info, &argc, args, nullptr, nullptr));
    jsCallback = args[0];
    std::printf("SemMemoryCallback---------2\n");
    napi_value argv[1];
    NAPI_CALL(napi_create_string_utf8(JSenv, "hello semMemoryCallback", NAPI_AUTO_LENGTH, argv));
    std::printf("SemMemoryCallback---------3\n");
    napi_value undefined;
    NAPI_CALL(napi_get_undefined(JSenv, &undefined));
    std::printf("SemMemoryCallback---------4\n");
    napi_value result;
    NAPI_CALL_JS(env, napi_call_function(JSenv, undefined, jsCallback, 1, argv, &result));
    char buf[100] = {};
    size_t realSize = 0;
    NAPI_CALL_JS(env, napi_get_value_string_utf8(env, result, buf, 100, &realSize));
    std::printf("--------buf = %s\n", buf);
    return result;
}

napi_value CreateJsObject(napi_env env, napi_callback_info info) {
    size_t argc = 1;
    napi_value args[1];
    NAPI_CALL(napi_get_cb_info(env, info, &argc, args, nullptr, nullptr));
    napi_value obj;
    NAPI_CALL(napi_create_object(env, &obj));
    return obj;
}

napi_value CallbackFunction(napi_env env, napi_callback_info) {
    napi_value str;
    NAPI_CALL(napi_create_string_utf8(env, "The a CallbackFunction", NAPI_AUTO_LENGTH, &str));
    return str;
}

napi_value CreateFunction(napi_env env, napi_callback_info) {
    napi_value fn;
    NAPI_CALL(
        napi_create_function(env, "CVFunction", NAPI_AUTO_LENGTH, CallbackFunction, nullptr, &fn));
    return fn;
}

napi_value waitReadShmMemoryData(napi_env env, napi_callback_info) {
    std::string text;
    if (!shmRecvQueue->takeOldest(text)) return nullptr;
    const char* retBuf = text.c_str();
    napi_value jsData;
    NAPI_CALL(napi_create_string_utf8(env, retBuf, strlen(retBuf), &jsData));
    return jsData;
}

napi_value ModuleInit(napi_env env, napi_value exports) {
    JSenv = env;
    TRACE("napi init");
    const std::pair<const char*, napi_callback> exported[] = {
        {"getString", getString},           {"SemMemoryCallback", SemMemoryCallback},
        {"CreateJsObject", CreateJsObject}, {"CreateFunction", CreateFunction},
        {"CreatSemMemory", CreatSemMemory}, {"waitReadShmMemoryData", waitReadShmMemoryData},
    };
    for (const auto& [name, function] : exported) {
        napi_property_descriptor desc = methodDescriptor(name, function);
        NAPI_CALL(napi_define_properties(env, exports, 1, &desc));
    }
    TRACE("napi init success!");
    return exports;
}

napi_module tamselModule = {1, 0, __FILE__, ModuleInit, "Tamsel", nullptr, {}};

}  // namespace

// Registration the way the legacy module macro did it: an initializer that registers the
// module record, and that initializer's address exported as "_register_Tamsel_".
extern "C" {
static void _register_Tamsel(void) {
    napi_module_register(&tamselModule);
}
NAPI_MODULE_EXPORT void (*_register_Tamsel_)(void) = _register_Tamsel;
}

namespace {
// The last static initializer of this unit: the receive queue, its lock and the channel end exist
// before the host learns of the module.
[[maybe_unused]] const bool moduleRegistered = (_register_Tamsel_(), true);
}  // namespace
