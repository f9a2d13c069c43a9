/*
 * Forwards the dump's questions about a thrown object to the first-chance handler's lookups,
 * unchanged.
 */
#include "diag/thrown_object.h"

#include "error/first_chance.h"

namespace sb::diag::detail {

const EGeneric* ThrownEGeneric(const sb::ExceptionPointers* pointers) { return GetThrownEGeneric(pointers); }

std::string ThrownTypeName(const sb::ExceptionPointers* pointers) { return GetThrownTypeName(pointers); }

}  // namespace sb::diag::detail
