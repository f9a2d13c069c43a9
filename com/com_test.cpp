/*
 * Tests the COM layer that com/com.h exposes: the BSTR memory layout, _bstr_t conversions and
 * sharing, per-thread error information, _com_error message texts, apartment rules and GUID text.
 * RegistryTest points XDG_CONFIG_HOME at a temporary folder, writes component entries into its
 * signbridge/components folder and checks what ProgID lookup and object creation return. Broken
 * entries must be skipped with a reason while the others still work, and components whose files
 * others could replace must be refused with a warning on standard error.
 */
#include "com/com.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "com/bstr_util.h"
#include "com/posix/component_registry.h"
#include "testing/temp_dir.h"

namespace {

TEST(Bstr, LayoutIsByteCountThenUtf16ThenZero) {
  const char16_t text[] = u"Аб\0c";
  BSTR b = SysAllocStringLen(text, 4);
  ASSERT_NE(b, nullptr);
  std::uint32_t prefix = 0;
  // The 32-bit prefix just before the pointer holds the length in bytes, not units: 4 UTF-16 units
  // give 8.
  std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 8u);
  EXPECT_EQ(SysStringLen(b), 4u);
  EXPECT_EQ(SysStringByteLen(b), 8u);
  EXPECT_EQ(b[0], u'А');
  // b[2] is the zero unit inside the text, which the count keeps.
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[4], 0);  // terminator after the counted characters
  SysFreeString(b);

  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // An odd byte count: SysStringLen rounds 3 bytes down to 1 whole unit while SysStringByteLen
  // keeps 3.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);
}

TEST(BstrT, NarrowTextIsAnsiUpToFirstZeroByte) {
  // UTF-8 bytes of "а" are two characters in the ANSI code page.
  const _bstr_t cyrillic("\xD0\xB0");
  ASSERT_EQ(cyrillic.length(), 2u);
  // Each byte becomes one unit, 0xD0 giving U+0420 and 0xB0 giving U+00B0, so the two UTF-8 bytes
  // of one letter are two characters here.
  EXPECT_EQ(sb::com::WideFromBstr(cyrillic), (std::wstring{wchar_t{0x0420}, wchar_t{0x00B0}}));
  EXPECT_STREQ(static_cast<const char*>(cyrillic), "\xD0\xB0");

  const char with_zero[] = "ab\0cd";
  // The narrow constructor stops at the first zero byte: "ab\0cd" gives length 2.
  EXPECT_EQ(_bstr_t(with_zero).length(), 2u);

  // Back to narrow: up to the first zero character.
  const _bstr_t wide = sb::com::MakeBstr(std::wstring{L'x', L'\0', L'y'});
  EXPECT_EQ(wide.length(), 3u);
  EXPECT_STREQ(static_cast<const char*>(wide), "x");

  const _bstr_t empty;
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_TRUE(!empty);
  // An empty _bstr_t has no string at all: its narrow form is null, yet it compares equal to one
  // built from "".
  EXPECT_EQ(static_cast<const char*>(empty), nullptr);
  EXPECT_EQ(empty, _bstr_t(""));
}

TEST(BstrT, CopiesShareOneBlockAndCompareByUnits) {
  _bstr_t a(L"abc");
  _bstr_t b = a;
  // Copying shares the buffer, so both give the same pointer; the append below gives b its own
  // text and leaves a unchanged.
  EXPECT_EQ(static_cast<const OLECHAR*>(a), static_cast<const OLECHAR*>(b));
  b += _bstr_t(L"d");
  EXPECT_EQ(sb::com::WideFromBstr(a), L"abc");
  EXPECT_EQ(sb::com::WideFromBstr(b), L"abcd");
  EXPECT_LT(a, b);
  // Comparison goes unit by unit, not by length: "b" is greater than "abc" because 'b' is greater
  // than 'a'.
  EXPECT_GT(_bstr_t(L"b"), _bstr_t(L"abc"));
  EXPECT_EQ(_bstr_t(L"Подпись"), sb::com::MakeBstr(L"Подпись"));
  // Detach hands the BSTR over to the caller, who then frees it.
  BSTR detached = _bstr_t(L"zz").Detach();
  EXPECT_EQ(SysStringLen(detached), 2u);
  SysFreeString(detached);
}

TEST(ErrorInfo, IsPerThreadAndTakenOnce) {
  ICreateErrorInfo* create = nullptr;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(u"ключ не найден"));
  IErrorInfo* info = nullptr;
  ASSERT_EQ(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info)), S_OK);
  create->Release();
  ASSERT_EQ(SetErrorInfo(0, info), S_OK);
  // SetErrorInfo holds its own reference, so this one can be released at once.
  info->Release();

  HRESULT other_thread = S_OK;
  std::thread([&] {
    IErrorInfo* none = nullptr;
    other_thread = GetErrorInfo(0, &none);
  }).join();
  // Error information set on this thread is not seen on another, where GetErrorInfo finds none.
  EXPECT_EQ(other_thread, S_FALSE);

  IErrorInfo* taken = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &taken), S_OK);
  // The _com_error is built from the reference GetErrorInfo returned and reads its description
  // from it.
  const _com_error error(E_FAIL, taken);
  EXPECT_EQ(sb::com::WideFromBstr(error.Description()), L"ключ не найден");
  IErrorInfo* again = nullptr;
  // Getting the information clears it from the thread, so a second call gives S_FALSE and a null
  // pointer.
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
  EXPECT_EQ(again, nullptr);
}

TEST(ComError, MessageText) {
  struct Case {
    HRESULT hr;
    std::wstring text;
  };
  // 0x80040201 gives "IDispatch error #1" while 0x80040200 itself falls back, like 0x8123ABCD, to
  // "Unknown error" and eight upper-case hex digits.
  const Case cases[] = {
      {E_FAIL, L"Unspecified error"},
      {E_INVALIDARG, L"The parameter is incorrect."},
      {MakeHresult(0x80040201u), L"IDispatch error #1"},
      {MakeHresult(0x80040200u), L"Unknown error 0x80040200"},
      {MakeHresult(0x8123ABCDu), L"Unknown error 0x8123ABCD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(_com_error(c.hr).ErrorMessage()), c.text);
  }
  // Without error information the description is empty.
  EXPECT_EQ(_com_error(E_FAIL).Description().length(), 0u);
}

TEST(Apartments, ChangeOfModeIsRefused) {
  // Runs on a thread of its own, so the test's thread keeps no apartment.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // A second call in the same mode succeeds with S_FALSE and one in the other mode is refused;
    // each successful call, S_FALSE included, needs its own CoUninitialize, and only after the
    // second can the thread choose the other mode.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries are read from signbridge/components under XDG_CONFIG_HOME, here this test's
    // temporary folder; the test thread joins the multithreaded apartment, which TearDown leaves.
    std::filesystem::create_directories(root_ / "signbridge" / "components");
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    CoUninitialize();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root_ / "signbridge" / "components" / name) << text;
  }
  // Resolves the ProgID to a class identifier, then creates and at once releases the object,
  // returning the first failing HRESULT or S_OK.
  static HRESULT Create(const char16_t* prog_id) {
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(prog_id, &clsid);
    if (FAILED(hr)) return hr;
    IUnknown* unknown = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&unknown));
    if (unknown != nullptr) unknown->Release();
    return hr;
  }
  // A folder of this test's own: tests run in parallel processes.
  sb::test::TempDir temp_{"sb-com-test"};
  // Initialised from temp_, which is declared above it and so is constructed first; swapping the
  // two members would read a TempDir not yet built.
  std::filesystem::path root_ = temp_.folder();
};

TEST_F(RegistryTest, LookupFailuresGiveThePlatformsResults) {
  const std::string clsid = "{11111111-2222-3333-4444-555555555555}";
  Write("Bad.Json.json", "{ not json");
  Write("No.Clsid.json", R"({"progId":"No.Clsid","library":"/x.so"})");
  // A relative library path makes the entry unreadable, as do a missing clsid, bad JSON or a
  // progId that differs from the file's name.
  Write("Relative.Lib.json", R"({"progId":"Relative.Lib","clsid":")" + clsid + R"(","library":"x.so"})");
  Write("Missing.Lib.json",
        R"({"progId":"Missing.Lib","clsid":"{21111111-2222-3333-4444-555555555555}","library":"/nonexistent/x.so"})");
  Write("No.Entry.json", R"({"progId":"No.Entry","clsid":"{31111111-2222-3333-4444-555555555555}","library":")" +
                             std::string(SB_OLE_LIBRARY) + R"("})");
  Write("Wrong.Name.json",
        R"({"progId":"Other.Name","clsid":"{41111111-2222-3333-4444-555555555555}","library":"/x.so"})");

  EXPECT_EQ(Create(u"Not.Registered"), CO_E_CLASSSTRING);
  // A path-like string gets the same result as an unregistered ProgID.
  EXPECT_EQ(Create(u"../../etc/passwd"), CO_E_CLASSSTRING);
  EXPECT_EQ(Create(u"Bad.Json"), REGDB_E_READREGDB);
  EXPECT_EQ(Create(u"No.Clsid"), REGDB_E_READREGDB);
  EXPECT_EQ(Create(u"Relative.Lib"), REGDB_E_READREGDB);
  EXPECT_EQ(Create(u"Wrong.Name"), REGDB_E_READREGDB);
  // A library that is absent fails at loading, while one that loads but has no DllGetClassObject
  // gives CO_E_ERRORINDLL.
  EXPECT_EQ(Create(u"Missing.Lib"), HRESULT_FROM_WIN32(126));
  EXPECT_EQ(Create(u"No.Entry"), CO_E_ERRORINDLL);

  CLSID unknown{};
  ASSERT_EQ(CLSIDFromString(u"{99999999-2222-3333-4444-555555555555}", &unknown), S_OK);
  IUnknown* object = nullptr;
  // With an apartment an unknown class identifier is reported as not registered;
  // ObjectCreationNeedsAnApartment shows the result without one.
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CLSIDFromString(u"{not-a-guid}", &unknown), CO_E_CLASSSTRING);
}

// Entries that are not small regular files, or JSON nested past any sense, are skipped with a
// reason naming them, quickly and without growing; the entries beside them still work.
TEST_F(RegistryTest, BrokenEntriesAreSkippedAndNeverStopTheOthers) {
  const auto dir = root_ / "signbridge" / "components";
  const std::string library = SB_OLE_LIBRARY;  // loads, but has no DllGetClassObject
  Write("Good.Entry.json", R"({"progId":"Good.Entry","clsid":"{51111111-2222-3333-4444-555555555555}","library":")" +
                               library + R"("})");
  ASSERT_EQ(mkfifo((dir / "Fifo.Entry.json").c_str(), 0600), 0);
  // A link to /dev/zero must be skipped as not a regular file.
  std::filesystem::create_symlink("/dev/zero", dir / "Zero.Entry.json");
  std::filesystem::create_directory(dir / "Folder.Entry.json");
  // One hundred thousand nested arrays, for which the expected reason is that the entry is not
  // valid JSON.
  Write("Deep.Entry.json", R"({"progId":"Deep.Entry","clsid":"{61111111-2222-3333-4444-555555555555}","library":"/x.so",
                              "settings":{"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}}");
  // The padding alone is kMaxEntryBytes, so the file exceeds the limit by the rest of its text.
  Write("Large.Entry.json", R"({"progId":"Large.Entry","clsid":"{71111111-2222-3333-4444-555555555555}",
                              "library":"/x.so","settings":{"pad":")" + std::string(sb::com::kMaxEntryBytes, 'x') + "\"}}");
  // A link to a regular file is an entry like any other.
  Write("target.txt", R"({"progId":"Linked.Entry","clsid":"{81111111-2222-3333-4444-555555555555}","library":"/x.so"})");
  std::filesystem::create_symlink(dir / "target.txt", dir / "Linked.Entry.json");

  std::vector<std::string> skipped;
  const auto entries = sb::com::ListComponents(&skipped);
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.prog_id);
  // target.txt is neither listed nor skipped, while its .json link is listed under the progId the
  // target holds; the list comes in file-name order.
  EXPECT_EQ(listed, (std::vector<std::string>{"Good.Entry", "Linked.Entry"}));
  const struct {
    const char* file;
    const char* reason;
  } expected[] = {
      {"Deep.Entry.json", "is not valid JSON"},   {"Fifo.Entry.json", "is not a regular file"},
      {"Folder.Entry.json", "is not a regular file"}, {"Large.Entry.json", "is larger than 1024 KiB"},
      {"Zero.Entry.json", "is not a regular file"},
  };
  // Reasons come in file-name order, one per broken entry, each beginning with the entry's full
  // path and containing its reason.
  ASSERT_EQ(skipped.size(), std::size(expected));
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    SCOPED_TRACE(skipped[i]);
    EXPECT_EQ(skipped[i].rfind((dir / expected[i].file).string(), 0), 0u);
    EXPECT_NE(skipped[i].find(expected[i].reason), std::string::npos);
  }

  for (const char16_t* broken : {u"Fifo.Entry", u"Zero.Entry", u"Folder.Entry", u"Deep.Entry", u"Large.Entry"}) {
    // A skipped entry leaves its ProgID unknown to lookup, with the same read error as bad JSON.
    EXPECT_EQ(Create(broken), REGDB_E_READREGDB);
  }
  // Found by class identifier past the broken entries: the library loads and lacks the entry point.
  EXPECT_EQ(Create(u"Good.Entry"), CO_E_ERRORINDLL);
}

// A component that another user could replace is not loaded: the entry, its folder, the library
// and the library's folder must belong to this user or root and be writable by nobody else. The
// library here is no library at all, so a path that passes the check fails to load instead.
TEST_F(RegistryTest, ComponentsOthersCanReplaceAreNotLoaded) {
  namespace fs = std::filesystem;
  const fs::path components = root_ / "signbridge" / "components";
  const fs::path lib_dir = root_ / "lib";
  const fs::path library = lib_dir / "libcomponent.so";
  const fs::path shared = root_ / "shared";
  const fs::path entry = components / "Checked.Entry.json";
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> plant;  // spoils one path; empty: everything as it should be
    fs::path named;               // the path the warning names
    const char* says;
  };
  // Mode 0646 adds write for others, 0664 for group and 0777 for both; the warning names the path
  // and who can write it. The root case spoils nothing unless the test runs as root, and then says
  // is null and it is checked like the first case.
  const Case cases[] = {
      {"everything the user's, writable by the user only", {}, {}, nullptr},
      {"library writable by others", [&] { chmod(library.c_str(), 0646); }, library, "is writable by others (chmod go-w "},
      {"library writable by group", [&] { chmod(library.c_str(), 0664); }, library, "is writable by group (chmod go-w "},
      {"library folder writable by all", [&] { chmod(lib_dir.c_str(), 0777); }, lib_dir,
       "is writable by group and others (chmod go-w "},
      {"entry writable by others", [&] { chmod(entry.c_str(), 0646); }, entry, "is writable by others"},
      {"entry folder writable by group", [&] { chmod(components.c_str(), 0775); }, components, "is writable by group"},
      {"library a link into a shared folder",
       [&] {
         // A sticky folder writable by all still counts as writable by group and others, and the
         // check follows the link, so the warning names the shared folder rather than the link.
         fs::create_directory(shared);
         chmod(shared.c_str(), 01777);
         fs::rename(library, shared / "libcomponent.so");
         fs::create_symlink(shared / "libcomponent.so", library);
       },
       shared, "is writable by group and others ("},
      {"library of another user (as root only)",
       [&] { root ? (void)chown(library.c_str(), 65534, 65534) : (void)0; }, library,
       root ? ", neither to you (root) nor to root (chown root " : nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from scratch, with folders at 0755 and library and entry at 0644 owned by
    // the running user, before plant spoils one thing.
    fs::remove_all(lib_dir);
    fs::remove_all(shared);
    fs::create_directory(lib_dir);
    chmod(lib_dir.c_str(), 0755);
    chmod(components.c_str(), 0755);
    std::ofstream(library) << "not a library";
    chmod(library.c_str(), 0644);
    Write("Checked.Entry.json", R"({"progId":"Checked.Entry","clsid":"{A1111111-2222-3333-4444-555555555555}","library":")" +
                                    library.string() + R"("})");
    chmod(entry.c_str(), 0644);
    if (c.plant) c.plant();
    const bool refused = c.says != nullptr;
    // Warnings go to standard error, captured around the one Create call.
    testing::internal::CaptureStderr();
    const HRESULT hr = Create(u"Checked.Entry");
    const std::string err = testing::internal::GetCapturedStderr();
    // Accepted paths get as far as loading, which fails because the file is no library, and print
    // no refusal.
    if (!refused) {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(126)) << err;  // checked, then not loadable
      EXPECT_EQ(err.find("is not loaded"), std::string::npos) << err;
      continue;
    }
    // A refused component gives E_ACCESSDENIED and a warning naming the ProgID, then the offending
    // path, then the reason.
    EXPECT_EQ(hr, E_ACCESSDENIED) << err;
    EXPECT_NE(err.find("signbridge: the component Checked.Entry is not loaded: " + c.named.string() + " "),
              std::string::npos) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  chmod(components.c_str(), 0755);
}

TEST_F(RegistryTest, ObjectCreationNeedsAnApartment) {
  // A new thread has never called CoInitializeEx, so creation fails with CO_E_NOTINITIALIZED
  // rather than the REGDB_E_CLASSNOTREG the same identifier gives in
  // LookupFailuresGiveThePlatformsResults.
  std::thread([] {
    CLSID clsid{};
    CLSIDFromString(u"{99999999-2222-3333-4444-555555555555}", &clsid);
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(IUnknown), reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
  }).join();
}

TEST(Guid, ParsesAndPrints) {
  GUID g{};
  // Hex digits are accepted in either case and printed in upper case with braces; one digit short,
  // or '+' as a separator, is refused.
  ASSERT_TRUE(sb::com::ParseGuid("{0a1B2c3D-4e5F-6789-abcd-EF0123456789}", g));
  EXPECT_EQ(sb::com::GuidToString(g), "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}");
  EXPECT_FALSE(sb::com::ParseGuid("{0a1B2c3D-4e5F-6789-abcd-EF012345678}", g));
  EXPECT_FALSE(sb::com::ParseGuid("{0a1B2c3D+4e5F-6789-abcd-EF0123456789}", g));
}

}  // namespace
