#include "diag/thrown_object.h"

namespace sb::diag::detail {

// Placeholder until the thrown-object inspection joins the build.
const EGeneric* ThrownEGeneric(const sb::ExceptionPointers*) { return nullptr; }
std::string ThrownTypeName(const sb::ExceptionPointers*) { return {}; }

}  // namespace sb::diag::detail
