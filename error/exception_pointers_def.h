// The complete types behind error/exception_pointers.h, for code that reads records and contexts.
#pragma once

#include "error/exception_pointers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <ucontext.h>
#endif
