// Process-wide locks of the runtime library (built at start-up, runtime/startup.h).
#pragma once

#include "sync/mutex.h"

namespace sb {

// Serialises every call into the debug-help library; lookups wait for it at most 20000 ms.
TMutex& DebugHelpLock();

}  // namespace sb
