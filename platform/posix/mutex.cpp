/*
 * Exposes named mutexes as handles on kernel objects whose process-shared mutex lives in the
 * object's header page.
 */
#include "platform/mutex.h"

#include <pthread.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"

namespace platform {

Handle CreateMutex(const char* name) {
    return posix::HandleFor(
        posix::CreateObject(posix::ObjectKind::kMutex, name, 0, nullptr, nullptr));
}

Handle OpenMutex(const char* name) {
    return posix::HandleFor(posix::OpenObject(posix::ObjectKind::kMutex, name));
}

bool ReleaseMutex(Handle mutex) {
    auto object = posix::LookUpObject(mutex, posix::ObjectKind::kMutex);
    if (!object) return false;
    // The unlock fails when the calling thread does not own the mutex, reported as not owner; only
    // a successful unlock lowers the mapping's ownership count.
    if (pthread_mutex_unlock(&object->header()->mutex) != 0) {
        SetLastError(kErrorNotOwner);
        return false;
    }
    object->headerMapping().Released();
    return true;
}

}  // namespace platform
