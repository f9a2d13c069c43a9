// Throwing functions for the first-chance tests, compiled apart so that their throws stay calls.
#pragma once

#include <vector>

#include "error/exceptions.h"

namespace sb::test {

struct VirtuallyDerived : virtual EGeneric {
  VirtuallyDerived() : EGeneric(EGeneric::Property("Text", "virtual")) {}
};

template <class T>
struct Holder {
  T value;
};

void ThrowGeneric();
void ThrowBadAlloc();
void ThrowSystemException();
void ThrowVirtuallyDerived();
void ThrowTemplate();
void ThrowInt();

}  // namespace sb::test
