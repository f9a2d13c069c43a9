// The diagnostic capture of the exception family, in a program that turns the switches on. The
// recording operations are stand-ins that log what they were asked to do.
#include "error/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/exceptions.h"
#include "platform/current_thread.h"

const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{
    .StackOnException = true,
    .DumpOnException = true,
    .DumpOnStructuredException = true,
    .FirstChanceDiagnostics = true,
    .DumpFlags = 0x1234,
};

namespace {

struct Log {
  std::vector<std::string> calls;
  bool loadSucceeds = true;
  int users = 0;
  const sb::ProcessorContext* context = nullptr;
  int skip = -1;
  const sb::ExceptionPointers* pointers = nullptr;
  std::uint32_t flags = 0;
  std::uint32_t thread = 0;
};
Log g_log;

const sb::error::DiagnosticOperations kRecorder{
    .LoadDebugHelp =
        [] {
          g_log.calls.push_back("load");
          if (g_log.loadSucceeds) ++g_log.users;
          return g_log.loadSucceeds;
        },
    .ReleaseDebugHelp =
        [] {
          g_log.calls.push_back("release");
          --g_log.users;
        },
    .RecordStack =
        [](EGeneric& e, const sb::ProcessorContext* context, int skip) {
          g_log.calls.push_back("stack");
          g_log.context = context;
          g_log.skip = skip;
          e.SetProperty("Stack", "\n-> frame");
          e.SetProperty("ModuleName", "module");
        },
    .WriteCrashDump =
        [](const sb::ExceptionPointers* pointers, std::uint32_t flags, std::uint32_t thread) {
          g_log.calls.push_back("dump");
          g_log.pointers = pointers;
          g_log.flags = flags;
          g_log.thread = thread;
          return std::string("Dumps\\x.dmp");
        },
};

using Calls = std::vector<std::string>;

std::vector<std::string> Names(const EGeneric& e) {
  std::vector<std::string> names;
  for (const auto& p : e.Properties()) names.push_back(p.Name);
  return names;
}

class DiagnosticCaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log = Log();
    sb::error::SetDiagnosticOperations(&kRecorder);
  }
  void TearDown() override {
    sb::error::SetDiagnosticOperations(nullptr);
    sb::error::SetFirstChanceHandlerInstalled(false);
    EXPECT_EQ(g_log.users, 0) << "every load is released";
  }
};

TEST_F(DiagnosticCaptureTest, ProgramSwitchValuesAreSeenByTheLibrary) {
  EXPECT_TRUE(StackOnException);
  EXPECT_TRUE(DumpOnException);
  EXPECT_TRUE(DumpOnStructuredException);
  EXPECT_TRUE(FirstChanceDiagnostics);
  EXPECT_EQ(DumpFlags, 0x1234u);
}

TEST_F(DiagnosticCaptureTest, WithoutFirstChanceHandlerAnExceptionDumpsAndRecordsItsStackWhenBuilt) {
  const EGeneric e(EGeneric::Property("Text", "t"));
  EXPECT_EQ(g_log.calls, (Calls{"dump", "load", "stack", "release"}));
  EXPECT_EQ(g_log.pointers, nullptr);
  EXPECT_EQ(g_log.flags, 0x1234u);
  EXPECT_EQ(g_log.thread, sb::platform::CurrentThreadId());
  EXPECT_EQ(g_log.context, nullptr);
  EXPECT_EQ(g_log.skip, 3);
  EXPECT_EQ(Names(e), (std::vector<std::string>{"Text", "MiniDump", "Stack", "ModuleName"}));
  EXPECT_EQ(e.GetProperty("MiniDump").as_string(), "Dumps\\x.dmp");

  // The copy and the constructor asked not to capture record nothing.
  g_log.calls.clear();
  const EGeneric copy(e);
  const EGeneric quiet(false);
  EXPECT_EQ(g_log.calls, Calls{});
}

TEST_F(DiagnosticCaptureTest, WithFirstChanceHandlerOnlyACaptureWithAThrowContextRecords) {
  sb::error::SetFirstChanceHandlerInstalled(true);
  EGeneric e(EGeneric::Property("Text", "t"));
  EXPECT_EQ(g_log.calls, Calls{}) << "the handler records at the throw";

  alignas(64) unsigned char context[4096] = {};
  const auto* throwContext = reinterpret_cast<const sb::ProcessorContext*>(context);
  e.CaptureDiagnostics(throwContext);
  EXPECT_EQ(g_log.calls, (Calls{"load", "stack", "release"}));
  EXPECT_EQ(g_log.context, throwContext);
  EXPECT_EQ(g_log.skip, 0);
}

TEST_F(DiagnosticCaptureTest, WithoutTheDebugHelpLibraryOnlyTheDumpIsRecorded) {
  g_log.loadSucceeds = false;
  const ESystemException e(5);
  EXPECT_EQ(g_log.calls, (Calls{"dump", "load"}));
  EXPECT_EQ(Names(e), (std::vector<std::string>{"Code", "Text", "MiniDump"}));
}

TEST_F(DiagnosticCaptureTest, WithoutOperationsNothingIsRecorded) {
  sb::error::SetDiagnosticOperations(nullptr);
  const EGeneric e(EGeneric::Property("Text", "t"));
  EXPECT_EQ(Names(e), (std::vector<std::string>{"Text"}));
  EXPECT_STREQ(e.what(), "t");
}

TEST_F(DiagnosticCaptureTest, StructuredCaptureDumpsTheFaultForItsThreadAndWalksFromItsContext) {
  alignas(64) unsigned char context[4096] = {};
  sb::ExceptionPointers pointers{};
  pointers.ContextRecord = reinterpret_cast<sb::ProcessorContext*>(context);
  EGeneric e(false);
  sb::error::CaptureStructuredDiagnostics(e, &pointers, 4242);
  EXPECT_EQ(g_log.calls, (Calls{"load", "dump", "stack", "release"}));
  EXPECT_EQ(g_log.pointers, &pointers);
  EXPECT_EQ(g_log.thread, 4242u);
  EXPECT_EQ(g_log.context, pointers.ContextRecord);
  EXPECT_EQ(g_log.skip, 0);

  // Without a context the walk starts at the calling point.
  g_log.calls.clear();
  pointers.ContextRecord = nullptr;
  sb::error::CaptureStructuredDiagnostics(e, &pointers, 4242);
  EXPECT_EQ(g_log.skip, 3);
}

}  // namespace
