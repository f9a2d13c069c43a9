/*
 * Builds the debug-help lock as a function-local static on the first call and returns that same
 * instance on every call.
 */
#include "sync/process_locks.h"

namespace sb {

TMutex& DebugHelpLock() {
  static TMutex lock;
  return lock;
}

}  // namespace sb
