// The synchronisation primitives of the runtime library in one include.
#pragma once

#include "sync/critical_section.h"
#include "sync/handle.h"
#include "sync/lock.h"
#include "sync/mutex.h"
#include "sync/scoped_lock.h"
#include "sync/timed_lock.h"
