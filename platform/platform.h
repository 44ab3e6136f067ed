// Everything the portable code may call on the operating system.
#pragma once

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/event.h"
#include "platform/file_mapping.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/object_namespace.h"
#include "platform/process.h"
#include "platform/processor.h"
#include "platform/registered_wait.h"
#include "platform/semaphore.h"
#include "platform/wait.h"
