/*
 * Timed acquisition of the section; it throws, never waiting or acquiring.
 */
#include "sync/critical_section.h"

#include "error/exceptions.h"

bool TCriticalSection::Lock(std::uint32_t /*timeout*/) {
  throw ENotImplemented("source\\CriticalSection", 18, "TCriticalSection::Lock");
}
