// The throw hook of 32-bit Windows programs: the run-time's unwinder raises nothing that a
// vectored handler could see, so the programs with the runtime's start-up are linked with
// --wrap=__cxa_throw and every throw of the program's image comes here first. It shows the throw
// to the first-chance handler (error/first_chance.h), when that is installed and acts, and then
// throws through the run-time's own __cxa_throw.
//
// This file is compiled with frame pointers, so that the hook can describe its caller, the throw
// site, as the processor context of the throw.
#include <windows.h>
#include <cxxabi.h>

#include <typeinfo>

#include "error/diagnostics.h"
#include "error/exception_pointers_def.h"
#include "error/first_chance.h"

namespace {

// The type of the destructor argument, with the run-time's calling convention for destructors.
template <class Function>
struct DestructorOf;
template <class Result, class Object, class Type, class Destructor>
struct DestructorOf<Result(Object, Type, Destructor)> {
  using type = Destructor;
};
using Destructor = DestructorOf<decltype(abi::__cxa_throw)>::type;

}  // namespace

extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, Destructor destroy);

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, Destructor destroy) {
  if (FirstChanceDiagnostics && sb::error::IsFirstChanceHandlerInstalled()) {
    // The context of the throw site: this frame's registers, moved on to its caller.
    CONTEXT context{};
    RtlCaptureContext(&context);
    auto** frame = static_cast<void**>(__builtin_frame_address(0));
    context.Eip = reinterpret_cast<DWORD>(__builtin_return_address(0));
    context.Esp = reinterpret_cast<DWORD>(frame + 2);
    context.Ebp = reinterpret_cast<DWORD>(frame[0]);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = sb::kExceptionThrownObject;
    record.ExceptionFlags = sb::kExceptionNoncontinuableFlag;
    record.ExceptionAddress = __builtin_return_address(0);
    record.NumberParameters = 3;
    record.ExceptionInformation[0] = sb::error::detail::kThrowHookMarker;
    record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
    record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(type);
    EXCEPTION_POINTERS pointers{&record, &context};
    FirstChanceHandler(&pointers);
  }
  __real___cxa_throw(object, type, destroy);
}
