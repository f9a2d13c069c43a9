/*
 * Tests both EComException constructors and ThrowComError against a fake IErrorInfo whose getters
 * return chosen strings or fail, and which counts its references. Expected texts are built from
 * the system's own message rather than fixed strings. The reference counts check ownership: the
 * constructor leaves the information alone, _com_error balances its own reference, and
 * ThrowComError drops exactly one.
 */
#include "error/com_exception.h"

#include <gtest/gtest.h>

#include "platform/system_message.h"

namespace {

// The system's message for `hr` without its line end. The texts differ between systems (and
// Wine's differ from Windows'), so expectations are built from it.
std::wstring SystemText(HRESULT hr) {
  std::wstring text = sb::platform::SystemMessage(static_cast<std::uint32_t>(hr));
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return text;
}

// Error information with configurable answers; counts its references.
class FakeErrorInfo final : public IErrorInfo {
 public:
  FakeErrorInfo(const char16_t* description, HRESULT descriptionResult, const char16_t* source,
                HRESULT sourceResult)
      : description_(description), descriptionResult_(descriptionResult), source_(source),
        sourceResult_(sourceResult) {}
  virtual ~FakeErrorInfo() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  // Release never deletes; the tests own the object and check the count instead.
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
  HRESULT STDMETHODCALLTYPE GetGUID(GUID*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) override { return Answer(source_, sourceResult_, out); }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override { return Answer(description_, descriptionResult_, out); }
  HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR*) override { return E_FAIL; }
  HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD*) override { return E_FAIL; }

  int refs = 1;

 private:
  static HRESULT Answer(const char16_t* text, HRESULT result, BSTR* out) {  // UTF-16 on every platform
    // As COM requires, a failing call hands out nothing.
    *out = text != nullptr && result >= 0 ? SysAllocString(reinterpret_cast<const OLECHAR*>(text)) : nullptr;
    return result;
  }

  const char16_t* description_;
  HRESULT descriptionResult_;
  const char16_t* source_;
  HRESULT sourceResult_;
};

std::vector<std::string> Names(const EGeneric& e) {
  std::vector<std::string> names;
  for (const auto& p : e.Properties()) names.push_back(p.Name);
  return names;
}

using Names_t = std::vector<std::string>;
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

TEST(ComExceptionTest, FromCodeAndErrorInformation) {
  struct Case {
    const char* label;
    const char16_t* description;
    HRESULT descriptionResult;
    const char16_t* source;
    HRESULT sourceResult;
    Names_t names;
  };
  // A null or failing getter drops only its own property; Code, HRESULT and Text stay because
  // kFail has a system message.
  const Case cases[] = {
      {"both", u"went wrong", 0, u"Service", 0, {"Code", "HRESULT", "Text", "Description", "Source"}},
      {"null description", nullptr, 0, u"Service", 0, {"Code", "HRESULT", "Text", "Source"}},
      {"failing getters", u"x", kFail, u"y", kFail, {"Code", "HRESULT", "Text"}},
  };
  for (const auto& c : cases) {
    FakeErrorInfo info(c.description, c.descriptionResult, c.source, c.sourceResult);
    const EComException e(kFail, &info);
    EXPECT_EQ(Names(e), c.names) << c.label;
    EXPECT_EQ(info.refs, 1) << c.label;  // the constructor neither keeps nor releases it
    if (e.HasProperty("Description")) {
      EXPECT_EQ(e.GetProperty("Description").type(), typeid(_bstr_t));
      EXPECT_EQ(e.GetProperty("Description").as_string(), "went wrong");
    }
    if (e.HasProperty("Source")) {
      EXPECT_EQ(e.GetProperty("Source").as_string(), "Service");
    }
  }

  const EComException plain(kFail);
  EXPECT_EQ(Names(plain), (Names_t{"Code", "HRESULT", "Text"}));
  // 0x80004005 read as a signed 32-bit value is -2147467259.
  EXPECT_EQ(plain.GetProperty("Code").as_int(), -2147467259);
  EXPECT_EQ(plain.GetProperty("HRESULT").as_string(), "80004005");
  ASSERT_FALSE(SystemText(kFail).empty());
  // The system text ends in a line break, which the one-line conversion turns into a trailing
  // blank.
  EXPECT_EQ(plain.GetProperty("Text").as_wstring(), SystemText(kFail) + L" ");
  // A code without a system message gets no Text property.
  EXPECT_EQ(Names(EComException(static_cast<HRESULT>(0x80041234u))), (Names_t{"Code", "HRESULT"}));
}

TEST(ComExceptionTest, FromComErrorObject) {
  auto* info = new FakeErrorInfo(u"described", 0, u"src", 0);
  {
    // With true, _com_error adds its own reference and releases it when destroyed, so the count is
    // back to 1 at the end.
    const _com_error error(kFail, info, true);
    const EComException e(error);
    EXPECT_EQ(Names(e), (Names_t{"HRESULT", "Text", "Description"}));
    EXPECT_EQ(e.GetProperty("HRESULT").as_int(), -2147467259);
    // Unlike the code constructor, Text has no trailing blank here: it equals the system text
    // without its line end.
    EXPECT_EQ(e.GetProperty("Text").as_wstring(), SystemText(kFail));
    EXPECT_EQ(e.GetProperty("Description").as_wstring(), L"described");
  }
  const EComException bare{_com_error(static_cast<HRESULT>(0x80040201u))};
  // _com_error supplies this generated text for the code.
  EXPECT_EQ(bare.GetProperty("Text").as_wstring(), L"IDispatch error #1");
  // Without error information the description falls back to empty wide text, not to an empty COM
  // string.
  EXPECT_EQ(bare.GetProperty("Description").type(), typeid(std::wstring));
  EXPECT_EQ(bare.GetProperty("Description").as_wstring(), L"");
  EXPECT_EQ(info->refs, 1);
  delete info;
}

TEST(ComExceptionTest, ThrowComErrorReleasesTheErrorInformation) {
  FakeErrorInfo info(u"d", 0, nullptr, 0);
  // Two references, the test's own and the one handed over; ThrowComError must drop only the
  // latter.
  info.refs = 2;
  try {
    ThrowComError(kFail, &info);
    ADD_FAILURE() << "no throw";
  } catch (const EComException& e) {
    EXPECT_EQ(e.GetProperty("Description").as_string(), "d");
  }
  EXPECT_EQ(info.refs, 1);
  // A null info is accepted, and nothing is released.
  EXPECT_THROW(ThrowComError(kFail), EComException);
}

}  // namespace
