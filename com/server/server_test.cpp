// The COM server kit: what its objects answer to, their lifetime and the module's count, the class
// factory, and the error boundary with the error information it leaves.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "com/bstr_util.h"
#include "com/server/class_factory.h"
#include "com/server/error_boundary.h"
#include "com/server/object.h"

// A dual interface derived from another, as the signing service's contexts are.
struct ITestBase : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Base() = 0;

 protected:
  ~ITestBase() = default;
};
struct ITestMain : ITestBase {
  virtual HRESULT STDMETHODCALLTYPE Main() = 0;

 protected:
  ~ITestMain() = default;
};
__CRT_UUID_DECL(ITestBase, 0x3A1C0D5E, 0x6B2F, 0x4C71, 0x9E, 0x0A, 0x51, 0x7D, 0x2C, 0x44, 0x80, 0x01)
__CRT_UUID_DECL(ITestMain, 0x3A1C0D5E, 0x6B2F, 0x4C71, 0x9E, 0x0A, 0x51, 0x7D, 0x2C, 0x44, 0x80, 0x02)

namespace sb::com {
namespace {

// Records its lifetime in the caller's flag; the flag given at construction decides whether
// ISupportErrorInfo, its only extra interface, is offered.
class TestObject final : public ErrorReportingObject<ITestMain, Interfaces<ITestBase>> {
 public:
  TestObject(bool& alive, bool offers_error_info) : alive_(alive), offers_error_info_(offers_error_info) {
    alive_ = true;
  }
  HRESULT STDMETHODCALLTYPE Base() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Main() override { return S_FALSE; }

 private:
  ~TestObject() override { alive_ = false; }
  bool Offers(REFIID) const override { return offers_error_info_; }

  bool& alive_;
  bool offers_error_info_;
};

class ComServerKitTest : public ::testing::Test {
 protected:
  // Checks the module count at the start, so an object or lock leaked by an earlier test fails the
  // next one.
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_TRUE(ModuleCanUnload()) << "an earlier test left an object or a lock";
  }
  void TearDown() override {
    // Drops any error information a test left before COM is uninitialized on this thread.
    SetErrorInfo(0, nullptr);
    CoUninitialize();
  }
};

TEST_F(ComServerKitTest, QueryInterfaceAnswersTheMainInterfaceItsBasesAndTheOthersOffered) {
  bool alive = false;
  auto* object = new TestObject(alive, true);
  void* main = static_cast<ITestMain*>(object);
  const struct {
    const char* name;
    IID iid;
    HRESULT hr;
    bool same_as_main;
  } cases[] = {
      {"IUnknown", __uuidof(IUnknown), S_OK, true},
      {"IDispatch", __uuidof(IDispatch), S_OK, true},
      {"main", __uuidof(ITestMain), S_OK, true},
      {"base", __uuidof(ITestBase), S_OK, true},
      {"ISupportErrorInfo", __uuidof(ISupportErrorInfo), S_OK, false},
      {"IErrorInfo", __uuidof(IErrorInfo), E_NOINTERFACE, false},
      {"IClassFactory", __uuidof(IClassFactory), E_NOINTERFACE, false},
  };
  for (const auto& c : cases) {
    // Preset to a non-null value so the test sees QueryInterface clear it on failure.
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(c.iid, &answer), c.hr) << c.name;
    if (FAILED(c.hr)) {
      EXPECT_EQ(answer, nullptr) << c.name;
      continue;
    }
    // ISupportErrorInfo comes from another base, so its pointer differs from the main one and is
    // not compared.
    if (c.same_as_main) {
      EXPECT_EQ(answer, main) << c.name;
    }
    // Each successful query adds a reference; releasing it must leave exactly the maker's one.
    EXPECT_EQ(object->Release(), 1u) << c.name << ": the answer holds a reference";
  }
  void* error_info = nullptr;
  ASSERT_EQ(object->QueryInterface(__uuidof(ISupportErrorInfo), &error_info), S_OK);
  auto* support = static_cast<ISupportErrorInfo*>(error_info);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(ITestMain)), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(ITestBase)), S_OK);
  // IDispatch is answered by QueryInterface but is neither Main nor a listed base, so it reports
  // S_FALSE.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(__uuidof(IDispatch)), S_FALSE);
  support->Release();
  EXPECT_EQ(object->QueryInterface(__uuidof(IUnknown), nullptr), E_POINTER);

  // The IDispatch methods: no type information, nothing to call by name.
  UINT count = 7;
  EXPECT_EQ(object->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(count, 0u);
  ITypeInfo* type_info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(object->GetTypeInfo(0, 0, &type_info), E_NOTIMPL);
  EXPECT_EQ(type_info, nullptr);
  EXPECT_EQ(object->Invoke(0, __uuidof(IUnknown), 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // The maker's reference is the last, so this deletes the object.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_FALSE(alive);
}

TEST_F(ComServerKitTest, AnObjectLivesWhileReferencedAndTheModuleCountsIt) {
  bool alive = false;
  auto* object = new TestObject(alive, false);
  EXPECT_FALSE(ModuleCanUnload());
  void* hidden = reinterpret_cast<void*>(1);
  // Built with offers false, so Offers hides ISupportErrorInfo.
  EXPECT_EQ(object->QueryInterface(__uuidof(ISupportErrorInfo), &hidden), E_NOINTERFACE) << "not offered now";
  EXPECT_EQ(hidden, nullptr);
  // Starts at one reference; AddRef makes two, Release returns to one.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_TRUE(alive);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_FALSE(alive);
  EXPECT_TRUE(ModuleCanUnload());
}

TEST_F(ComServerKitTest, ClassFactoryMakesObjectsAndCountsLocks) {
  int made = 0;
  bool alive = false;
  void* pointer = nullptr;
  ASSERT_EQ(GetClassFactory(
                [&](REFIID riid, void** ppv) {
                  ++made;
                  // HandOut gives the new object's one reference to the caller or, when the
                  // interface is refused, deletes it.
                  return HandOut(new TestObject(alive, true), riid, ppv);
                },
                __uuidof(IClassFactory), &pointer),
            S_OK);
  auto* factory = static_cast<IClassFactory*>(pointer);
  EXPECT_FALSE(ModuleCanUnload());
  void* dispatch = reinterpret_cast<void*>(1);
  // ClassFactory's main interface IClassFactory does not derive from IDispatch.
  EXPECT_EQ(factory->QueryInterface(__uuidof(IDispatch), &dispatch), E_NOINTERFACE) << "a factory is not dual";

  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(ITestMain), nullptr), E_POINTER);
  // Aggregation is refused before the maker runs, so made stays 0 and the out pointer is cleared.
  EXPECT_EQ(factory->CreateInstance(factory, __uuidof(ITestMain), &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(made, 0);
  // Here the maker runs once, QueryInterface refuses IErrorInfo and HandOut's Release deletes the
  // object.
  EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IErrorInfo), &object), E_NOINTERFACE);
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(alive) << "an object nobody asked for in that form is gone";
  ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(ITestMain), &object), S_OK);
  EXPECT_EQ(static_cast<ITestMain*>(object)->Main(), S_FALSE);
  EXPECT_TRUE(alive);
  static_cast<ITestMain*>(object)->Release();
  EXPECT_FALSE(alive);

  // The lock is module-wide: it is taken through this factory and given back through a second one
  // after this one is released.
  EXPECT_EQ(factory->LockServer(1), S_OK);
  factory->Release();
  EXPECT_FALSE(ModuleCanUnload()) << "a lock keeps the module, not the factory";
  // Its maker is never called; this factory serves only to unlock.
  ASSERT_EQ(GetClassFactory([](REFIID, void**) { return E_FAIL; }, __uuidof(IUnknown), &pointer), S_OK);
  factory = static_cast<IClassFactory*>(pointer);
  EXPECT_EQ(factory->LockServer(0), S_OK);
  factory->Release();
  EXPECT_TRUE(ModuleCanUnload());
}

// UTF-16 text as OLECHAR units, whichever type those are.
OleText Ole(std::u16string_view text) { return OleText(text.begin(), text.end()); }

// invalid_argument maps to E_INVALIDARG with a non-ASCII description; anything else maps to
// E_UNEXPECTED with an empty one.
CallFailure Describe(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument&) {
    return {E_INVALIDARG, Ole(u"Неверный аргумент")};
  } catch (...) {
    return {E_UNEXPECTED, {}};
  }
}

// Defined before kPolicy, which keeps a pointer into it and needs it to live as long.
const OleText kSource = Ole(u"Test.Source");
const ErrorPolicy kPolicy{kSource.c_str(), Describe};

// The thread's error information: its description, source and interface, or "none".
std::string ErrorInfoText() {
  // GetErrorInfo hands over the information and clears it from the thread, so each call reads it
  // once; S_FALSE means there is none.
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "none";
  BSTR description = nullptr;
  BSTR source = nullptr;
  GUID iid{};
  info->GetDescription(&description);
  info->GetSource(&source);
  info->GetGUID(&iid);
  info->Release();
  const std::wstring text = sb::com::WideFromBstr(description) + L"|" + sb::com::WideFromBstr(source) + L"|" +
                            (IsEqualGUID(iid, __uuidof(ITestMain)) ? L"main" : L"other");
  SysFreeString(description);
  SysFreeString(source);
  std::string utf8;
  // Each unit outside ASCII becomes '#', so the expected text stays ASCII: the two eight-letter
  // words give two runs of eight.
  for (const wchar_t c : text) utf8 += c < 0x80 ? static_cast<char>(c) : '#';
  return utf8;
}

TEST_F(ComServerKitTest, ErrorBoundaryTurnsExceptionsIntoHresultsWithErrorInformation) {
  EXPECT_EQ(Guarded(kPolicy, __uuidof(ITestMain), [] { throw std::invalid_argument("x"); }), E_INVALIDARG);
  EXPECT_EQ(ErrorInfoText(), "######## ########|Test.Source|main");
  EXPECT_EQ(Guarded(kPolicy, __uuidof(ITestMain), [] { throw 42; }), E_UNEXPECTED);
  EXPECT_EQ(ErrorInfoText(), "|Test.Source|main") << "an empty description is still error information";

  // Plants older information, which the successful call below must clear.
  SetErrorDescription(__uuidof(ITestMain), nullptr, Ole(u"old"));
  EXPECT_EQ(Guarded(kPolicy, __uuidof(ITestMain), [] {}), S_OK);
  EXPECT_EQ(ErrorInfoText(), "none") << "a call that succeeds leaves no error information";

  SetErrorDescription(__uuidof(ITestBase), nullptr, Ole(u"without a source"));
  // A null source leaves the middle field empty, and ITestBase reads as other.
  EXPECT_EQ(ErrorInfoText(), "without a source||other");
}

}  // namespace
}  // namespace sb::com
