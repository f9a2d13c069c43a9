// Processor faults turned into thrown exceptions.
//
// A thread that installs the translator (InstallSeTranslator, or TSeTranslatorScope for a scope)
// gets every processor fault it causes (access violation, division by zero, illegal instruction,
// stack overflow, ...) thrown at the faulting instruction as an EStructuredException, which
// ordinary catch clauses then receive. A stack overflow is thrown as EStackOverflowException,
// built on a short-lived builder thread because the faulting thread has no stack left;
// ResetStackOverflow afterwards makes a further overflow of the thread detectable again. Threads
// without a translator are not affected.
//
// Code whose faults are translated must be compiled with -fnon-call-exceptions (CMake:
// sb_translated_faults), and the faulting instruction must not sit in a function that the
// optimiser can prove free of exceptions: at -O1 and above GCC removes the landing pad around a
// call of a small, visible callee such as `*p = 1;` or `a / b`, and the throw then ends the
// process through std::terminate. Such code belongs in another translation unit or behind
// __attribute__((noipa)).
//
// Linux: one process-wide signal handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP, installed
// when the first translator is, runs on a per-thread alternate stack and consults the faulting
// thread's translator. The fault is described with the Win32 code and parameters (SIGSEGV is
// 0xC0000005 with parameter 0 = 0 read, 1 write, 8 execute and parameter 1 = the address; SIGFPE
// 0xC0000094, 0xC0000095 or a floating-point code by si_code; SIGILL 0xC000001D or 0xC0000096;
// SIGBUS 0x80000002 or 0xC0000006; SIGTRAP 0x80000003 or 0x80000004; a fault in or just below the
// thread's stack guard 0xC00000FD) and the signal's ucontext_t. For a thread without a translator,
// and for a signal sent rather than caused by a fault, the handler hands over to the disposition
// that was in place before it: the previous handler, or the default action, so that the process
// still ends by the signal and leaves a core.
//
// Windows: the C run-time's per-thread translator hook serves only the compiler of that run-time,
// so the translator is kept per thread by this library and reached from a vectored exception
// handler, registered when the first translator is installed. For a thread with a translator it
// moves the faulting thread on to a function that calls the translator, as if the faulting
// instruction had called it, so the throw unwinds from an ordinary frame. Every system code of
// error severity is translated (not the codes of thrown objects, nor those with the customer bit);
// the handler sees a fault before the system's own guarded code does, so code running under a
// translator must not rely on functions that probe memory by faulting (IsBadReadPtr and the like).
#pragma once

#include <cstdint>
#include <string>

#include "error/exception_pointers.h"

class TCriticalSection;
class THandle;
class TEvent;

// A translator: throws the exception for the fault described by `pointers`.
using SeTranslatorFunction = void (*)(std::uint32_t code, sb::ExceptionPointers* pointers);

// The translator of this library: calls HandleStackOverflow for 0xC00000FD, and throws
// EStructuredException(code, pointers) for every other code.
[[noreturn]] void TranslateStructuredException(std::uint32_t code, sb::ExceptionPointers* pointers);

// Installs TranslateStructuredException for the calling thread; the previous translator is
// forgotten. Throws ESystemException when the thread cannot be prepared.
void InstallSeTranslator();

// Installs TranslateStructuredException for the calling thread for the life of the scope, then
// puts the previous translator back.
class TSeTranslatorScope {
 public:
  TSeTranslatorScope();
  TSeTranslatorScope(const TSeTranslatorScope&) = delete;
  TSeTranslatorScope& operator=(const TSeTranslatorScope&) = delete;
  ~TSeTranslatorScope();

 private:
  SeTranslatorFunction previous_;
};

// Throws an EStackOverflowException for the overflow described by `pointers`, which happened on the
// thread `threadId`. The exception is built on a builder thread while this one waits; one overflow
// is handled at a time. When the builder thread cannot be started or waited for, throws
// ESystemException instead.
[[noreturn]] void HandleStackOverflow(sb::ExceptionPointers* pointers, std::uint32_t threadId);

// After an EStackOverflowException has been caught: re-arms the guard at the end of the calling
// thread's stack so that a further overflow is detected again; true on success. On Linux the
// guard stays in place after an overflow and this only answers true.
[[nodiscard]] bool ResetStackOverflow();

namespace sb::error {

// Installs `translator` (null: none) for the calling thread and returns the previous one; the
// platform's hook behind InstallSeTranslator and TSeTranslatorScope.
SeTranslatorFunction SetThreadSeTranslator(SeTranslatorFunction translator);

// The process-wide objects of the stack-overflow path, built by the start-up (runtime/startup.h).
TCriticalSection& StackOverflowLock();
THandle& StackOverflowBuilderThread();
TEvent& StackOverflowEvent();

// The kinds of thrown object for which the first-chance handler writes no dump: a kind is left out
// when it occurs anywhere in this text ("EThreadInterrupt;EStructuredException;C++").
const std::string& DumpExcludedTypes();

namespace detail {
// Starts the builder thread of a stack overflow into `handle`; it runs RunStackOverflowBuilder.
// Throws ESystemException when the thread cannot be started.
void StartStackOverflowBuilder(THandle& handle);
// The builder thread's work: builds the exception handed over and signals the overflow event.
void RunStackOverflowBuilder();
}  // namespace detail

}  // namespace sb::error
