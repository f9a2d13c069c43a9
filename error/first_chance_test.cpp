// The first-chance handler in a program with the runtime's start-up and the diagnostic switches
// on. The recording operations are stand-ins that log what they were asked to do.
#include "error/first_chance.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "error/diagnostics.h"
#include "error/exception_pointers_def.h"
#include "error/exceptions.h"
#include "error/first_chance_test_throws.h"

// All three switches on, so every thrown object reaches RecordThrow with both the stack and the
// dump requested.
const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{
    .StackOnException = true,
    .DumpOnException = true,
    .FirstChanceDiagnostics = true,
};

namespace {

// Shared by the recorder lambdas, which cannot capture; SetUp resets it before each test.
struct Log {
  std::vector<std::string> calls;
  std::uintptr_t stackFrom = 0;  // the instruction pointer of the context the stack was taken from
  // -1 until RecordStack is called, so a test can tell "never called" from a skip of 0.
  int skip = -1;
  std::vector<std::string> dumpKinds;
  bool throwInDump = false;
  bool throwInStack = false;
};
Log g_log;

std::uintptr_t InstructionPointer(const sb::ProcessorContext& context) {
#if defined(_WIN64)
  return context.Rip;
#elif defined(_WIN32)
  return context.Eip;
#elif defined(__x86_64__)
  // On Linux, ProcessorContext is read as a ucontext_t, so the instruction pointer is a general
  // register of its machine context.
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
#else
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_EIP]);
#endif
}

const sb::error::DiagnosticOperations kRecorder{
    .LoadDebugHelp = [] { return g_log.calls.push_back("load"), true; },
    .ReleaseDebugHelp = [] { g_log.calls.push_back("release"); },
    .RecordStack =
        [](EGeneric& e, const sb::ProcessorContext* context, int skip) {
          g_log.calls.push_back("stack");
          g_log.skip = skip;
          g_log.stackFrom = context != nullptr ? InstructionPointer(*context) : 0;
          if (g_log.throwInStack) throw std::runtime_error("stack walk failed");
          // Setting Stack is what makes a later throw of the same object keep its stack, as
          // AStackAlreadyRecordedIsKept relies on.
          e.SetProperty("Stack", "\n-> throw site");
        },
    .WriteCrashDump =
        [](const sb::ExceptionPointers* pointers, std::uint32_t, std::uint32_t) {
          g_log.calls.push_back("dump");
          g_log.dumpKinds.push_back(GetThrownTypeName(pointers));
          if (g_log.throwInDump) {
            // A throw inside the dump writer is not shown to the handler again.
            try {
              // Caught inside the writer: the handler's slot is still set, so this throw returns
              // at once and is not dumped.
              throw std::logic_error("inside the dump writer");
            } catch (const std::logic_error&) {
            }
          }
          // A non-empty path, so the handler adds MiniDump to an EGeneric.
          return std::string("Dumps\\x.dmp");
        },
};

using Calls = std::vector<std::string>;

class FirstChanceTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log = Log();
    sb::error::SetDiagnosticOperations(&kRecorder);
  }
  void TearDown() override {
    sb::error::SetDiagnosticOperations(nullptr);
    // Every handler run must clear the re-entrancy slot, including runs whose recording threw.
    EXPECT_EQ(sb::error::FirstChanceReentrancySlot().Get(), nullptr);
  }
};

std::vector<std::string> Names(const EGeneric& e) {
  std::vector<std::string> names;
  for (const auto& p : e.Properties()) names.push_back(p.Name);
  return names;
}

TEST_F(FirstChanceTest, IsInstalledByTheStartUp) {
  EXPECT_TRUE(sb::error::VectoredHandler().Installed());
  EXPECT_TRUE(sb::error::IsFirstChanceHandlerInstalled());
}

TEST_F(FirstChanceTest, AThrownEGenericGetsItsStackFromTheThrowSiteAndItsDump) {
  try {
    sb::test::ThrowGeneric();
    FAIL() << "no throw";
  } catch (const EGeneric& e) {
    // Built while the handler is installed: nothing at construction, all at the throw.
    EXPECT_EQ(g_log.calls, (Calls{"load", "load", "stack", "release", "dump", "release"}));
    EXPECT_EQ(g_log.skip, 0);
    const auto thrower = reinterpret_cast<std::uintptr_t>(&sb::test::ThrowGeneric);
    EXPECT_GE(g_log.stackFrom, thrower);
    // The context handed to RecordStack must lie inside ThrowGeneric, that is, at the throw site
    // rather than inside the run-time.
    EXPECT_LT(g_log.stackFrom, thrower + 2048) << "the context is the throw site's (sanitizer builds make it longer)";
    EXPECT_EQ(g_log.dumpKinds, (std::vector<std::string>{"EGeneric"}));
    // MiniDump is placed before Stack because the handler moves Stack to the end after adding the
    // dump path.
    EXPECT_EQ(Names(e), (std::vector<std::string>{"Text", "MiniDump", "Stack"}));
  }
}

TEST_F(FirstChanceTest, StandardExceptionsAreDumpedUnderTheirTypeName) {
  EXPECT_THROW(sb::test::ThrowBadAlloc(), std::bad_alloc);
  // Thrown inside the C++ run-time's library.
  EXPECT_THROW((void)std::vector<int>().at(1), std::out_of_range);
  EXPECT_EQ(g_log.dumpKinds, (std::vector<std::string>{"bad_alloc", "out_of_range"}));
  // Neither exception derives from EGeneric, so nothing is loaded and no stack is recorded.
  EXPECT_EQ(g_log.calls, (Calls{"dump", "dump"})) << "no stack without an EGeneric";

  // A rethrow is the same throw going on: it is not shown again.
  g_log = Log();
  try {
    try {
      sb::test::ThrowBadAlloc();
    } catch (const std::bad_alloc&) {
      throw;
    }
  } catch (const std::bad_alloc&) {
  }
  // Only the first throw is dumped; the rethrow does not reach the handler.
  EXPECT_EQ(g_log.dumpKinds, (std::vector<std::string>{"bad_alloc"}));
}

TEST_F(FirstChanceTest, StructuredExceptionsAndInterruptsAreLeftAlone) {
  EXPECT_THROW(throw EStructuredException(), EStructuredException);
  EXPECT_THROW(throw EStackOverflowException(), EStackOverflowException);
  EXPECT_THROW(throw EThreadInterrupt(false), EThreadInterrupt);
  // Not even the dump is written: RecordThrow returns before loading anything.
  EXPECT_EQ(g_log.calls, Calls{});
}

TEST_F(FirstChanceTest, AStackAlreadyRecordedIsKept) {
  try {
    EGeneric e(EGeneric::Property("Text", "t"), EGeneric::Property("Stack", "\n-> earlier"));
    throw e;
  } catch (const EGeneric& e) {
    EXPECT_EQ(e.GetProperty("Stack").to_string(), "\n-> earlier");
    // Only the dump is written: the existing Stack property stops the load and the capture.
    EXPECT_EQ(g_log.calls, (Calls{"dump"}));
    EXPECT_EQ(Names(e), (std::vector<std::string>{"Text", "MiniDump", "Stack"}));
  }
}

TEST_F(FirstChanceTest, ThrowsWhileTheHandlerRunsAreNotShownToItAndItsFailuresAreSwallowed) {
  g_log.throwInDump = true;
  EXPECT_THROW(sb::test::ThrowBadAlloc(), std::bad_alloc);
  // The logic_error thrown inside the dump writer arrives while the slot is set, so it is neither
  // recorded nor dumped.
  EXPECT_EQ(g_log.dumpKinds, (std::vector<std::string>{"bad_alloc"})) << "the inner throw was not dumped";

  g_log = Log();
  g_log.throwInStack = true;
  try {
    sb::test::ThrowGeneric();
  } catch (const EGeneric& e) {
    // The runtime_error from RecordStack escapes RecordThrow and is swallowed by the handler's
    // catch, so the bad_alloc's replacement never happens and the EGeneric propagates as thrown.
    EXPECT_EQ(e.GetProperty("Text").to_string(), "thrown") << "the throw goes on unchanged";
  }
  // No "dump": the failure in the stack walk ends RecordThrow before the dump step, but both
  // releases still run as the stack unwinds.
  EXPECT_EQ(g_log.calls, (Calls{"load", "load", "stack", "release", "release"}));
}

TEST_F(FirstChanceTest, ThrownObjectInspection) {
  struct Seen {
    std::string name;
    bool generic = false;
    bool isEGeneric = false;
    bool isStdException = false;
    bool isStructured = false;
    std::string text;
  };
  // Static so that the capture-less WriteCrashDump lambda can fill it in during the handler.
  static Seen seen;
  // Only WriteCrashDump is given, which is enough to run the inspection functions on live
  // exception pointers during a real throw.
  static const sb::error::DiagnosticOperations inspector{
      .WriteCrashDump =
          [](const sb::ExceptionPointers* pointers, std::uint32_t, std::uint32_t) {
            seen.name = GetThrownTypeName(pointers);
            const EGeneric* generic = GetThrownEGeneric(pointers);
            seen.generic = generic != nullptr;
            seen.text = generic != nullptr ? generic->GetProperty("Text").to_string() : "";
            seen.isEGeneric = IsThrownType(pointers, typeid(EGeneric));
            seen.isStdException = IsThrownType(pointers, typeid(std::exception));
            seen.isStructured = IsThrownType(pointers, typeid(EStructuredException));
            return std::string();
          },
  };
  sb::error::SetDiagnosticOperations(&inspector);
  const auto inspect = [](void (*thrower)()) {
    seen = Seen();
    try {
      thrower();
    } catch (...) {
    }
    return seen;
  };

  Seen s = inspect(&sb::test::ThrowSystemException);
  EXPECT_EQ(s.name, "ESystemException");
  // ESystemException reaches EGeneric and std::exception as plain bases, but not
  // EStructuredException.
  EXPECT_TRUE(s.generic && s.isEGeneric && s.isStdException && !s.isStructured);

  // Reached through a virtual base: found as EGeneric, but not a plain base.
  s = inspect(&sb::test::ThrowVirtuallyDerived);
  EXPECT_EQ(s.name, "sb::test::VirtuallyDerived");
  EXPECT_TRUE(s.generic);
  EXPECT_EQ(s.text, "virtual");
  // The virtual base makes HasPlainBase answer false, while the run-time's catch matching still
  // finds the EGeneric part.
  EXPECT_FALSE(s.isEGeneric);

  s = inspect(&sb::test::ThrowTemplate);
  EXPECT_EQ(s.name, "sb::test::Holder<std::vector<int, std::allocator<int> > >");
  // An unrelated class template: the name is demangled in full, and no base test matches.
  EXPECT_FALSE(s.generic || s.isEGeneric || s.isStdException);

  s = inspect(&sb::test::ThrowInt);
  EXPECT_EQ(s.name, "int");

  // Anything that is not a thrown object answers nothing.
  sb::ExceptionRecord record{};
  // A code that is neither thrown-object code, so every lookup fails and every function answers
  // empty, null or false.
  record.ExceptionCode = 0xC0000005u;
  record.NumberParameters = 2;
  sb::ExceptionPointers pointers{};
  pointers.ExceptionRecord = &record;
  EXPECT_EQ(GetThrownTypeName(&pointers), "");
  EXPECT_EQ(GetThrownEGeneric(&pointers), nullptr);
  EXPECT_FALSE(IsThrownType(&pointers, typeid(int)));
}

TEST_F(FirstChanceTest, AThrowOfUnknownTypeIsNotDumpedAndOtherExceptionsAreNotTouched) {
  // A thrown-object code whose object cannot be read: its kind is "C++", which is excluded.
  sb::ExceptionRecord record{};
  // No parameters, so FindThrownObject fails: there is no EGeneric and the kind is "C++", which
  // the test expects to be excluded from dumping.
  record.ExceptionCode = sb::kExceptionThrownObject;
  sb::ExceptionPointers pointers{};
  pointers.ExceptionRecord = &record;
  EXPECT_EQ(FirstChanceHandler(&pointers), kExceptionContinueSearch);
  // Faults and debugger notifications pass untouched.
  record.ExceptionCode = sb::kExceptionAccessViolation;
  EXPECT_EQ(FirstChanceHandler(&pointers), kExceptionContinueSearch);
  // A code inside the range that FirstChanceHandler skips before touching the slot.
  record.ExceptionCode = 0x40010006u;
  EXPECT_EQ(FirstChanceHandler(&pointers), kExceptionContinueSearch);
  EXPECT_EQ(g_log.calls, Calls{});
}

}  // namespace
