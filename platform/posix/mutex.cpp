#include "platform/mutex.h"

#include <pthread.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/posix/handle_table.h"

namespace platform {

Handle CreateMutex(const char* name) {
    auto result = posix::CreateObject(posix::ObjectKind::kMutex, name, 0, nullptr, nullptr);
    if (!result.object) return kNullHandle;
    uint32_t error = GetLastError();
    Handle handle = posix::InsertHandle(std::move(result.object));
    SetLastError(error);
    return handle;
}

Handle OpenMutex(const char* name) {
    auto object = posix::OpenObject(posix::ObjectKind::kMutex, name);
    return object ? posix::InsertHandle(std::move(object)) : kNullHandle;
}

bool ReleaseMutex(Handle mutex) {
    auto object = posix::LookUpObject(mutex, posix::ObjectKind::kMutex);
    if (!object) return false;
    if (pthread_mutex_unlock(&object->header()->mutex) != 0) {
        SetLastError(kErrorNotOwner);
        return false;
    }
    object->headerMapping().Released();
    return true;
}

}  // namespace platform
