// A PKCS#11 module for tests that passes every call to SoftHSM2 and adds, as its environment says:
//   SB_PINPAD_PIN_FILE        a token behind a reader with its own keypad: the tokens have a
//                             protected authentication path and take a login only without a PIN
//                             from the computer; the PIN comes from "the keypad", this file;
//   SB_TOKEN_SIGNATURES_FILE  a count of the signatures the token made: one line appended to this
//                             file for each one;
//   SB_TOKEN_PIN_TRIES_FILE   a user PIN counter as a card keeps one (SoftHSM2 has none): the file
//                             holds the tries left (of 3). A wrong PIN takes one, the right one
//                             gives all three back, none left locks the PIN; the token's flags say
//                             so (few tries left, the final try, locked).
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST_PTR g_real = nullptr;
CK_FUNCTION_LIST g_mine;

bool PinPad() { return std::getenv("SB_PINPAD_PIN_FILE") != nullptr; }

constexpr int kPinTries = 3;

// The tries left, or -1 when no counter is kept.
int TriesLeft() {
  const char* path = std::getenv("SB_TOKEN_PIN_TRIES_FILE");
  std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) return -1;
  int left = -1;
  if (std::fscanf(file, "%d", &left) != 1) left = -1;
  std::fclose(file);
  return left;
}

void SetTriesLeft(int left) {
  std::FILE* file = std::fopen(std::getenv("SB_TOKEN_PIN_TRIES_FILE"), "w");
  if (file == nullptr) return;
  std::fprintf(file, "%d\n", left);
  std::fclose(file);
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && PinPad()) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  if (const int left = TriesLeft(); rv == CKR_OK && left >= 0) {
    info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (left == 0) info->flags |= CKF_USER_PIN_LOCKED;
    if (left == 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (left > 0 && left < kPinTries) info->flags |= CKF_USER_PIN_COUNT_LOW;
  }
  return rv;
}

CK_RV CountedLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  const int left = user == CKU_USER ? TriesLeft() : -1;
  if (left == 0) return CKR_PIN_LOCKED;
  const CK_RV rv = g_real->C_Login(session, user, pin, length);
  if (left > 0 && rv == CKR_PIN_INCORRECT) SetTriesLeft(left - 1);
  if (left > 0 && rv == CKR_OK) SetTriesLeft(kPinTries);
  return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  if (!PinPad()) return CountedLogin(session, user, pin, length);
  if (pin != nullptr || length != 0) return CKR_ARGUMENTS_BAD;
  std::FILE* keypad = std::fopen(std::getenv("SB_PINPAD_PIN_FILE"), "r");
  if (keypad == nullptr) return CKR_FUNCTION_CANCELED;
  char typed[64] = {};
  if (std::fread(typed, 1, sizeof typed - 1, keypad) == 0) typed[0] = '\0';
  std::fclose(keypad);
  const std::size_t size = std::strcspn(typed, "\r\n");
  return CountedLogin(session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(typed), static_cast<CK_ULONG>(size));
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
