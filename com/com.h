// The COM platform: types, interfaces, run-time functions (apartments, object creation, COM
// strings, VARIANTs, error information) and the support classes _bstr_t, _variant_t,
// _com_ptr_t and _com_error.
//
// On Windows this is the system's own COM. Elsewhere com/posix/ supplies a small COM of our own
// with the same names, signatures and behaviour for what this project uses: in-process servers
// only, found through the component registry (com/posix/component_registry.h). Bridges between
// std::wstring and COM strings for code of every platform: com/bstr_util.h.
#pragma once

#if defined(_WIN32)
#include "com/win/com_platform.h"
#else
#include "com/posix/com_platform.h"
#endif
