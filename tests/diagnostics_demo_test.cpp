/*
 * Runs the diagnostics demonstration program in each of its modes and checks what it prints and
 * the dumps it writes. Each test gets a fresh current folder from the fixture. Run strips carriage
 * returns so that the expectations can use "\n" on every system. LineValue and Occurrences pick
 * values and counts out of the printed properties. WrittenDump checks the single dump file before
 * CheckDumpNamesFunction reads it with the system's tools.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/diagnostics_demo_test.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes after the whole match, so only non-overlapping occurrences count: "aa" is
  // found twice in "aaaa" but once in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The value after "label: " on its own line, up to the line's end.
std::string LineValue(const std::string& text, const std::string& label) {
  // The leading "\n" means that a label on the text's very first line is not found.
  const auto at = text.find("\n" + label + ": ");
  if (at == std::string::npos) return {};
  // Skips the newline, the label and ": ": in "\nModuleName: x", with its 10-character label, the
  // value starts 13 characters past at.
  const auto start = at + label.size() + 3;
  auto end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  std::string value = text.substr(start, end - start);
  // Handles text that did not pass through Run's cleaning.
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

// Each run in a fresh current folder, where the program makes its "Dumps".
class DiagnosticsDemoTest : public ::testing::Test {
 protected:
  sb::test::ProcessResult Run(const std::string& mode) {
    sb::test::ProcessResult result = sb::test::RunProcess({SB_DEMO_PATH, mode}, "");
    for (std::string* text : {&result.out, &result.err}) {
      std::string clean;
      // Output may end its lines with "\r\n"; dropping every '\r' makes the output of both systems
      // alike.
      for (char c : *text)
        if (c != '\r') clean += c;
      *text = clean;
    }
    return result;
  }

  // The one dump the run wrote: its path as printed, which must name an existing minidump file.
  std::string WrittenDump(const std::string& out, const std::string& kind) {
    const std::string path = LineValue(out, "Dump written");
    // The two printed paths must agree.
    EXPECT_EQ(LineValue(out, "MiniDump"), path);
    // For kind "EGeneric" the path must start with "Dumps/diagnostics-demo_EGeneric_", with a
    // backslash on Windows.
    const std::string prefix = std::string("Dumps") + kSeparator + "diagnostics-demo_" + kind + "_";
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << out;
    // A minidump file starts with the signature "MDMP".
    EXPECT_EQ(sb::test::ReadFileStart(path, 4), "MDMP") << path;
    std::size_t files = 0;
    // Only regular files are counted, and exactly one may exist after a run.
    for (const auto& entry : std::filesystem::directory_iterator("Dumps")) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
    return path;
  }

#ifdef _WIN32
  static constexpr char kSeparator = '\\';
#else
  static constexpr char kSeparator = '/';
#endif

  // Constructed before each test body and destroyed after it, so every run starts without a
  // "Dumps" folder.
  sb::test::TempCurrentDir folder_;
};

TEST_F(DiagnosticsDemoTest, ThrowRecordsTheThrowSiteAndWritesADump) {
  const auto result = Run("throw");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& out = result.out;
  EXPECT_EQ(out.rfind("Text: Thrown from a named function\n", 0), 0u) << out;
  EXPECT_EQ(LineValue(out, "ModuleName"), "diagnostics-demo");
  EXPECT_EQ(LineValue(out, "AddressName").rfind("diagnostics-demo!ThrowFromNamedFunction+", 0), 0u) << out;
  // The stack, last of the properties, ends with the throwing function and its source line.
  const auto stack = out.find("\nStack: \n-> ");
  ASSERT_NE(stack, std::string::npos) << out;
  // The stack is printed last, so the last "\n-> " line is its innermost frame.
  const auto innermost = out.rfind("\n-> ");
  const std::string thrower = "\n-> diagnostics-demo!ThrowFromNamedFunction+";
  EXPECT_EQ(out.compare(innermost, thrower.size(), thrower), 0) << out;
  EXPECT_NE(out.find("[diagnostics_demo_faults.cpp#", innermost), std::string::npos) << out;
  // main must be on the stack below the throw; the search starts where the stack begins.
  EXPECT_NE(out.find("!main+", stack), std::string::npos) << out;
  sb::test::CheckDumpNamesFunction(WrittenDump(out, "EGeneric"), "ThrowFromNamedFunction", "");
}

TEST_F(DiagnosticsDemoTest, AccessViolationBecomesAnExceptionWithTheFaultingFunction) {
  const auto result = Run("access-violation");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& out = result.out;
  // -1073741819 and 0xc0000005 are the same 32-bit code, read as signed and as unsigned.
  EXPECT_EQ(out.rfind("Text: Access Violation (write to 0x0)\nCode: -1073741819 (0xc0000005)\n", 0), 0u) << out;
  const std::string address = LineValue(out, "AddressName");
  EXPECT_EQ(address.rfind("diagnostics-demo!WriteThroughNullPointer+", 0), 0u) << out;
  EXPECT_NE(address.find("[diagnostics_demo_faults.cpp#"), std::string::npos) << out;
  // The faulting address must be the last stack line, followed directly by the dump line.
  EXPECT_NE(out.find("\n-> " + address + "\nDump written: "), std::string::npos) << out;
  sb::test::CheckDumpNamesFunction(WrittenDump(out, "C0000005"), "WriteThroughNullPointer", "SIGSEGV");
}

TEST_F(DiagnosticsDemoTest, StackOverflowIsCaughtWithItsStackAndDump) {
  const auto result = Run("stack-overflow");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& out = result.out;
  EXPECT_EQ(out.rfind("Text: Stack Overflow\n", 0), 0u) << out;
  EXPECT_EQ(LineValue(out, "AddressName").rfind("diagnostics-demo!RecurseForever+", 0), 0u) << out;
  // The innermost 64 frames, all in the recursion.
  EXPECT_EQ(Occurrences(out, "\n-> diagnostics-demo!RecurseForever+"), 64u) << out;
  // lldb must report SIGSEGV for the overflow too, as it does for the access violation.
  sb::test::CheckDumpNamesFunction(WrittenDump(out, "C00000FD"), "RecurseForever", "SIGSEGV");
}

TEST_F(DiagnosticsDemoTest, SnapshotListsEveryThreadWithTheParkedOnes) {
  const auto result = Run("snapshot");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  const std::string& out = result.out;
  EXPECT_EQ(out.rfind("Snapshot taked on ", 0), 0u) << out;
  // Needs at least four lines ending in ": " and 55 dashes, one per listed thread.
  EXPECT_GE(Occurrences(out, ": " + std::string(55, '-') + "\n"), 4u) << out;
  EXPECT_EQ(Occurrences(out, "\n-> diagnostics-demo!ParkThread+"), 3u) << out;
  // A snapshot prints, but it writes no dump.
  EXPECT_FALSE(std::filesystem::exists("Dumps"));
}

TEST_F(DiagnosticsDemoTest, UnknownModeShowsTheUsage) {
  const auto result = Run("nothing");
  // A mode the program does not know gives exit code 2 and the usage on standard error.
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("usage: diagnostics-demo throw|access-violation|stack-overflow|snapshot"),
            std::string::npos);
}

}  // namespace
