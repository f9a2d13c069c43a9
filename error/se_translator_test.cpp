/*
 * Checks the fault translation end to end. Each faulting helper from se_translator_faults runs
 * under a TSeTranslatorScope, and the caught exception's text, code, property names and address
 * are compared with expected values. The text table and the parameter naming are checked by
 * building exceptions directly, without a fault. Stack overflow is caught twice on one thread and
 * once on a new thread. Further tests cover scope nesting, concurrent faults on four threads, and
 * death tests showing that untranslated faults and sent signals still end the process.
 */
#include "error/se_translator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "error/se_translator_faults.h"

namespace {

using sb::test::Divide;
using sb::test::ExecuteBreakpoint;
using sb::test::ExecuteIllegalInstruction;
using sb::test::OverflowTheStack;
using sb::test::ReadFrom;
using sb::test::WriteTo;

// Keeps the order in which the exception stores its properties, so comparing with a vector checks
// the order as well as the names.
std::vector<std::string> Names(const EGeneric& e) {
  std::vector<std::string> names;
  for (const auto& p : e.Properties()) names.push_back(p.Name);
  return names;
}

std::uintptr_t Address(const EGeneric& e) { return static_cast<std::uintptr_t>(e.GetProperty("Address").to_int64()); }

template <class F>
std::uintptr_t CodeStart(F* function) {
  return reinterpret_cast<std::uintptr_t>(function);
}

// Runs `fault` under a translator and returns the exception it became.
EStructuredException Translated(const std::function<void()>& fault) {
  // The scope ends when the function returns, so the caller's translator is back in place before
  // the checks run.
  TSeTranslatorScope translator;
  try {
    fault();
  } catch (const EStructuredException& e) {
    return e;
  }
  // Reached only when fault() returned normally; the default exception lets the case's checks run
  // and fail instead of stopping the loop.
  ADD_FAILURE() << "no exception";
  return EStructuredException();
}

TEST(SeTranslatorTest, FaultsBecomeStructuredExceptionsAtTheFaultingInstruction) {
  struct Case {
    const char* label;
    std::function<void()> fault;
    std::uintptr_t function;
    const char* text;
    int code;
    std::vector<std::string> names;
  };
  // -1073741819 is 0xC0000005 read as a signed int. Access violations carry two parameters, and
  // the breakpoint carries one; division and illegal instruction carry none.
  const std::vector<Case> cases = {
      {"write to 0x10", [] { WriteTo(reinterpret_cast<int*>(0x10)); }, CodeStart(&WriteTo),
       "Access Violation (write to 0x10)", -1073741819, {"Text", "Code", "Address", "Parameter0", "Parameter1"}},
      {"read from 0x8", [] { (void)ReadFrom(reinterpret_cast<const int*>(0x8)); }, CodeStart(&ReadFrom),
       "Access Violation (read from 0x8)",
       -1073741819, {"Text", "Code", "Address", "Parameter0", "Parameter1"}},
      {"division by zero", [] { (void)Divide(1, 0); }, CodeStart(&Divide), "Divide by Zero",
       static_cast<int>(0xC0000094u), {"Text", "Code", "Address"}},
      {"illegal instruction", [] { ExecuteIllegalInstruction(); }, CodeStart(&ExecuteIllegalInstruction),
       "Illegal Instruction", static_cast<int>(0xC000001Du), {"Text", "Code", "Address"}},
      {"breakpoint", [] { ExecuteBreakpoint(); }, CodeStart(&ExecuteBreakpoint), "Breakpoint",
       static_cast<int>(0x80000003u), {"Text", "Code", "Address", "Parameter0"}},
  };
  for (const Case& c : cases) {
    const EStructuredException e = Translated(c.fault);
    EXPECT_EQ(e.GetProperty("Text").to_string(), c.text) << c.label;
    EXPECT_EQ(e.GetProperty("Code").as_int(), c.code) << c.label;
    EXPECT_EQ(Names(e), c.names) << c.label;
    // The address is the faulting instruction, inside the (small) faulting function; sanitizer
    // builds put their checks in front of it.
    EXPECT_GE(Address(e), c.function) << c.label;
    // 1024 bytes bounds the small faulting function together with any sanitizer checks placed
    // before the faulting instruction.
    EXPECT_LT(Address(e), c.function + 1024) << c.label;
  }
  const EStructuredException write = Translated([] { WriteTo(reinterpret_cast<int*>(0x10)); });
  // Parameter0 1 means a write, and Parameter1 16 is the target address 0x10.
  EXPECT_EQ(write.GetProperty("Parameter0").to_int64(), 1);
  EXPECT_EQ(write.GetProperty("Parameter1").to_int64(), 16);
  // rfind with position 0 returns 0 only when what() begins with this text.
  EXPECT_EQ(std::string(write.what()).rfind("Text: Access Violation (write to 0x10)\nCode: -1073741819 (0xc0000005)\n", 0),
            0u);
}

TEST(SeTranslatorTest, TextsOfCodesAndRecordsWithoutParameters) {
  const struct {
    std::uint32_t code;
    const char* text;
  } texts[] = {
      {0x80000002u, "Datatype Misalignment"}, {0x80000004u, "Debugger Exception"}, {0xC0000006u, "Page Fault"},
      {0xC0000017u, "No Memory"},             {0xC0000025u, "Noncontinuable Exception"},
      {0xC0000026u, "Invalid Disposition"},   {0xC000008Cu, "Array Bounds Exceeded"},
      {0xC000008Du, "FPU Error"},             {0xC0000093u, "FPU Error"},
      {0xC00002B4u, "FPU Error"},             {0xC00002B5u, "FPU Error"},
      {0xC0000095u, "Integer Overflow"},      {0xC0000096u, "Privileged Instruction"},
      {0xC00000FDu, "Stack Overflow"},        {0xC0000008u, ""},
      {0xC0000094u, "Divide by Zero"},        {0x80000003u, "Breakpoint"},
  };
  // Several floating-point codes share "FPU Error", and 0xC0000008 has no text, so its expected
  // text is empty.
  for (const auto& t : texts) EXPECT_EQ(StructuredExceptionText(t.code, nullptr), t.text) << std::hex << t.code;
  // Both parameters are zero, which reads as a read of address 0.
  sb::ExceptionRecord read{};
  read.NumberParameters = 2;
  EXPECT_EQ(StructuredExceptionText(0xC0000005u, &read), "Access Violation (read from 0x0)");
  // Access kind 8 is worded as a write here, the same as kind 1.
  read.ExceptionInformation[0] = 8;
  read.ExceptionInformation[1] = 0xdeadbeef;
  EXPECT_EQ(StructuredExceptionText(0xC0000005u, &read), "Access Violation (write to 0xdeadbeef)");

  // A code without a text and a record without parameters: no "Text", no "Parameter".
  sb::ExceptionRecord record{};
  record.ExceptionCode = 0xC0000008u;
  record.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  sb::ExceptionPointers pointers{};
  pointers.ExceptionRecord = &record;
  // The empty text drops "Text", and zero parameters drop every "ParameterN", leaving only Code
  // and Address.
  const EStructuredException bare(0xC0000008u, &pointers);
  EXPECT_EQ(Names(bare), (std::vector<std::string>{"Code", "Address"}));
  EXPECT_EQ(Address(bare), 0x1234u);

  // Fifteen parameters are named by the characters from '0' on.
  record.NumberParameters = 15;
  for (int i = 0; i < 15; ++i) record.ExceptionInformation[i] = static_cast<std::uintptr_t>(100 + i);
  const EStructuredException full(0xC0000008u, &pointers);
  ASSERT_EQ(full.Properties().size(), 17u);
  EXPECT_EQ(full.Properties()[2].Name, "Parameter0");
  EXPECT_EQ(full.Properties()[11].Name, "Parameter9");
  // Index 16 is the fifteenth parameter, so its name character is '0' + 14, which is '>', and its
  // value is 100 + 14 = 114.
  EXPECT_EQ(full.Properties()[16].Name, "Parameter>");
  EXPECT_EQ(full.GetProperty("Parameter>").to_int64(), 114);
}

TEST(SeTranslatorTest, StackOverflowIsCaughtResetAndCaughtAgain) {
  TSeTranslatorScope translator;
  // The second round shows that an overflow is still detected after the first one was caught and
  // the guard was reset.
  for (int round = 0; round < 2; ++round) {
    try {
      OverflowTheStack();
      ADD_FAILURE() << "no overflow";
    } catch (const EStackOverflowException& e) {
      EXPECT_EQ(e.GetProperty("Text").to_string(), "Stack Overflow") << round;
      EXPECT_EQ(static_cast<std::uint32_t>(e.GetProperty("Code").as_int()), 0xC00000FDu) << round;
      EXPECT_TRUE(e.HasProperty("Address")) << round;
    }
    EXPECT_TRUE(ResetStackOverflow()) << round;
  }
}

TEST(SeTranslatorTest, StackOverflowOnAnotherThread) {
  bool caught = false;
  // Runs on a thread whose stack and alternate stack were never prepared before, so PrepareThread
  // and the builder thread run from scratch. The join makes the write to caught visible to the
  // check.
  std::thread worker([&] {
    InstallSeTranslator();
    try {
      OverflowTheStack();
    } catch (const EStackOverflowException&) {
      caught = ResetStackOverflow();
    }
  });
  worker.join();
  EXPECT_TRUE(caught);
}

TEST(SeTranslatorTest, ScopesPutThePreviousTranslatorBack) {
  // A lambda without captures converts to SeTranslatorFunction. Throwing std::string tells its
  // faults apart from the library's.
  const auto own = [](std::uint32_t, sb::ExceptionPointers*) { throw std::string("own"); };
  // No translator is set on this thread yet, since earlier tests used scopes that restored null.
  EXPECT_EQ(sb::error::SetThreadSeTranslator(own), nullptr);
  {
    TSeTranslatorScope scope;
    EXPECT_THROW(WriteTo(reinterpret_cast<int*>(0x10)), EStructuredException);
  }
  EXPECT_THROW(WriteTo(reinterpret_cast<int*>(0x10)), std::string);
  // Leaves the thread without a translator, so later tests start from the same state.
  EXPECT_EQ(sb::error::SetThreadSeTranslator(nullptr), static_cast<SeTranslatorFunction>(own));
}

TEST(SeTranslatorTest, ThreadsTranslateTheirOwnFaultsAtTheSameTime) {
  std::vector<std::thread> threads;
  std::vector<int> caught(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &caught] {
      TSeTranslatorScope translator;
      for (int i = 0; i < 50; ++i) {
        try {
          if (i % 2 == 0) {
            // Each thread writes to its own address, so a fault reported on the wrong thread fails
            // the Parameter1 check.
            WriteTo(reinterpret_cast<int*>(0x10 + 4 * t));
          } else {
            (void)Divide(t, 0);
          }
        } catch (const EStructuredException& e) {
          const bool expected = i % 2 == 0 ? e.GetProperty("Parameter1").to_int64() == 0x10 + 4 * t
                                           : e.GetProperty("Code").as_int() == static_cast<int>(0xC0000094u);
          if (expected) ++caught[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 50 for every thread means that each of the 50 iterations threw and was described for its own
  // thread.
  EXPECT_EQ(caught, std::vector<int>(4, 50));
}

// Lets a process end by an untranslated fault without the system's crash reporting (which under
// Wine starts a debugger): the last filter, reached only by a fault nothing handled, ends the
// process with the exception code.
#ifdef _WIN32
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* pointers) {
  // The exit status becomes the exception code, which kFaultDeath on Windows compares with
  // 0xC0000005.
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

void QuietCrash() {
#ifdef _WIN32
  SetUnhandledExceptionFilter(&EndWithExceptionCode);
#endif
}

// How a process ends by an untranslated access violation.
#if defined(_WIN32)
const auto kFaultDeath = [](int status) { return static_cast<std::uint32_t>(status) == 0xC0000005u; };
const char* const kFaultDeathOutput = "";
#elif defined(__SANITIZE_ADDRESS__)
// The disposition before the translator's handler is the address sanitizer's own report.
const auto kFaultDeath = testing::ExitedWithCode(1);
// The expected output is matched against what the dying process writes to stderr.
const char* const kFaultDeathOutput = "AddressSanitizer: SEGV";
#else
// The handler restores the default action, the write faults again, and the kernel ends the process
// by SIGSEGV.
const auto kFaultDeath = testing::KilledBySignal(SIGSEGV);
const char* const kFaultDeathOutput = "";
#endif

TEST(SeTranslatorDeathTest, AThreadWithoutTranslatorStillDiesOfItsFault) {
  // The threadsafe style re-runs the test binary for the child process, which suits a child that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QuietCrash();
        TSeTranslatorScope translator;  // this thread translates; the next one does not
        std::thread([] { WriteTo(reinterpret_cast<int*>(0x10)); }).join();
      },
      kFaultDeath, kFaultDeathOutput);
}

#ifndef _WIN32
TEST(SeTranslatorDeathTest, ASignalSentToATranslatingThreadIsNotAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TSeTranslatorScope translator;
        try {
          // A signal sent by raise has si_code <= 0, so the handler passes it on to the default
          // action instead of translating it.
          std::raise(SIGSEGV);
        } catch (...) {
          // Exiting with 0 would mean the signal was turned into an exception, which kFaultDeath
          // rejects.
          std::_Exit(0);
        }
      },
      kFaultDeath, kFaultDeathOutput);
}
#endif

}  // namespace
