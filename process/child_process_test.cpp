/*
 * Tests ChildProcess against a helper program whose first argument names a mode (echo, exit, args,
 * env, folder, hang and more). Each test starts the helper, talks to it through the pipes and
 * checks its output, its exit codes and their words. Other tests check that deadlines end a child
 * that hangs and that failed starts and broken pipes are reported instead of blocking or ending
 * the test process.
 */
#include "process/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace sb::process {
namespace {

using namespace std::chrono_literals;

// SB_TEST_CHILD must be defined when this file is compiled, as a string with the helper's path.
const std::string kChild = SB_TEST_CHILD;

Deadline In(std::chrono::milliseconds time) { return std::chrono::steady_clock::now() + time; }

// Starts the test child in `mode` with `more` arguments; fails the test when it cannot.
void StartChild(ChildProcess& child, std::vector<std::string> argv, const ChildOptions& options = {}) {
  // The helper's path becomes argv[0], so the caller's `argv` holds only the mode and its
  // arguments.
  argv.insert(argv.begin(), kChild);
  std::string error;
  // ASSERT_TRUE returns only from this helper; the calling test goes on with an unstarted child,
  // whose Write then gives false, Read 0 and Wait -1.
  ASSERT_TRUE(child.Start(argv, options, error)) << error;
}

// Every byte value, line ends and the character that ends text input on Windows pass unchanged.
TEST(ChildProcessTest, BytesPassThroughThePipesUnchanged) {
  std::string data;
  // Three rounds of all 256 byte values plus five line-end characters: 773 bytes in all, written
  // fully before any is read back.
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<char>(b));
  }
  data += "\r\n\n\x1a\r";
  ChildProcess child;
  StartChild(child, {"echo"});
  ASSERT_TRUE(child.Write(data.data(), data.size()));
  child.CloseInput();
  std::string back(data.size(), '\0');
  EXPECT_EQ(child.Read(back.data(), back.size()), data.size());
  EXPECT_EQ(back, data);
  char extra;
  EXPECT_EQ(child.Read(&extra, 1), 0u) << "the output ends with the child";
  std::string description;
  EXPECT_EQ(child.Wait(description), 0);
  EXPECT_EQ(description, "exited with code 0");
}

// Far more input than a pipe holds, echoed while it is written: neither side waits for the other.
TEST(ChildProcessTest, CollectWritesAndReadsAtOnce) {
  std::string input;
  // Numbers and commas until at least 4u << 20 = 4194304 bytes.
  for (int i = 0; input.size() < (4u << 20); ++i) input += std::to_string(i) + ",";
  ChildOptions options;
  options.capture_error = true;
  ChildProcess child;
  StartChild(child, {"echo-both", "done"}, options);
  std::string out, err;
  // Collect must write and read at once: a child echoing 4 MiB would otherwise fill its output
  // pipe and stop reading its input.
  EXPECT_TRUE(child.Collect(input, out, &err, In(120s)));
  EXPECT_TRUE(out == input) << out.size() << " bytes of " << input.size();
  EXPECT_EQ(err, "done");
  std::string description;
  // WaitUntil gives an optional; the comparison with 0 also fails when it is empty.
  EXPECT_EQ(child.WaitUntil(In(60s), description), 0);
}

TEST(ChildProcessTest, ExitCodesAndTheirWords) {
  const struct {
    const char* code;
    int exit_code;
    const char* description_end;
  } cases[] = {
      {"0", 0, "exited with code 0"},
      {"7", 7, "exited with code 7"},
      // exit(-3): 253 where exit codes have 8 bits, 4294967293 where they have 32.
      {"-3", 253, " (-3)"},
  };
  for (const auto& c : cases) {
    ChildProcess child;
    StartChild(child, {"exit", c.code});
    std::string description;
    // On Windows the code is the low byte of the 32-bit status, so exit(-3) also gives 253 there;
    // the words differ, so only their end is checked.
    EXPECT_EQ(child.Wait(description), c.exit_code) << c.code;
    EXPECT_TRUE(description.ends_with(c.description_end)) << c.code << ": " << description;
  }
  // 253 is at least 128, the 8-bit sign bit; 127 is below it; 255 is far below the 32-bit sign
  // bit.
  EXPECT_EQ(ExitDescription(253, 8), "exited with code 253 (-3)");
  EXPECT_EQ(ExitDescription(127, 8), "exited with code 127");
  EXPECT_EQ(ExitDescription(4294967293u, 32), "exited with code 4294967293 (-3)");
  EXPECT_EQ(ExitDescription(255, 32), "exited with code 255");
}

// Arguments with spaces, quotes and backslashes arrive as they were given.
TEST(ChildProcessTest, ArgumentsArriveWhole) {
  // The empty argument and the trailing backslash are the cases Quote handles on Windows.
  const std::vector<std::string> args = {"plain", "two words", "", "say \"hi\"", "back\\slash\\", "tab\there",
                                         "\\\"quoted\\\""};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  StartChild(child, argv);
  std::string out;
  // `{}` writes nothing and closes the input at once.
  ASSERT_TRUE(child.Collect({}, out, nullptr, In(60s)));
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(out, expected);
}

TEST(ChildProcessTest, EnvironmentAndFolder) {
  const auto current = CurrentEnvironment();
  ASSERT_FALSE(current.empty());
  // Any existing variable serves for the removal check: here the first by name.
  const std::string present = current.begin()->first;
  const auto changed = ChangedEnvironment({{"SB_CHILD_TEST_SET", "a value"}, {present, ""}});
  EXPECT_NE(std::find(changed.begin(), changed.end(), "SB_CHILD_TEST_SET=a value"), changed.end());
  for (const auto& entry : changed) EXPECT_FALSE(entry.starts_with(present + "=")) << "removed: " << entry;

  // A random suffix gives each run a folder of its own.
  const std::string name = "sb-child-process-test-" + std::to_string(std::random_device{}());
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
  std::filesystem::create_directories(folder);
  ChildOptions options;
  options.environment = {{"SB_CHILD_TEST_SET", "a value"}};
  options.directory = folder.string();
  {
    ChildProcess child;
    StartChild(child, {"env", "SB_CHILD_TEST_SET"}, options);
    std::string out;
    ASSERT_TRUE(child.Collect({}, out, nullptr, In(60s)));
    EXPECT_EQ(out, "a value");
  }
  {
    ChildProcess child;
    StartChild(child, {"folder"}, options);
    std::string out;
    ASSERT_TRUE(child.Collect({}, out, nullptr, In(60s)));
    // Only the end is compared, against the random name.
    EXPECT_TRUE(out.ends_with(name)) << out;
  }
  std::error_code ec;
  // The error_code form makes a failed removal ignored instead of thrown.
  std::filesystem::remove(folder, ec);
}

// A child that does not end by the deadline is ended; the waits say so and do not block.
TEST(ChildProcessTest, DeadlinesEndAChildThatHangs) {
  ChildOptions options;
  // On POSIX, Kill then signals the helper's whole group.
  options.own_group = true;
  {
    ChildProcess child;
    StartChild(child, {"hang"}, options);
    std::string out;
    // Collect times out after 300 ms, calls Kill and returns false.
    EXPECT_FALSE(child.Collect("input", out, nullptr, In(300ms)));
    std::string description;
    // The killed child is reaped here: 128 + 9 = 137 on POSIX (SIGKILL), 1 on Windows from
    // TerminateProcess.
    EXPECT_NE(child.Wait(description), 0) << description;
  }
  {
    ChildProcess child;
    StartChild(child, {"ready-then-hang"}, options);
    char buffer[16];
    const std::size_t n = child.ReadSome(buffer, sizeof buffer, In(60s));
    EXPECT_EQ(std::string(buffer, n), "ready\n");
    // The helper wrote nothing more, so ReadSome gives 0 once 200 ms pass.
    EXPECT_EQ(child.ReadSome(buffer, sizeof buffer, In(200ms)), 0u);
    std::string description;
    // A child still running gives an empty optional instead of blocking.
    EXPECT_FALSE(child.WaitUntil(In(200ms), description).has_value());
    child.Kill();
    EXPECT_NE(child.Wait(description), 0) << description;
  }
}

TEST(ChildProcessTest, FailuresAreReportedNotFatal) {
  {
    ChildProcess child;
    std::string error;
    // The suffixed path is expected to name no file, so Start fails and the object stays
    // unstarted.
    EXPECT_FALSE(child.Start({kChild + "-missing"}, {}, error));
    EXPECT_TRUE(error.starts_with("cannot start " + kChild + "-missing: ")) << error;
    std::string description;
    // Wait on an unstarted object gives -1 instead of blocking.
    EXPECT_EQ(child.Wait(description), -1);
    EXPECT_EQ(description, "no process was started");
  }
  {
    // The child ends without reading: writing more than a pipe holds fails instead of ending us.
    ChildProcess child;
    StartChild(child, {"exit", "0"});
    const std::string data(1u << 20, 'x');
    // 1u << 20 = 1048576 bytes: Write blocks until the helper ends and its end of the pipe closes,
    // then the write fails.
    EXPECT_FALSE(child.Write(data.data(), data.size()));
  }
  {
    // Nobody reads the child's output: its writes fail (on POSIX systems it gets SIGPIPE).
    ChildOptions options;
    options.output_closed = true;
    ChildProcess child;
    StartChild(child, {"write-out"}, options);
    std::string description;
    // The helper's first write to its output fails, so it does not exit with 0.
    EXPECT_NE(child.Wait(description), 0) << description;
  }
}

}  // namespace
}  // namespace sb::process
