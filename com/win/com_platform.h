// COM on Windows: the system's own headers (see com/com.h). The build defines UNICODE, so the
// support classes' message texts are wide.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <comdef.h>
#include <comutil.h>
