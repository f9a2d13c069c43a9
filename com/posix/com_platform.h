// COM on POSIX systems: see com/com.h.
#pragma once

#include "com/posix/com_types.h"
#include "com/posix/ole_api.h"
#include "com/posix/comutil.h"
#include "com/posix/comdef.h"
