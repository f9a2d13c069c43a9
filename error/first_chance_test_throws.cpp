/*
 * Each function throws one kind of object for the first-chance tests, from a separate translation
 * unit.
 */
#include "error/first_chance_test_throws.h"

#include <new>

namespace sb::test {

void ThrowGeneric() { throw EGeneric(EGeneric::Property("Text", "thrown")); }

void ThrowBadAlloc() { throw std::bad_alloc(); }

void ThrowSystemException() { throw ESystemException(5); }

void ThrowVirtuallyDerived() { throw VirtuallyDerived(); }

void ThrowTemplate() { throw Holder<std::vector<int>>{{1, 2}}; }

void ThrowInt() { throw 7; }

}  // namespace sb::test
