/*
 * Opens a PKCS#11 token through libp11 and keeps it ready for signing. Token::Open gets a shared
 * per-module context from ModuleContext and finds the configured token's slot through Reenumerate.
 * It then takes its own reference to the chosen certificate and copies its label and id, so the
 * certificate is read without logging in. Unlock logs in when the token requires it, by PIN file,
 * by PIN-pad or by a PIN the user types with retries, and then finds the private key by key.object
 * label or by the certificate's id; Lock logs out. ListTokenCertificates reuses the same slot
 * lookup to produce a listing without choosing a certificate.
 */
#include "services/openssl/token.h"

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <new>

#include "services/openssl/service_error.h"

namespace sb::openssl_service {

namespace {

// PKCS#11 return codes the login can end with (they reach OpenSSL's error queue as reasons).
constexpr unsigned long kPinIncorrect = 0xA0;
constexpr unsigned long kPinInvalid = 0xA1;
constexpr unsigned long kPinLenRange = 0xA2;
constexpr unsigned long kPinLocked = 0xA4;

// At most this many PINs typed by the user per signing, whatever the token still allows.
constexpr int kPinRounds = 3;

// One libp11 context per module while tokens of it are open: a second context would initialise
// the module again, and finalising it under another user would end that user's sessions. It is
// finalised when the last user goes, so a token plugged in later is seen by the next one.
std::shared_ptr<PKCS11_CTX> ModuleContext(const std::string& module) {
  static std::mutex mutex;
  // The map is heap-allocated and never freed, so it is not destroyed at program exit.
  static auto* contexts = new std::map<std::string, std::weak_ptr<PKCS11_CTX>>();
  std::lock_guard lock(mutex);
  // operator[] inserts an empty weak_ptr for a module seen for the first time. lock() yields null
  // there, and also after the last owner released the context, so a fresh context is loaded in
  // both cases.
  if (std::shared_ptr<PKCS11_CTX> open = (*contexts)[module].lock()) return open;
  PKCS11_CTX* ctx = PKCS11_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  // On load failure the entry stays an expired weak_ptr and the caller gets null, which OpenSlots
  // reports as the key.module failure.
  if (PKCS11_CTX_load(ctx, module.c_str()) != 0) {
    PKCS11_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  // The deleter runs when the last Slots holding this context goes, so a later call loads the
  // module again.
  std::shared_ptr<PKCS11_CTX> open(ctx, [](PKCS11_CTX* c) {
    PKCS11_CTX_unload(c);
    PKCS11_CTX_free(c);
  });
  (*contexts)[module] = open;
  return open;
}

// The PKCS#11 reason of the latest failure in OpenSSL's error queue (0 when none); clears it.
unsigned long TokenFailure() {
  unsigned long reason = 0;
  // Drains the whole queue and keeps the last reason that falls between kPinIncorrect and
  // kPinLocked inclusive. Any other reasons are dropped, leaving 0 when no PIN reason was queued.
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    const unsigned long r = ERR_GET_REASON(code);
    if (r >= kPinIncorrect && r <= kPinLocked) reason = r;
  }
  return reason;
}

bool IsSigningCertificate(X509* x) {
  // A non-zero X509_check_ca result excludes the certificate. A certificate with no key usage
  // extension is accepted. Otherwise it needs the digital signature or non-repudiation bit.
  if (X509_check_ca(x) != 0) return false;
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return true;
  return (X509_get_key_usage(x) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

std::string NotAfter(X509* x) {
  std::tm tm{};
  // Unparsable dates show as "?". The 16-byte buffer holds the 10 characters of dd.mm.yyyy plus
  // the terminator.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm) != 1) return "?";
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%d.%m.%Y", &tm);
  return buffer;
}

std::string Quoted(const std::string& text) { return "«" + text + "»"; }

std::string Listing(const std::vector<TokenCertificate>& certificates) {
  std::string out;
  for (const TokenCertificate& c : certificates) {
    // Each entry starts with a newline and a bullet, so the listing can follow the colon at the
    // end of a failure message.
    out += "\n• " + Quoted(c.label) + ": " + c.subject + ", действителен до " + c.not_after;
  }
  return out;
}

}  // namespace

// Owns the slot array from PKCS11_enumerate_slots; slot points into that array, so it dangles
// after Release or a new enumeration.
struct Token::Slots {
  // Declared first, so it is destroyed last: ~Slots releases the array while the context that
  // enumerated it is still alive.
  std::shared_ptr<PKCS11_CTX> ctx;  // outlives the slots
  PKCS11_SLOT* list = nullptr;
  unsigned int count = 0;
  PKCS11_SLOT* slot = nullptr;  // the configured token's

  ~Slots() { Release(); }
  void Release() {
    if (list != nullptr) PKCS11_release_all_slots(ctx.get(), list, count);
    list = nullptr;
    count = 0;
    slot = nullptr;
  }
};

// Each key is OpenSSL's short name, or the dotted OID when the object has no NID. Values are
// converted to UTF-8, with "?" when conversion fails. Example: C=RU, O=X, CN=Y gives "CN=Y, C=RU,
// O=X".
std::string SubjectLine(X509* certificate) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  std::string common;
  std::string rest;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    std::string key;
    if (nid != NID_undef) {
      key = OBJ_nid2sn(nid);
    } else {
      char dotted[128];
      OBJ_obj2txt(dotted, sizeof dotted, object, 1);
      key = dotted;
    }
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    const std::string value = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : "?";
    OPENSSL_free(utf8);
    std::string& into = nid == NID_commonName ? common : rest;
    if (!into.empty()) into += ", ";
    into += key + "=" + value;
  }
  // Name conversions can leave errors queued; clearing them keeps a later TokenFailure from
  // reading them.
  ERR_clear_error();
  // The name a person goes by first, then the rest as the certificate orders it.
  if (common.empty()) return rest;
  return rest.empty() ? common : common + ", " + rest;
}

// Finds the configured token among freshly read slots (token information, such as what its PIN
// counter says, is read with them).
bool Token::Reenumerate() {
  // The old array is released before enumerating again, so slot pointers taken earlier must not be
  // reused.
  slots_->Release();
  if (PKCS11_enumerate_slots(slots_->ctx.get(), &slots_->list, &slots_->count) != 0) {
    ERR_clear_error();
    slots_->list = nullptr;
    slots_->count = 0;
    return false;
  }
  for (unsigned int i = 0; i < slots_->count; ++i) {
    PKCS11_TOKEN* token = slots_->list[i].token;
    // The first initialised token whose label equals key.label wins; slot numbers play no part.
    if (token != nullptr && token->initialized && token->label != nullptr && settings_->token_label == token->label) {
      slots_->slot = &slots_->list[i];
      return true;
    }
  }
  return false;
}

namespace {

// The module's context and the configured token's slot, or a failure naming the setting.
void OpenSlots(const Settings& s, const std::function<bool()>& reenumerate, std::shared_ptr<PKCS11_CTX>& ctx) {
  ctx = ModuleContext(s.module);
  // OpenSlots returns only with ctx set and slots_->slot pointing at the configured token.
  if (ctx == nullptr) FailService("Не удаётся загрузить модуль PKCS#11 (параметр key.module)", "key.module = " + s.module);
  if (!reenumerate()) {
    FailService("Токен " + Quoted(s.token_label) + " не найден" +
                (s.certificate_object.empty() ? std::string() : " или на нём нет сертификата " + Quoted(s.certificate_object)));
  }
}

// The returned PKCS11_CERT pointers point into the array libp11 gave for this token. They are only
// usable while the slots are not released or enumerated again. An enumeration failure counts as no
// certificates.
std::vector<std::pair<PKCS11_CERT*, TokenCertificate>> SigningCertificates(PKCS11_TOKEN* token) {
  PKCS11_CERT* certs = nullptr;
  unsigned int count = 0;
  if (PKCS11_enumerate_certs(token, &certs, &count) != 0) {
    ERR_clear_error();
    count = 0;
  }
  std::vector<std::pair<PKCS11_CERT*, TokenCertificate>> out;
  for (unsigned int i = 0; i < count; ++i) {
    X509* x = certs[i].x509;
    if (x == nullptr || !IsSigningCertificate(x)) continue;
    out.push_back({&certs[i], TokenCertificate{certs[i].label != nullptr ? certs[i].label : "", SubjectLine(x), NotAfter(x)}});
  }
  return out;
}

}  // namespace

std::unique_ptr<Token> Token::Open(const Settings& s) {
  // The Token exists before OpenSlots so the lambda can call its Reenumerate. A throw later frees
  // it through the unique_ptr, and the destructor does nothing because it never logged in.
  std::unique_ptr<Token> t(new Token());
  t->settings_ = &s;
  t->slots_ = std::make_unique<Slots>();
  OpenSlots(s, [&] { return t->Reenumerate(); }, t->slots_->ctx);
  const std::string token = Quoted(s.token_label);
  PKCS11_CERT* chosen = nullptr;
  if (!s.certificate_object.empty()) {
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    if (PKCS11_enumerate_certs(t->slots_->slot->token, &certs, &count) != 0) {
      ERR_clear_error();
      count = 0;
    }
    for (unsigned int i = 0; i < count && chosen == nullptr; ++i) {
      // An explicitly named certificate is matched by exact label and must carry an X509. No
      // signing-usage check is applied to it.
      if (certs[i].label != nullptr && s.certificate_object == certs[i].label && certs[i].x509 != nullptr) chosen = &certs[i];
    }
    if (chosen == nullptr) FailService("Токен " + token + " не найден или на нём нет сертификата " + Quoted(s.certificate_object));
  } else {
    const auto candidates = SigningCertificates(t->slots_->slot->token);
    if (candidates.empty()) FailService("На токене " + token + " нет сертификата для подписи");
    if (candidates.size() > 1) {
      std::vector<TokenCertificate> listed;
      for (const auto& c : candidates) listed.push_back(c.second);
      FailService("На токене " + token +
                  " несколько сертификатов для подписи; укажите метку нужного в параметре key.object:" + Listing(listed));
    }
    // Reached only with exactly one candidate; zero or several have already failed.
    chosen = candidates.front().first;
  }
  // The extra reference lets certificate_ outlive the libp11 certificate array, which Reenumerate
  // releases with the slots.
  X509_up_ref(chosen->x509);
  t->certificate_.reset(chosen->x509);
  t->certificate_label_ = chosen->label != nullptr ? chosen->label : "";
  // The id is kept as bytes so Unlock can find the key with the same id.
  t->certificate_id_.assign(chosen->id, chosen->id + chosen->id_len);
  return t;
}

Token::~Token() {
  // slots_ may be empty on a Token whose setup did not finish, hence the check before touching the
  // slot.
  if (logged_in_ && slots_ && slots_->slot != nullptr) {
    PKCS11_logout(slots_->slot);
    ERR_clear_error();
  }
}

bool Token::needs_user() const {
  const PKCS11_TOKEN* token = slots_->slot->token;
  // Example: no pinFile, a reader with secureLogin and key.pin not "ask" gives true. A pinFile
  // always gives false.
  if (!settings_->pin_file.empty() || !token->loginRequired) return false;
  return settings_->ask_pin || token->secureLogin;
}

EVP_PKEY* Token::Unlock(consent::Gate& gate) {
  const Settings& s = *settings_;
  const std::string token = Quoted(s.token_label);
  // Branches are tried in order: PIN file, then PIN-pad, then asking. With none of them, login is
  // skipped and the key lookup below may fail with the PIN hint.
  if (!logged_in_ && slots_->slot->token->loginRequired) {
    consent::Gate::PinQuestion question;
    question.token = s.token_label;
    question.signer = SubjectLine(certificate_.get());
    // Every path ends in FailService: a locked PIN, a wrong PIN for the three PIN reasons, and a
    // generic login failure otherwise.
    const auto login_failed = [&](unsigned long reason) {
      if (reason == kPinLocked) FailService("PIN-код токена " + token + " заблокирован");
      if (reason == kPinIncorrect || reason == kPinInvalid || reason == kPinLenRange) {
        FailService("Неверный PIN-код токена " + token);
      }
      FailService("Не удаётся войти в токен " + token);
    };
    if (!s.pin_file.empty()) {
      std::string pin = ReadSecretFile(s.pin_file, "PIN-код токена", "key.pinFile");
      const int rc = PKCS11_login(slots_->slot, 0, pin.c_str());
      // Wiped right after the attempt, before its result is checked.
      WipeSecret(pin);
      if (rc != 0) login_failed(TokenFailure());
      logged_in_ = true;
    } else if (slots_->slot->token->secureLogin) {
      if (auto refusal = gate.TellPinPad(question)) throw ServiceError(E_ABORT, refusal->description, refusal->detail);
      // No PIN from here: the reader asks for it on its own keypad.
      if (PKCS11_login(slots_->slot, 0, nullptr) != 0) login_failed(TokenFailure());
      logged_in_ = true;
    } else if (s.ask_pin) {
      // What the token says of its PIN now (an earlier login may have reset its counter).
      if (!Reenumerate()) FailService("Токен " + token + " отключён");
      // round counts from 1. Example: three wrong PINs ask three times and re-read the token after
      // rounds 1 and 2, then fail on round 3 as a wrong PIN. A lock reported by the token ends the
      // loop before the next question.
      for (int round = 1;; ++round) {
        const PKCS11_TOKEN* info = slots_->slot->token;
        if (info->userPinLocked) FailService("PIN-код токена " + token + " заблокирован");
        question.count_low = info->userPinCountLow != 0;
        question.final_try = info->userPinFinalTry != 0;
        consent::SecretText pin;
        if (auto refusal = gate.AskPin(question, pin)) throw ServiceError(E_ABORT, refusal->description, refusal->detail);
        const int rc = PKCS11_login(slots_->slot, 0, pin.c_str());
        pin.Clear();
        if (rc == 0) break;
        const unsigned long reason = TokenFailure();
        // Non-PIN failures, such as a removed token, end at once instead of asking again.
        if (reason != kPinIncorrect && reason != kPinInvalid && reason != kPinLenRange) login_failed(reason);
        if (round == kPinRounds) login_failed(reason);
        // Read the token again: its PIN counter has changed.
        if (!Reenumerate()) FailService("Токен " + token + " отключён");
        question.wrong_before = true;
      }
      logged_in_ = true;
    }
  }
  PKCS11_KEY* keys = nullptr;
  unsigned int count = 0;
  // An enumeration failure counts as no keys.
  if (PKCS11_enumerate_keys(slots_->slot->token, &keys, &count) != 0) {
    ERR_clear_error();
    count = 0;
  }
  PKCS11_KEY* chosen = nullptr;
  for (unsigned int i = 0; i < count && chosen == nullptr; ++i) {
    // With key.object set, only the label decides. Otherwise the id must match byte for byte, so
    // an empty certificate id matches the first key that also has an empty id.
    const bool by_label = !s.key_object.empty() && keys[i].label != nullptr && s.key_object == keys[i].label;
    const bool by_id = s.key_object.empty() && keys[i].id_len == certificate_id_.size() &&
                       std::equal(certificate_id_.begin(), certificate_id_.end(), keys[i].id);
    if (by_label || by_id) chosen = &keys[i];
  }
  const std::string which = s.key_object.empty() ? "Закрытый ключ сертификата " + Quoted(certificate_label_)
                                                 : "Закрытый ключ " + Quoted(s.key_object);
  if (chosen == nullptr) {
    // A token needing login but not logged in gets the message variant that adds a PIN hint.
    if (!logged_in_ && slots_->slot->token->loginRequired) {
      FailService(which + " на токене " + token + " не найден или для него нужен PIN-код (pinFile не задан)");
    }
    FailService(which + " на токене " + token + " не найден");
  }
  // The header documents this as a new reference that the caller owns.
  EVP_PKEY* key = PKCS11_get_private_key(chosen);
  if (key == nullptr) {
    ERR_clear_error();
    FailService(which + " на токене " + token + " не читается");
  }
  return key;
}

void Token::Lock() {
  // Slots are kept, so a later Unlock can log in again.
  if (!logged_in_) return;
  PKCS11_logout(slots_->slot);
  ERR_clear_error();
  logged_in_ = false;
}

std::vector<TokenCertificate> ListTokenCertificates(const Settings& settings) {
  // As a friend it builds a Token without a chosen certificate. The listed strings are moved out
  // before probe releases the slots that the certificate pointers refer to.
  Token probe;
  probe.settings_ = &settings;
  probe.slots_ = std::make_unique<Token::Slots>();
  OpenSlots(settings, [&] { return probe.Reenumerate(); }, probe.slots_->ctx);
  std::vector<TokenCertificate> out;
  for (auto& c : SigningCertificates(probe.slots_->slot->token)) out.push_back(std::move(c.second));
  return out;
}

}  // namespace sb::openssl_service
