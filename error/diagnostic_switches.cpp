// The library's switch values: every diagnostic switch off. A program that defines
// sb::error::ProgramDiagnosticSwitches itself never links this definition (error/diagnostics.h);
// it therefore stays alone in its file.
#include "error/diagnostics.h"

const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{};
