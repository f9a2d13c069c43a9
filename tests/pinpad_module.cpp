// A PKCS#11 module for tests that passes every call to SoftHSM2 and adds, as its environment says:
//   SB_PINPAD_PIN_FILE        a token behind a reader with its own keypad: the tokens have a
//                             protected authentication path and take a login only without a PIN
//                             from the computer; the PIN comes from "the keypad", this file;
//   SB_TOKEN_SIGNATURES_FILE  a count of the signatures the token made: one line appended to this
//                             file for each one.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST_PTR g_real = nullptr;
CK_FUNCTION_LIST g_mine;

bool PinPad() { return std::getenv("SB_PINPAD_PIN_FILE") != nullptr; }

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && PinPad()) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (!PinPad()) return g_real->C_Login(session, user, pin, length);
  if (pin != nullptr || length != 0) return CKR_ARGUMENTS_BAD;
  std::FILE* keypad = std::fopen(std::getenv("SB_PINPAD_PIN_FILE"), "r");
  if (keypad == nullptr) return CKR_FUNCTION_CANCELED;
  char typed[64] = {};
  if (std::fread(typed, 1, sizeof typed - 1, keypad) == 0) typed[0] = '\0';
  std::fclose(keypad);
  const std::size_t size = std::strcspn(typed, "\r\n");
  return g_real->C_Login(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(typed), static_cast<CK_ULONG>(size));
}

// A signature made (not a call that only asks for the signature's length).
CK_RV Counted(CK_RV rv, CK_BYTE_PTR signature) {
  const char* path = std::getenv("SB_TOKEN_SIGNATURES_FILE");
  if (rv != CKR_OK || signature == nullptr || path == nullptr) return rv;
  std::FILE* count = std::fopen(path, "a");
  if (count == nullptr) return CKR_GENERAL_ERROR;
  std::fputs("signature\n", count);
  return std::fclose(count) == 0 ? rv : CKR_GENERAL_ERROR;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_length) {
  return Counted(g_real->C_Sign(session, data, data_length, signature, signature_length), signature);
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_length) {
  return Counted(g_real->C_SignFinal(session, signature, signature_length), signature);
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
    g_mine.C_Sign = Sign;
    g_mine.C_SignFinal = SignFinal;
  }
  *list = &g_mine;
  return CKR_OK;
}
