// The system's dialogs with a scripted user: a thread that finds the dialog by its title, reads
// it and answers as a person would (a click, a typed PIN). What it answers reaches the caller.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "services/consent/consent.h"

namespace sb::consent {
namespace {

std::wstring Text(HWND window) {
  wchar_t buffer[4096] = {};
  GetWindowTextW(window, buffer, 4096);
  return buffer;
}

HWND WaitForWindow(const std::wstring& title) {
  for (int i = 0; i < 400; ++i) {
    if (HWND w = FindWindowW(nullptr, title.c_str())) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

struct Search {
  std::wstring text;
  LONG style = 0;
  HWND found = nullptr;
};

BOOL CALLBACK Matches(HWND child, LPARAM data) {
  auto* s = reinterpret_cast<Search*>(data);
  const bool match = s->style != 0 ? (GetWindowLongW(child, GWL_STYLE) & s->style) == s->style : Text(child) == s->text;
  if (!match) return TRUE;
  s->found = child;
  return FALSE;
}

BOOL CALLBACK Collect(HWND child, LPARAM data) {
  *reinterpret_cast<std::wstring*>(data) += Text(child) + L"\n";
  return TRUE;
}

// A child window whose text is `text`, or (when `style` is set) whose style has it.
HWND Child(HWND parent, const std::wstring& text, LONG style = 0) {
  Search search{text, style, nullptr};
  EnumChildWindows(parent, Matches, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Whether this process can make windows at all: Wine without an X display makes none unless its
// graphics driver is the null driver (tools/wine-server.sh sets that up when there is no display).
bool WindowsCanBeMade() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

SigningSummary Summary() {
  SigningSummary s;
  s.origin = "https://sign.example.org";
  s.signer = "CN=Иванова Анна Сергеевна";
  s.title = "Договор № 17";
  s.size = 42;
  s.sha256 = std::string(64, 'b');
  return s;
}

TEST(WindowsDialogs, AScriptedAnswerReachesTheCaller) {
  if (!WindowsCanBeMade()) GTEST_SKIP() << "no window can be made here (Wine without a display or a null graphics driver)";
  Settings settings;
  settings.prompter.timeout_seconds = 60;
  Gate gate(settings);
  for (const std::wstring button : {L"Подписать", L"Отказаться"}) {
    std::atomic<bool> found_dialog{false};
    std::wstring shown;
    std::thread user([&] {
      HWND dialog = WaitForWindow(L"Подпись документа");
      if (dialog == nullptr) return;
      found_dialog = true;
      for (int i = 0; i < 100 && Child(dialog, button) == nullptr; ++i) Sleep(50);
      shown = Text(dialog);
      EnumChildWindows(dialog, Collect, reinterpret_cast<LPARAM>(&shown));
      PostMessageW(Child(dialog, button), BM_CLICK, 0, 0);
    });
    const auto refusal = gate.Approve(Summary());
    user.join();
    ASSERT_TRUE(found_dialog) << "no dialog appeared" << (refusal ? ": " + refusal->description : std::string());
    EXPECT_NE(shown.find(L"Сайт: https://sign.example.org"), std::wstring::npos) << "the dialog shows the site";
    EXPECT_NE(shown.find(L"Документ: «Договор № 17»"), std::wstring::npos);
    if (button == L"Подписать") {
      EXPECT_FALSE(refusal) << refusal->description;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->description, "Пользователь отказался от подписи");
    }
  }
}

TEST(WindowsDialogs, APinTypedIntoTheCredentialPromptReachesTheCaller) {
  if (!WindowsCanBeMade()) GTEST_SKIP() << "no window can be made here (Wine without a display or a null graphics driver)";
  Gate gate(Settings{});
  std::atomic<bool> found_dialog{false};
  std::thread user([&] {
    HWND dialog = WaitForWindow(L"PIN-код токена");
    if (dialog == nullptr) return;
    found_dialog = true;

    HWND field = nullptr;
    for (int i = 0; i < 100 && (field = Child(dialog, L"", ES_PASSWORD)) == nullptr; ++i) Sleep(50);
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"735194"));
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  });
  SecretText pin;
  const auto refusal = gate.AskPin({"Рутокен 1", "CN=x", false, false, false}, pin);
  user.join();
  ASSERT_TRUE(found_dialog) << "no dialog appeared" << (refusal ? ": " + refusal->description : std::string());
  ASSERT_FALSE(refusal) << refusal->description;
  EXPECT_STREQ(pin.c_str(), "735194");
}

}  // namespace
}  // namespace sb::consent
