/*
 * Checks the file writers on every platform: a line feed reaches the file as CR LF, writers
 * sharing one file append in call order, a file that cannot be opened drops each write without
 * error, and missing folders are made only when asked and only at the first write. Each test works
 * in the fixture's own fresh folder.
 */
#include "log/stream_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "log/stream_writer_test_support.h"

namespace {

namespace fs = std::filesystem;
using sb::log::test::WriterFileTest;

// Each case goes through both writer kinds into separate files. For example, "a\r\nb" becomes
// "a\r\r\nb" because a CR is added before every LF, and an embedded NUL passes through unchanged.
TEST_F(WriterFileTest, LineFeedsReachTheFileAsCarriageReturnLineFeed) {
  struct Case {
    std::string written, expected;
  };
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\r\nb"},  // an existing CR still gets one more
      {"\n\n", "\r\n\r\n"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file_path = Path(("f" + std::to_string(n)).c_str());
    // The n++ comes only here, so the file and the permanent file of one case share an index, as
    // in f0 and p0.
    const std::string permanent_path = Path(("p" + std::to_string(n++)).c_str());
    TFileWriter file(file_path);
    Put(file, c.written);
    {
      // The inner scope destroys the permanent writer, closing its file, before the contents are
      // read below.
      TPermanentFileWriter permanent(permanent_path);
      Put(permanent, c.written);
    }
    EXPECT_EQ(Contents(file_path), c.expected);
    EXPECT_EQ(Contents(permanent_path), c.expected);
  }
}

TEST_F(WriterFileTest, WritersAppendInCallOrderAfterExistingContent) {
  const std::string path = Path("shared.log");
  TFileWriter first(path), second(path);
  // A TFileWriter opens its file only inside Write, so merely constructing one creates nothing.
  EXPECT_FALSE(fs::exists(path)) << "a file writer that never wrote leaves no file";
  Put(first, "1");
  Put(second, "2");
  Put(first, "3");
  {
    TPermanentFileWriter permanent(path);
    Put(permanent, "4");
    // The file writer reopens in append mode on every write, so its "5" lands after the "4"
    // written through the handle that is still open.
    Put(first, "5");  // the kept-open file appends after others' writes too
    Put(permanent, "6");
  }
  EXPECT_EQ(Contents(path), "123456");
}

TEST_F(WriterFileTest, UnopenableFilesDropEveryWriteSilently) {
  const std::string missing_dir = Path("no/such/dir/x.log");
  // A folder cannot be opened for writing as a file, so both writers must fail on it.
  const std::string a_directory = dir_.string();  // cannot be opened as a file, even by root
  for (const std::string& path : {missing_dir, a_directory}) {
    TFileWriter file(path);
    TPermanentFileWriter permanent(path);
    EXPECT_FALSE(permanent.IsOpen());
    EXPECT_NO_THROW(Put(file, "text\n"));
    EXPECT_NO_THROW(Put(permanent, "text\n"));
  }
  // Without folder creation, the missing folders are not made as a side effect.
  EXPECT_FALSE(fs::exists(missing_dir));
  // A wide path with a non-ASCII name inside a missing folder also fails to open.
  TPermanentFileWriter wide(dir_.wstring() + L"/nonexistent-dir/\x0436.log");
  EXPECT_FALSE(wide.IsOpen());
  EXPECT_NO_THROW(Put(wide, "x"));
}

TEST_F(WriterFileTest, FolderMakingWriterMakesItsMissingFoldersOnTheFirstWrite) {
  const fs::path file = dir_ / "a" / "b" / "x.log";
  TFileWriter writer(file, true);
  EXPECT_FALSE(fs::exists(dir_ / "a")) << "nothing is made before the first write";
  Put(writer, "t\n");
  Put(writer, "u");
  EXPECT_EQ(Contents(file.string()), "t\r\nu");

  TFileWriter nowhere(fs::path(), true);  // an empty path names no file
  EXPECT_NO_THROW(Put(nowhere, "x"));
  // The only entry in the test folder is "a", made by the first writer; the writer with the empty
  // path made nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
