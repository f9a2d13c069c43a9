/*
 * Describes an exit code in words, adding its two's-complement value when the top bit of a
 * `bits`-wide code is set: 253 with 8 bits gives "(-3)".
 */
#include "tools/process.h"

namespace sb::tools {

std::string ExitDescription(std::uint32_t code, unsigned bits) {
  std::string text = "exited with code " + std::to_string(code);
  const std::int64_t sign_bit = std::int64_t{1} << (bits - 1);
  if (static_cast<std::int64_t>(code) >= sign_bit) {
    text += " (" + std::to_string(static_cast<std::int64_t>(code) - 2 * sign_bit) + ")";
  }
  return text;
}

}  // namespace sb::tools
