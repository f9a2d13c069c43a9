/*
 * Watches every exception the process raises and, for a thrown object, records the throw site's
 * stack and a crash dump while the throwing frames still exist. FirstChanceHandler filters by code
 * and by a per-thread re-entrancy slot, then hands thrown objects to RecordThrow. RecordThrow uses
 * the inspection functions below, all of which read the object through the platform's
 * FindThrownObject, together with the injected diagnostic operations. The slot is set before
 * recording and cleared after it, so a throw made while recording returns at once, and anything
 * escaping the recording is swallowed.
 */
#include "error/first_chance.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "error/diagnostics.h"
#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "error/se_translator.h"
#include "platform/current_thread.h"

namespace {

using sb::error::detail::ThrownObject;

// Both codes are accepted because the platform's FindThrownObject reads either kind of record;
// which one arrives depends on the platform and the throw path.
bool IsThrownObjectCode(std::uint32_t code) {
  return code == sb::kExceptionThrownObject || code == sb::kExceptionGccThrow;
}

// Whether `type` is `wanted` or has it as a public base reached without a virtual step.
bool HasPlainBase(const std::type_info& type, const std::type_info& wanted) {
  // Walks the base graph that the C++ ABI's type_info subclasses describe, depth first. A class
  // with one public non-virtual base is a single-inheritance node; any other class with bases is a
  // multiple/virtual node. For example, a class declared with "virtual EGeneric" fails the
  // virtual-mask test and answers false.
  if (type == wanted) return true;
  if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type))
    return HasPlainBase(*single->__base_type, wanted);
  if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i) {
      const abi::__base_class_type_info& base = multiple->__base_info[i];
      const bool plain = (base.__offset_flags & abi::__base_class_type_info::__virtual_mask) == 0 &&
                         (base.__offset_flags & abi::__base_class_type_info::__public_mask) != 0;
      if (plain && HasPlainBase(*base.__base_type, wanted)) return true;
    }
  }
  return false;
}

// Holds one registration of the debug-help library, when there is one, until the scope ends.
struct DebugHelpRegistration {
  bool loaded = false;
  ~DebugHelpRegistration() {
    const auto& operations = sb::error::GetDiagnosticOperations();
    if (loaded && operations.ReleaseDebugHelp != nullptr) operations.ReleaseDebugHelp();
  }
};

// Steps 3a to 3e of the handler, for a thrown object.
void RecordThrow(sb::ExceptionPointers* pointers) {
  // Plain-base checks, so types derived from these (EStackOverflowException in the tests) are
  // skipped as well, before anything is loaded or written.
  if (IsThrownType(pointers, typeid(EStructuredException)) || IsThrownType(pointers, typeid(EThreadInterrupt))) return;
  EGeneric* generic = GetThrownEGeneric(pointers);
  std::string kind = GetThrownTypeName(pointers);
  // A thrown-object code whose object cannot be read gets this kind; the tests expect it to be
  // excluded from dumping below.
  if (kind.empty()) kind = "C++";
  const sb::error::DiagnosticOperations& operations = sb::error::GetDiagnosticOperations();
  // Declared before the stack capture so that its release runs when RecordThrow returns, after the
  // dump, keeping the library loaded for both.
  DebugHelpRegistration debugHelp;
  if (generic != nullptr && StackOnException) {
    const _value_t stack = generic->GetProperty("Stack");
    // A stack already present, for example one set before the throw, is kept and not captured
    // again.
    if (stack.empty() || stack.size() == 0) {
      debugHelp.loaded = operations.LoadDebugHelp != nullptr && operations.LoadDebugHelp();
      // ThrowSiteContext may return a pointer into this buffer, so it has to outlive the
      // CaptureDiagnostics call.
      const auto scratch = std::make_unique<sb::ProcessorContext>();
      generic->CaptureDiagnostics(sb::error::detail::ThrowSiteContext(pointers, *scratch));
    }
  }
  // A substring search on the excluded-types string: any kind that appears anywhere in that string
  // is not dumped.
  if (DumpOnException && sb::error::DumpExcludedTypes().find(kind) == std::string::npos &&
      operations.WriteCrashDump != nullptr) {
    const std::string path = operations.WriteCrashDump(pointers, DumpFlags, sb::platform::CurrentThreadId());
    if (generic != nullptr && !path.empty()) {
      generic->SetProperty("MiniDump", path);
      // Keeps Stack as the last property after MiniDump is added, giving the order Text, MiniDump,
      // Stack that the tests check.
      generic->MovePropertyLast("Stack");
    }
  }
}

}  // namespace

long FirstChanceHandler(sb::ExceptionPointers* pointers) {
  const std::uint32_t code = pointers->ExceptionRecord->ExceptionCode;
  // Codes in this range, and every code while the switch is off, leave before the slot is touched.
  if ((code >= 0x40010000u && code <= 0x4001FFFFu) || !FirstChanceDiagnostics) return kExceptionContinueSearch;
  sb::error::TThreadSlot& slot = sb::error::FirstChanceReentrancySlot();
  // A non-null slot means this thread is already inside the handler, for example in a throw made
  // by the dump writer, so the nested exception is not recorded.
  if (slot.Get() != nullptr) return kExceptionContinueSearch;
  // Any non-null marker will do; only null versus non-null is tested.
  slot.Set(reinterpret_cast<void*>(1));
  if (IsThrownObjectCode(code)) {
    try {
      RecordThrow(pointers);
    } catch (...) {
      // Whatever happens while recording stays here: the throw goes on unchanged.
    }
  }
  // Reached on every path after the slot is set, because the try block lets nothing escape; the
  // tests' TearDown checks that the slot is null again.
  slot.Set(nullptr);
  return kExceptionContinueSearch;
}

EGeneric* GetThrownEGeneric(const sb::ExceptionPointers* pointers) {
  ThrownObject thrown;
  if (!sb::error::detail::FindThrownObject(pointers, thrown)) return nullptr;
  // The run-time's own catch matching finds the base and adjusts the address to it.
  void* object = thrown.object;
  // Unlike HasPlainBase, this also reaches EGeneric through a virtual base, so a virtually derived
  // object yields a pointer here while IsThrownType answers false.
  if (!typeid(EGeneric).__do_catch(thrown.type, &object, 1)) return nullptr;
  return static_cast<EGeneric*>(object);
}

std::string GetThrownTypeName(const sb::ExceptionPointers* pointers) {
  ThrownObject thrown;
  if (!sb::error::detail::FindThrownObject(pointers, thrown)) return std::string();
  const char* mangled = thrown.type->name();
  // Skipping the mark leaves a plain mangled name that __cxa_demangle can parse.
  if (*mangled == '*') ++mangled;  // the run-time's mark of a type local to one translation unit
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
  // Falls back to the mangled name when demangling fails; the unique_ptr frees the demangled
  // buffer with free.
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  if (name.rfind("class ", 0) == 0) name.erase(0, 6);
  // Only a leading "std::" is stripped, so std::bad_alloc becomes "bad_alloc", while
  // sb::test::Holder<...> keeps its namespace.
  if (name.rfind("std::", 0) == 0) name.erase(0, 5);
  return name;
}

bool IsThrownType(const sb::ExceptionPointers* pointers, const std::type_info& type) {
  ThrownObject thrown;
  return sb::error::detail::FindThrownObject(pointers, thrown) && HasPlainBase(*thrown.type, type);
}

namespace sb::error {

bool detail::FindHookedThrow(const sb::ExceptionRecord& record, ThrownObject& thrown) {
  // A hooked record must carry the hook's code, at least three parameters, the marker in parameter
  // 0 and a non-null type in parameter 2; the object address in parameter 1 is not checked.
  if (record.ExceptionCode != sb::kExceptionThrownObject || record.NumberParameters < 3 ||
      record.ExceptionInformation[0] != kThrowHookMarker || record.ExceptionInformation[2] == 0)
    return false;
  thrown.object = reinterpret_cast<void*>(record.ExceptionInformation[1]);
  thrown.type = reinterpret_cast<const std::type_info*>(record.ExceptionInformation[2]);
  return true;
}

TThreadSlot& FirstChanceReentrancySlot() {
  // A function-local static: it is built on the first call, and its constructor's exception, if
  // any, reaches that caller.
  static TThreadSlot slot;
  return slot;
}

}  // namespace sb::error
