#include "host/stdio_mode.h"

namespace sb::host {

void SetBinaryStdio() {}

}  // namespace sb::host
