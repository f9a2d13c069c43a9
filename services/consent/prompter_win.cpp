// Asking through the system's dialogs: a task dialog for consent and messages (a message box
// where comctl32 version 6 is not to be had), the credential prompt for a PIN.
#include <windows.h>

#include <commctrl.h>
#include <wincred.h>

#include <atomic>
#include <string>

#include "platform/text_conversion.h"
#include "services/consent/prompter.h"

namespace sb::consent {

namespace {

// Id of the agreeing button, distinct from IDCANCEL so the returned id tells the two buttons
// apart.
constexpr int kAgreeButton = 100;

using sb::platform::WideFromUtf8;

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// TaskDialogIndirect lives in comctl32 version 6 only, which a process gets through an activation
// context: the one shell32 carries for itself (resource 124) serves any caller.
class CommonControls6 {
 public:
  CommonControls6() {
    wchar_t shell32[MAX_PATH];
    const UINT length = GetSystemDirectoryW(shell32, MAX_PATH);
    // Zero means failure, and a value above the buffer size means the buffer was too small; the 20
    // spare characters leave room for "\\shell32.dll". After any early return task_dialog_ stays
    // null, and Ask falls back to a message box.
    if (length == 0 || length > MAX_PATH - 20) return;
    std::wstring path = std::wstring(shell32, length) + L"\\shell32.dll";
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = path.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(124);
    context_ = CreateActCtxW(&context);
    ULONG_PTR cookie = 0;
    // The context is active only around LoadLibraryW, the call whose result it affects. If the
    // context fails, a comctl32 is still loaded, and a missing TaskDialogIndirect then leaves the
    // pointer null.
    const bool active = context_ != INVALID_HANDLE_VALUE && ActivateActCtx(context_, &cookie);
    module_ = LoadLibraryW(L"comctl32.dll");
    if (active) DeactivateActCtx(0, cookie);
    if (module_ != nullptr) {
      task_dialog_ = reinterpret_cast<TaskDialogIndirectFunction>(
          reinterpret_cast<void (*)()>(GetProcAddress(module_, "TaskDialogIndirect")));
    }
  }
  ~CommonControls6() {
    // Releases in reverse order of acquiring.
    if (module_ != nullptr) FreeLibrary(module_);
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  CommonControls6(const CommonControls6&) = delete;
  CommonControls6& operator=(const CommonControls6&) = delete;

  TaskDialogIndirectFunction task_dialog() const { return task_dialog_; }

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
  HMODULE module_ = nullptr;
  TaskDialogIndirectFunction task_dialog_ = nullptr;
};

struct TimerState {
  // The timeout in milliseconds, compared with the elapsed time each timer notification carries.
  DWORD limit_ms;
  // Set once the timeout has clicked Cancel, so Ask reports kTimeout instead of kNo.
  bool expired = false;
};

HRESULT CALLBACK TaskDialogEvents(HWND window, UINT notification, WPARAM wparam, LPARAM, LONG_PTR data) {
  auto* state = reinterpret_cast<TimerState*>(data);
  // Brings the dialog to the front as soon as it exists, so it is not left behind other windows.
  if (notification == TDN_CREATED) SetForegroundWindow(window);
  // TDN_TIMER arrives about every 200 ms carrying the milliseconds since the dialog was created.
  // Once that passes the limit, a single Cancel click is posted, and the flag keeps it from being
  // posted again.
  if (notification == TDN_TIMER && static_cast<DWORD>(wparam) >= state->limit_ms && !state->expired) {
    state->expired = true;
    PostMessageW(window, TDM_CLICK_BUTTON, IDCANCEL, 0);
  }
  return S_OK;
}

class Win32Prompter final : public Prompter {
 public:
  explicit Win32Prompter(int timeout_seconds) : timeout_seconds_(timeout_seconds) {}

  Reply Confirm(const Dialog& dialog) override { return Ask(dialog, true); }
  Reply Message(const Dialog& dialog) override { return Ask(dialog, false); }
  // Windows dialogs take long text, so only a fixed limit of 16000 bytes applies.
  bool Fits(const std::string& description) const override { return description.size() <= 16000; }
  // No setting chooses how Windows asks.
  const char* Setting() const override { return nullptr; }

  Reply GetPin(const Dialog& dialog, SecretText& pin) override {
    const std::wstring caption = WideFromUtf8(dialog.title);
    const std::wstring message =
        WideFromUtf8(dialog.error.empty() ? dialog.description : dialog.error + "\n" + dialog.description);
    CREDUI_INFOW info{};
    info.cbSize = sizeof info;
    info.pszCaptionText = caption.c_str();
    info.pszMessageText = message.c_str();
    // A PIN is a password without a user name; the name field shows what is asked for.
    wchar_t user[CREDUI_MAX_USERNAME_LENGTH + 1] = L"PIN";
    wchar_t password[CREDUI_MAX_PASSWORD_LENGTH + 1] = {};
    BOOL save = FALSE;
    // DO_NOT_PERSIST keeps the entry out of the credential store, and ALWAYS_SHOW_UI shows the
    // dialog even where a saved credential would match.
    const DWORD flags = CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_PASSWORD_ONLY_OK | CREDUI_FLAGS_DO_NOT_PERSIST |
                        CREDUI_FLAGS_ALWAYS_SHOW_UI | CREDUI_FLAGS_EXCLUDE_CERTIFICATES;
    const DWORD status = CredUIPromptForCredentialsW(&info, L"signbridge", nullptr, 0, user, CREDUI_MAX_USERNAME_LENGTH + 1,
                                                     password, CREDUI_MAX_PASSWORD_LENGTH + 1, &save, flags);
    Reply reply;
    if (status == NO_ERROR) {
      pin.Clear();
      // wcsnlen bounds the length to the buffer, so the conversion stops even without a
      // terminator.
      std::wstring_view typed(password, wcsnlen(password, CREDUI_MAX_PASSWORD_LENGTH));
      std::string utf8 = sb::platform::Utf8FromWide(typed);
      reply.answer = pin.Append(utf8.data(), utf8.size()) ? Reply::Answer::kYes : Reply::Answer::kFailed;
      if (reply.answer == Reply::Answer::kFailed) reply.detail = "слишком длинный PIN-код";
      // The UTF-8 copy and, below, the wide buffer are both wiped whether the copy into `pin`
      // succeeded or not.
      WipeMemory(utf8.data(), utf8.size());
    } else if (status == ERROR_CANCELLED) {
      reply.answer = Reply::Answer::kNo;
    } else {
      // Any other status keeps the default kFailed answer and puts the code in the detail.
      reply.detail = "CredUIPromptForCredentials: ошибка " + std::to_string(status);
    }
    SecureZeroMemory(password, sizeof password);
    return reply;
  }

 private:
  // Shared by Confirm and Message: a task dialog when TaskDialogIndirect was found, otherwise a
  // message box.
  Reply Ask(const Dialog& dialog, bool confirm) {
    const std::wstring title = WideFromUtf8(dialog.title);
    const std::wstring text = WideFromUtf8(dialog.description);
    const std::wstring ok = WideFromUtf8(dialog.ok.empty() ? "OK" : dialog.ok);
    // Empty labels get defaults here because both kinds of dialog need text on their buttons.
    const std::wstring cancel = WideFromUtf8(dialog.cancel.empty() ? "Отмена" : dialog.cancel);
    if (TaskDialogIndirectFunction task_dialog = controls_.task_dialog()) {
      TASKDIALOG_BUTTON buttons[] = {{kAgreeButton, ok.c_str()}, {IDCANCEL, cancel.c_str()}};
      // Seconds become milliseconds: 120 seconds gives 120000.
      TimerState timer{static_cast<DWORD>(timeout_seconds_) * 1000u};
      TASKDIALOGCONFIG config{};
      config.cbSize = sizeof config;
      // TDF_ALLOW_DIALOG_CANCELLATION lets Escape, the close box and the posted IDCANCEL click
      // close the dialog even when Message shows only the agree button; TDF_CALLBACK_TIMER drives
      // TaskDialogEvents.
      config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_CALLBACK_TIMER;
      config.pszWindowTitle = title.c_str();
      config.pszContent = text.c_str();
      config.pButtons = buttons;
      // A message shows only the first button, the agreeing one.
      config.cButtons = confirm ? 2 : 1;
      // Enter alone does not sign: the refusing button has the focus.
      config.nDefaultButton = confirm ? IDCANCEL : kAgreeButton;
      config.pfCallback = TaskDialogEvents;
      config.lpCallbackData = reinterpret_cast<LONG_PTR>(&timer);
      int pressed = 0;
      const HRESULT hr = task_dialog(&config, &pressed, nullptr, nullptr);
      if (FAILED(hr)) return Reply{Reply::Answer::kFailed, "TaskDialogIndirect: ошибка " + std::to_string(hr)};
      // The timeout check comes first because its posted Cancel click also returns IDCANCEL.
      if (timer.expired) return Reply{Reply::Answer::kTimeout, {}};
      if (pressed == kAgreeButton) return Reply{Reply::Answer::kYes, {}};
      if (pressed == IDCANCEL) return Reply{Reply::Answer::kNo, {}};
      // No button: the dialog was never shown (no desktop to show it on).
      return Reply{Reply::Answer::kFailed, "окно запроса не открылось"};
    }
    // The fallback without TaskDialogIndirect keeps Cancel as the default button, like the task
    // dialog, but has no timeout.
    const UINT style = (confirm ? MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2 : MB_OK | MB_ICONINFORMATION) |
                       MB_SETFOREGROUND | MB_TOPMOST;
    const int pressed = MessageBoxW(nullptr, text.c_str(), title.c_str(), style);
    if (pressed == 0) return Reply{Reply::Answer::kFailed, "MessageBox: ошибка " + std::to_string(GetLastError())};
    // For a message, OK gives kYes; any other button counts as a refusal.
    return Reply{pressed == IDOK ? Reply::Answer::kYes : Reply::Answer::kNo, {}};
  }

  int timeout_seconds_;
  CommonControls6 controls_;
};

}  // namespace

std::unique_ptr<Prompter> OpenPrompter(const PrompterSettings& settings, std::string& why_not) {
  // A service session or a window station nobody sees has nowhere to show a dialog.
  USEROBJECTFLAGS flags{};
  // When the station or its flags cannot be read, the check is skipped and a prompter is made
  // anyway; the program setting plays no part on Windows.
  HWINSTA station = GetProcessWindowStation();
  if (station != nullptr && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
      (flags.dwFlags & WSF_VISIBLE) == 0) {
    why_not = "сеанс без рабочего стола";
    return nullptr;
  }
  return std::make_unique<Win32Prompter>(settings.timeout_seconds);
}

}  // namespace sb::consent
