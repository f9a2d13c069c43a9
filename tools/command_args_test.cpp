// The command lines of the browser commands and doctor, parsed alike on every system.
#include "tools/command_args.h"

#include <gtest/gtest.h>

#include <sstream>

namespace sb::tools {
namespace {

using browser::BrowserKind;

// Install and removal defaults differ (kAllBrowsers versus kKnownBrowsers), and "all" after a
// single browser restores the removal default. --host and --extension-id are refused when
// removing.
TEST(BrowserOptions, ParsedAlikeForInstallAndUninstall) {
  const struct {
    std::vector<std::string> args;
    bool install;
    bool ok;
    std::vector<BrowserKind> browsers;
    const char* says;  // on the error stream
  } cases[] = {
      {{}, true, true, {std::begin(browser::kAllBrowsers), std::end(browser::kAllBrowsers)}, ""},
      {{}, false, true, {std::begin(browser::kKnownBrowsers), std::end(browser::kKnownBrowsers)}, ""},
      {{"--browser", "edge"}, true, true, {BrowserKind::kEdge}, ""},
      {{"--browser", "edge", "--browser", "all"}, false, true,
       {std::begin(browser::kKnownBrowsers), std::end(browser::kKnownBrowsers)}, ""},
      {{"--browser", "safari"}, true, false, {}, "unknown browser \"safari\" (chromium, chrome, edge, firefox or all)"},
      {{"--browser"}, true, false, {}, "unexpected argument \"--browser\""},
      {{"--host", "/h"}, false, false, {}, "unexpected argument \"--host\""},
      {{"--extension-id", "x"}, false, false, {}, "unexpected argument \"--extension-id\""},
      {{"extra"}, true, false, {}, "usage:\n  install-browser"},
  };
  // Each case runs on fresh options and a fresh error stream. On success the browser list must
  // match and nothing may be written. On failure the expected text only has to appear somewhere in
  // the error output.
  for (const auto& c : cases) {
    BrowserOptions options;
    std::ostringstream err;
    EXPECT_EQ(ParseBrowserOptions(c.args, c.install, options, err), c.ok) << err.str();
    if (c.ok) {
      EXPECT_EQ(options.browsers, c.browsers);
      EXPECT_EQ(err.str(), "");
    } else {
      // This is a substring check, so the last case only has to reach the start of the usage text
      // that follows the error line.
      EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
  }
  // A separate run with every install value set checks that each flag lands in its own field.
  BrowserOptions options;
  std::ostringstream err;
  ASSERT_TRUE(ParseBrowserOptions({"--system", "--host", "/h", "--extension-id", "id", "--dir", "d"}, true, options,
                                  err));
  EXPECT_TRUE(options.system);
  EXPECT_EQ(options.host, "/h");
  EXPECT_EQ(options.extension_id, "id");
  EXPECT_EQ(options.dir, "d");
}

TEST(DoctorArgs, OnlyAnExtensionId) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    const char* extension_id;
  } cases[] = {
      {{}, true, browser::kExtensionId},
      {{"--extension-id", "abc"}, true, "abc"},
      {{"--extension-id"}, false, ""},
      {{"--verbose"}, false, ""},
      {{"--extension-id", "abc", "more"}, false, ""},
  };
  // Only an empty list or exactly "--extension-id ID" is accepted. A missing ID, another flag or a
  // trailing extra argument all give the single usage line checked below.
  for (const auto& c : cases) {
    std::string extension_id;
    std::ostringstream err;
    EXPECT_EQ(ParseDoctorArgs(c.args, extension_id, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(extension_id, c.extension_id);
    } else {
      EXPECT_EQ(err.str(), "signbridge: usage: signbridge doctor [--extension-id ID]\n");
    }
  }
}

}  // namespace
}  // namespace sb::tools
