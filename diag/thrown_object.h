// Inside the diagnostics: what a dump needs to know about a thrown object.
#pragma once

#include <string>

#include "error/exception_pointers.h"

class EGeneric;

namespace sb::diag::detail {

// The EGeneric part of the thrown object that `pointers` describe, or null.
const EGeneric* ThrownEGeneric(const sb::ExceptionPointers* pointers);
// The thrown object's type name ("bad_alloc"), or "" when it has none or nothing was thrown.
std::string ThrownTypeName(const sb::ExceptionPointers* pointers);

}  // namespace sb::diag::detail
