// A PKCS#11 module for tests that plays a token behind a reader with its own keypad: it passes
// every call to SoftHSM2, says its tokens have a protected authentication path, and takes a login
// only without a PIN from the computer — the PIN then comes from "the keypad", the file that
// SB_PINPAD_PIN_FILE names.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST_PTR g_real = nullptr;
CK_FUNCTION_LIST g_mine;

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (pin != nullptr || length != 0) return CKR_ARGUMENTS_BAD;
  const char* path = std::getenv("SB_PINPAD_PIN_FILE");
  std::FILE* keypad = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (keypad == nullptr) return CKR_FUNCTION_CANCELED;
  char typed[64] = {};
  if (std::fread(typed, 1, sizeof typed - 1, keypad) == 0) typed[0] = '\0';
  std::fclose(keypad);
  const std::size_t size = std::strcspn(typed, "\r\n");
  return g_real->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(typed), static_cast<CK_ULONG>(size));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (g_real == nullptr) {
    void* softhsm = dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (softhsm == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(softhsm, "C_GetFunctionList"));
    if (get == nullptr || get(&g_real) != CKR_OK) return CKR_GENERAL_ERROR;
    g_mine = *g_real;
    g_mine.C_GetTokenInfo = GetTokenInfo;
    g_mine.C_Login = Login;
  }
  *list = &g_mine;
  return CKR_OK;
}
