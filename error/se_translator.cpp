#include "error/se_translator.h"

#include "error/exceptions.h"
#include "platform/current_thread.h"
#include "sync/critical_section.h"
#include "sync/event.h"
#include "sync/handle.h"
#include "sync/scoped_lock.h"

namespace {

// The overflow being handled; written under the stack-overflow lock, read by the builder thread
// before it signals the event.
struct StackOverflowHandOver {
  sb::ExceptionPointers* pointers = nullptr;
  std::uint32_t threadId = 0;
  EStackOverflowException* target = nullptr;
};
StackOverflowHandOver g_handOver;

}  // namespace

namespace sb::error {

TCriticalSection& StackOverflowLock() {
  static TCriticalSection lock;
  return lock;
}

THandle& StackOverflowBuilderThread() {
  static THandle handle;
  return handle;
}

TEvent& StackOverflowEvent() {
  static TEvent event;
  return event;
}

const std::string& DumpExcludedTypes() {
  static const std::string types = "EThreadInterrupt;EStructuredException;C++";
  return types;
}

namespace detail {

void RunStackOverflowBuilder() {
  const StackOverflowHandOver handOver = g_handOver;
  try {
    const EStackOverflowException built(handOver.pointers, handOver.threadId);
    static_cast<EGeneric&>(*handOver.target) = built;
  } catch (...) {
    // Out of memory on this thread too: the waiting thread still throws its exception, with what
    // could be had.
    try {
      handOver.target->SetProperty("Text", StructuredExceptionText(sb::kExceptionStackOverflow, nullptr));
      handOver.target->SetProperty("Code", static_cast<int>(sb::kExceptionStackOverflow));
    } catch (...) {
    }
  }
  StackOverflowEvent().Set();
}

}  // namespace detail
}  // namespace sb::error

void TranslateStructuredException(std::uint32_t code, sb::ExceptionPointers* pointers) {
  if (code == sb::kExceptionStackOverflow) HandleStackOverflow(pointers, sb::platform::CurrentThreadId());
  throw EStructuredException(code, pointers);
}

void HandleStackOverflow(sb::ExceptionPointers* pointers, std::uint32_t threadId) {
  TScopedLock lock(sb::error::StackOverflowLock());  // released as the exception leaves
  EStackOverflowException result;
  g_handOver = StackOverflowHandOver{pointers, threadId, &result};
  THandle& builder = sb::error::StackOverflowBuilderThread();
  sb::error::detail::StartStackOverflowBuilder(builder);
  sb::error::StackOverflowEvent().Wait();
  builder.Close();
  g_handOver = StackOverflowHandOver{};
  throw EStackOverflowException(result);
}

void InstallSeTranslator() { sb::error::SetThreadSeTranslator(&TranslateStructuredException); }

TSeTranslatorScope::TSeTranslatorScope()
    : previous_(sb::error::SetThreadSeTranslator(&TranslateStructuredException)) {}

TSeTranslatorScope::~TSeTranslatorScope() {
  try {
    sb::error::SetThreadSeTranslator(previous_);
  } catch (...) {
    // Putting a translator back needs nothing new from the system and does not fail.
  }
}
