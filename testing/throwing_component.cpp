// A component library whose code lets C++ exceptions out, for the tests of the host: a component
// must not be able to end the host that way. The environment variable
// SB_TEST_COMPONENT_THROWS_IN says where it throws: "DllGetClassObject" or "CreateInstance"
// (the class factory's). Otherwise object creation just fails.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "com/server/class_factory.h"
#include "com/server/component.h"

namespace {

bool ThrowsIn(const char* where) {
  const char* value = std::getenv("SB_TEST_COMPONENT_THROWS_IN");
  return value != nullptr && std::string(value) == where;
}

}  // namespace

const sb::com::ComponentInfo& sb::com::ThisComponent() {
  static const ComponentInfo info{"{2E5B7C1A-94D3-4F60-8A1B-7C3D5E9F0A21}", L"Throwing test component", L"Both",
                                  nullptr};
  return info;
}

// Deliberately without an error boundary: what is thrown here reaches the caller.
HRESULT sb::com::GetComponentClassObject(REFCLSID, REFIID riid, void** ppv) {
  if (ThrowsIn("DllGetClassObject")) throw std::runtime_error("the test component throws in DllGetClassObject");
  return GetClassFactory(
      [](REFIID, void**) -> HRESULT {
        if (ThrowsIn("CreateInstance")) throw std::runtime_error("the test component throws in CreateInstance");
        return E_FAIL;
      },
      riid, ppv);
}
