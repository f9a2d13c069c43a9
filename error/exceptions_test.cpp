/*
 * Tests the exception family in a program whose diagnostic switches all read false. The tests
 * cover the forms of what() across property shapes, the ASCII-case-insensitive property bag and
 * its editing operations, and the class and properties each throwing function produces. They also
 * check that with the switches off neither capture function nor the first-chance handler calls any
 * diagnostic operation. Several tests are table-driven, with a label per case reported on failure.
 */
#include "error/exceptions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <typeinfo>
#include <vector>

#include "error/exception_pointers_def.h"
#include "error/first_chance.h"
#include "platform/last_error.h"

namespace {

// Property names in order, so tests can check both ordering and duplicates.
std::vector<std::string> Names(const EGeneric& e) {
  std::vector<std::string> names;
  for (const auto& p : e.Properties()) names.push_back(p.Name);
  return names;
}

using Names_t = std::vector<std::string>;

TEST(ExceptionTextTest, FormsOfWhat) {
  struct Case {
    const char* label;
    EGeneric exception;
    std::string expected;
  };
  const Case cases[] = {
      {"bare text", EPurecallException(), "Purecall"},
      {"lower-case text name is not bare", EGeneric(EGeneric::Property("text", "x")), "text: x"},
      {"two properties", EGeneric(EGeneric::Property("Text", "a"), EGeneric::Property("B", 1.5)), "Text: a\nB: 1.5"},
      {"negative code", EGeneric(EGeneric::Property("Code", -2147467259)), "Code: -2147467259 (0x80004005)"},
      {"unsigned code", EGeneric(EGeneric::Property("Code", DWORD{4294967295u})), "Code: 4294967295 (0xffffffff)"},
      {"empty value and empty container",
       EGeneric(EGeneric::Property("A", _value_t()), EGeneric::Property("B", _value_t(std::vector<int>{})),
                EGeneric::Property("C", std::wstring(L"w"))),
       "A: \nB: \nC: w"},
      {"no properties", EGeneric(), ""},
      {"bad cast", EBadCastException("int", "bool"), "Text: Bad cast\nFrom: int\nTo: bool"},
      {"not implemented", ENotImplemented("source\\CriticalSection", 18, "TCriticalSection::Lock"),
       "Text: Not implemented\nSourceFile: source\\CriticalSection\nSourceLine: 18 (0x12)\n"
       "Function: TCriticalSection::Lock"},
      {"legacy", ELegacyException("Db", "gone", 7), "Code: 7 (0x7)\nType: Db\nText: gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.exception.what(), c.expected) << c.label;
}

// Code 5 has a system message. The trailing CR/LF checks rely on SystemErrorText stripping them,
// and what() uses the two-line form because there are two properties.
TEST(ExceptionTextTest, SystemExceptionCarriesCodeAndTrimmedMessage) {
  const ESystemException e(5);
  EXPECT_EQ(Names(e), (Names_t{"Code", "Text"}));
  EXPECT_EQ(e.GetProperty("Code").as_int(), 5);
  const std::wstring text = e.GetProperty("Text").as_wstring();
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), L'\n');
  EXPECT_NE(text.back(), L'\r');
  EXPECT_EQ(std::string(e.what()), "Code: 5 (0x5)\nText: " + e.GetProperty("Text").to_string());

  // A code without a message still has its (empty) text property.
  const ESystemException unknown(0x12345u, EGeneric::Property("Extra", 1));
  // A code the system has no message for still gets "Text", as an empty wide string, and the extra
  // property follows it.
  EXPECT_EQ(Names(unknown), (Names_t{"Code", "Text", "Extra"}));
  EXPECT_EQ(unknown.GetProperty("Text").as_wstring(), L"");
}

TEST(PropertyBagTest, LookupIgnoresAsciiCaseAndFindsTheFirst) {
  // Duplicate names are allowed by the constructors, so lookups must find the earlier "text".
  EGeneric e(EGeneric::Property("text", "first"), EGeneric::Property("Text", "second"));
  EXPECT_EQ(e.GetProperty("TEXT").as_string(), "first");
  EXPECT_TRUE(e.GetProperty("missing").empty());
  // A prefix is not a match, because NamesEqual first requires equal lengths.
  EXPECT_FALSE(e.HasProperty("tex"));
  EXPECT_FALSE(EGeneric::NamesEqual("a\xC0", "a\xE0"));  // only A-Z fold

  e.SetProperty("TEXT", "replaced");  // keeps its position
  e.SetProperty("New", 3);            // appends
  EXPECT_EQ(Names(e), (Names_t{"text", "Text", "New"}));
  EXPECT_EQ(e.GetProperty("text").as_string(), "replaced");

  e.PropertyRef("Slot") = 9;  // appended first, then written
  // "slot" finds "Slot", so this overwrites the value instead of adding a second property.
  e.PropertyRef("slot") = 10;
  EXPECT_EQ(e.GetProperty("SLOT").as_int(), 10);
  EXPECT_EQ(Names(e), (Names_t{"text", "Text", "New", "Slot"}));

  e.ClearProperties();
  // With no properties BuildText produces no lines, so what() is the empty string.
  EXPECT_STREQ(e.what(), "");
}

TEST(PropertyBagTest, MovePropertyLastSwapsWithTheLast) {
  struct Case {
    Names_t before;
    const char* name;
    Names_t after;
  };
  // The cases cover swapping with the last property, a name already last (unchanged) and a missing
  // name (unchanged). The lookup is case-insensitive, as the first case's "stack" shows.
  const Case cases[] = {
      {{"A", "Stack", "B", "C"}, "stack", {"A", "C", "B", "Stack"}},
      {{"A", "Stack"}, "Stack", {"A", "Stack"}},
      {{"A", "B"}, "Stack", {"A", "B"}},
  };
  for (const auto& c : cases) {
    EGeneric e;
    // Each name is new, so SetProperty appends them in list order.
    for (const auto& n : c.before) e.SetProperty(n, 1);
    e.MovePropertyLast(c.name);
    EXPECT_EQ(Names(e), c.after);
  }
}

TEST(PropertyBagTest, CopiesShareValuesAndDeleteMiniDumpRemovesTheFile) {
  const std::string path = ::testing::TempDir() + "exceptions_test.dmp";
  std::ofstream(path) << "dump";
  EGeneric e(EGeneric::Property("A", 1), EGeneric::Property("MiniDump", path), EGeneric::Property("B", 2));
  const EGeneric copy(e);
  // The test expects the copied value and the original to report the same data() pointer.
  EXPECT_EQ(copy.GetProperty("MiniDump").data(), e.GetProperty("MiniDump").data());
  // The original loses its "MiniDump" and the file is removed, but the copy's own property list
  // keeps its entry.
  e.DeleteMiniDump();
  EXPECT_EQ(Names(e), (Names_t{"A", "B"}));
  EXPECT_FALSE(std::ifstream(path).good());
  EXPECT_EQ(Names(copy), (Names_t{"A", "MiniDump", "B"}));
}

TEST(ThrowingTest, FunctionsThrowTheirClassWithTheirProperties) {
  // ThrowLastError reads this code, so the thrown "Code" must be 5.
  sb::platform::SetLastErrorCode(5);
  try {
    ThrowLastError();
    FAIL() << "no throw";
  } catch (const ESystemException& e) {
    EXPECT_EQ(e.GetProperty("Code").as_int(), 5);
  }
  EXPECT_THROW(ThrowSystemError(258), ESystemException);
  EXPECT_THROW(ThrowPurecall(), EPurecallException);
  try {
    ThrowLegacy("T", "msg", -1);
    FAIL() << "no throw";
  } catch (const ELegacyException& e) {
    // -1 is stored as a signed 32-bit value, so its hex part shows all bits set.
    EXPECT_STREQ(e.what(), "Code: -1 (0xffffffff)\nType: T\nText: msg");
  }
  try {
    const int x = 1;
    // The macro stringizes its condition, giving "x == 2", and takes file and function from its
    // arguments. SourceLine comes from __LINE__, so only its sign is checked.
    SB_CHECK_AT(x == 2, "source\\Here", "Here::f");
    FAIL() << "no throw";
  } catch (const EGeneric& e) {
    EXPECT_EQ(Names(e), (Names_t{"Text", "Condition", "SourceFile", "SourceLine", "SourceFunction"}));
    EXPECT_EQ(e.GetProperty("Text").as_string(), "Condition not meet");
    EXPECT_EQ(e.GetProperty("Condition").as_string(), "x == 2");
    EXPECT_EQ(e.GetProperty("SourceFile").as_string(), "source\\Here");
    EXPECT_GT(e.GetProperty("SourceLine").as_int(), 0);
    EXPECT_EQ(e.GetProperty("SourceFunction").as_string(), "Here::f");
  }
}

TEST(ThrowingTest, RuntimeExceptionPutsTheMessageLast) {
  const ERuntimeException e(2, EGeneric::Property("File", "a.txt"));
  // ERuntimeException places the extra "File" before "Text", and the message for 2 is expected to
  // be "No such file or directory".
  EXPECT_EQ(Names(e), (Names_t{"Code", "File", "Text"}));
  EXPECT_EQ(e.GetProperty("Text").as_wstring(), L"No such file or directory");
}

TEST(DiagnosticSwitchesTest, AreAllOffUnlessTheProgramChoosesThemAndThenNothingIsRecorded) {
  EXPECT_FALSE(StackOnException);
  EXPECT_FALSE(DumpOnException);
  EXPECT_FALSE(DumpOnStructuredException);
  EXPECT_FALSE(FirstChanceDiagnostics);
  EXPECT_EQ(DumpFlags, 0u);

  static int calls = 0;
  // Every operation increments calls, so a final count of zero shows that none was reached. The
  // table is static so the installed pointer stays valid.
  static const sb::error::DiagnosticOperations operations{
      .LoadDebugHelp = [] { return ++calls, true; },
      .ReleaseDebugHelp = [] { ++calls; },
      .RecordStack = [](EGeneric&, const sb::ProcessorContext*, int) { ++calls; },
      .WriteCrashDump = [](const sb::ExceptionPointers*, std::uint32_t, std::uint32_t) { return ++calls, std::string("x"); },
  };
  sb::error::SetDiagnosticOperations(&operations);
  // Covers the constructor's capture, an explicit CaptureDiagnostics and the structured capture.
  // Each returns at its switch check, which is why "Code" and "Text" are the only names.
  const ESystemException e(5);
  EGeneric(EGeneric::Property("Text", "t")).CaptureDiagnostics();
  sb::ExceptionPointers pointers{};
  EGeneric structured(false);
  sb::error::CaptureStructuredDiagnostics(structured, &pointers, 1);
  sb::error::SetDiagnosticOperations(nullptr);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Names(e), (Names_t{"Code", "Text"}));
}

TEST(DiagnosticSwitchesTest, WithTheSwitchesOffTheFirstChanceHandlerTouchesNothing) {
  static bool called = false;
  static const sb::error::DiagnosticOperations operations{
      .LoadDebugHelp = [] { return called = true; },
      .WriteCrashDump = [](const sb::ExceptionPointers*, std::uint32_t, std::uint32_t) {
        called = true;
        return std::string("x");
      },
  };
  sb::error::SetDiagnosticOperations(&operations);
  // The re-entrancy slot is filled with a sentinel so that any write by the handler would be
  // detected.
  sb::error::TThreadSlot& slot = sb::error::FirstChanceReentrancySlot();
  int sentinel = 0;
  slot.Set(&sentinel);
  const std::bad_alloc object;
  sb::ExceptionRecord record{};
  // Builds a record in the throw-hook form: the marker, the thrown object and its type_info, in
  // three parameters.
  record.ExceptionCode = sb::kExceptionThrownObject;
  record.NumberParameters = 3;
  record.ExceptionInformation[0] = sb::error::detail::kThrowHookMarker;
  record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(&object);
  record.ExceptionInformation[2] = reinterpret_cast<std::uintptr_t>(&typeid(object));
  sb::ExceptionPointers pointers{};
  pointers.ExceptionRecord = &record;
  // With the switches off, the handler passes the exception on without touching the slot or
  // calling either operation.
  EXPECT_EQ(FirstChanceHandler(&pointers), kExceptionContinueSearch);
  EXPECT_EQ(slot.Get(), &sentinel) << "the re-entrancy slot is not touched";
  slot.Set(nullptr);
  sb::error::SetDiagnosticOperations(nullptr);
  EXPECT_FALSE(called);
}

}  // namespace
