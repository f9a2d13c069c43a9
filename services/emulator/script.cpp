/*
 * Turns a JSON behaviour script into a sequence of Behaviour entries per service method, and
 * records calls in a JSON-lines journal. LoadSettings takes the registry settings and finds the
 * script in a file or inline; Script::Parse then runs ParseBehaviour on each entry, and
 * ParseBehaviour uses ParseHresult for the result code. At call time, Script::Next picks the
 * behaviour for each call by counting earlier calls of the same method. Journal::Append writes one
 * compact line per record. Every parser builds its result locally and writes its output only on
 * success.
 */
#include "services/emulator/script.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include "platform/text_conversion.h"

namespace sb::emulator {
namespace {

// The kind decides which keys ParseBehaviour accepts beyond the common four. kConnect, kParameter
// and kPlain add none.
enum class Kind { kConnect, kCreate, kParameter, kGetParameter, kPlain, kIsClosed, kSign, kVerify };

struct MethodInfo {
  const char* name;
  Kind kind;
  std::vector<std::string> arguments;  // text arguments a signature may echo
};

// The table has one fixed order, which ScriptMethods also reports. Only signing methods list
// arguments, and only they accept a signature key, so echo can only appear on them.
const std::vector<MethodInfo>& Methods() {
  static const std::vector<MethodInfo> methods = {
      {"Connect", Kind::kConnect, {}},
      {"CreateXmlContext", Kind::kCreate, {}},
      {"CreateBinaryContext", Kind::kCreate, {}},
      {"SetParameter", Kind::kParameter, {}},
      {"GetParameter", Kind::kGetParameter, {}},
      {"CloseContext", Kind::kPlain, {}},
      {"IsClosed", Kind::kIsClosed, {}},
      {"SignXml",
       Kind::kSign,
       {"doc", "elementUri", "xslt", "xsltUri", "signedProperties", "unsignedProperties", "propertiesNamespaceRef",
        "propertiesNamespacePrefix"}},
      {"VerifyXml", Kind::kVerify, {}},
      {"SignData", Kind::kSign, {"doc", "mimeType", "signedAttributes", "unsignedAttributes"}},
      {"SignHash", Kind::kSign, {"hash", "mimeType", "signedAttributes", "unsignedAttributes"}},
      {"VerifyData", Kind::kVerify, {}},
      {"VerifyHash", Kind::kVerify, {}},
  };
  return methods;
}

const MethodInfo* FindMethod(const std::string& name) {
  for (const auto& m : Methods()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// The signature a signing call returns when the script does not say: base64 of "EMULATED-SIGNATURE".
constexpr char kDefaultSignature[] = "RU1VTEFURUQtU0lHTkFUVVJF";

// Accepts a JSON integer, or a decimal or 0x-hex string with an optional minus. Values from
// INT32_MIN up to 0xFFFFFFFF are kept and their low 32 bits reinterpreted. Example: "0x80004005"
// and -2147467259 give the same HRESULT, because -2147467259 as 32 unsigned bits is 0x80004005.
bool ParseHresult(const Json::Value& value, HRESULT& out) {
  std::int64_t number = 0;
  if (value.isString()) {
    std::string text = value.asString();
    int base = 10;
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && digits.front() == '-') {
      negative = true;
      digits.remove_prefix(1);
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // Checking the magnitude against 0xFFFFFFFF here also keeps the negation below from
    // overflowing int64. Empty digits, as in "" or "-", are refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || magnitude > 0xFFFFFFFFu) {
      return false;
    }
    number = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  } else if (value.isInt64()) {
    number = value.asInt64();
  } else {
    return false;
  }
  if (number < std::numeric_limits<std::int32_t>::min() || number > 0xFFFFFFFFll) return false;
  out = static_cast<HRESULT>(static_cast<std::uint32_t>(number));
  return true;
}

// Checks that every key is in the allowed set for the method's kind, then type- and range-checks
// each key present. Errors are prefixed with the method name, and out is written only on success.
bool ParseBehaviour(const MethodInfo& method, const Json::Value& item, Behaviour& out, std::string& error) {
  const std::string where = std::string("\"") + method.name + "\": ";
  if (!item.isObject()) {
    error = where + "each behaviour must be a JSON object";
    return false;
  }
  std::set<std::string> allowed = {"hresult", "description", "delayMs", "stdout"};
  switch (method.kind) {
    case Kind::kCreate: allowed.insert("context"); break;
    case Kind::kGetParameter: allowed.insert("value"); break;
    case Kind::kIsClosed: allowed.insert("closed"); break;
    case Kind::kSign: allowed.insert("signature"); break;
    case Kind::kVerify: allowed.insert("verdict"); break;
    default: break;
  }
  for (const auto& key : item.getMemberNames()) {
    if (allowed.count(key) == 0) {
      error = where + "\"" + key + "\" does not apply to this method";
      return false;
    }
  }
  Behaviour b;
  if (item.isMember("hresult") && !ParseHresult(item["hresult"], b.hresult)) {
    error = where + "\"hresult\" must be a 32-bit number or a text like \"0x80004005\"";
    return false;
  }
  if (item.isMember("description")) {
    if (!item["description"].isString()) {
      error = where + "\"description\" must be a string";
      return false;
    }
    b.description = OleFromUtf8(item["description"].asString());
  }
  if (item.isMember("delayMs")) {
    const Json::Value& delay = item["delayMs"];
    if (!delay.isUInt() || delay.asUInt() > 600000u) {
      error = where + "\"delayMs\" must be a whole number of milliseconds up to 600000";
      return false;
    }
    b.delay_ms = delay.asUInt();
  }
  if (item.isMember("stdout")) {
    if (!item["stdout"].isString()) {
      error = where + "\"stdout\" must be a string";
      return false;
    }
    b.stdout_text = item["stdout"].asString();
  }
  if (item.isMember("context")) {
    const Json::Value& context = item["context"];
    // Only null or true is accepted. Null makes the create call succeed without a context; true is
    // the same as leaving the key out.
    if (!context.isNull() && !(context.isBool() && context.asBool())) {
      error = where + "\"context\" must be null (no context) or true";
      return false;
    }
    b.null_context = context.isNull();
  }
  if (item.isMember("value")) {
    if (!item["value"].isString()) {
      error = where + "\"value\" must be a string";
      return false;
    }
    b.value = OleFromUtf8(item["value"].asString());
  }
  if (item.isMember("closed")) {
    if (!item["closed"].isBool()) {
      error = where + "\"closed\" must be true or false";
      return false;
    }
    b.closed = item["closed"].asBool();
  }
  if (item.isMember("verdict")) {
    const Json::Value& verdict = item["verdict"];
    if (verdict.isBool()) {
      b.verdict = verdict.asBool() ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (verdict.isInt64() && verdict.asInt64() >= -32768 && verdict.asInt64() <= 65535) {
      b.verdict = static_cast<VARIANT_BOOL>(static_cast<std::uint16_t>(verdict.asInt64() & 0xFFFF));
    } else {
      error = where + "\"verdict\" must be true, false or a 16-bit number (-1 is valid, anything else invalid)";
      return false;
    }
  }
  // The default is set before the key is examined, so a behaviour without a signature key still
  // signs with the default text.
  b.signature.text = OleFromUtf8(kDefaultSignature);
  if (item.isMember("signature")) {
    const Json::Value& signature = item["signature"];
    if (signature.isString()) {
      b.signature.text = OleFromUtf8(signature.asString());
    } else if (signature.isObject() && signature.isMember("repeat") && signature.size() == 2 &&
               signature["repeat"].isString() && !signature["repeat"].asString().empty() &&
               signature["count"].isUInt64()) {
      // The repeat form needs exactly two keys: repeat, a non-empty string, and count, an unsigned
      // number. A missing count reads as null and fails the isUInt64 test.
      b.signature.kind = SignatureSpec::Kind::kRepeat;
      b.signature.text = OleFromUtf8(signature["repeat"].asString());
      b.signature.count = signature["count"].asUInt64();
    } else if (signature.isObject() && signature.isMember("echo") && signature.size() == 1 &&
               signature["echo"].isString()) {
      const std::string argument = signature["echo"].asString();
      // The name must be one of the method's listed text arguments.
      if (std::find(method.arguments.begin(), method.arguments.end(), argument) == method.arguments.end()) {
        error = where + "\"echo\" must name an argument of the method";
        return false;
      }
      b.signature.kind = SignatureSpec::Kind::kEcho;
      b.signature.argument = argument;
    } else {
      error = where +
              "\"signature\" must be a string, {\"repeat\": non-empty string, \"count\": number} or "
              "{\"echo\": argument name}";
      return false;
    }
  }
  out = std::move(b);
  return true;
}

}  // namespace

// Converts through the platform's wide string, then copies each unit into OLECHAR storage.
OleString OleFromUtf8(std::string_view text) {
  const std::wstring wide = sb::platform::WideFromUtf8(text);
  return OleString(wide.begin(), wide.end());
}

// Built once from the method table, so the names and their order match the method keys
// Script::Parse accepts.
const std::vector<std::string>& ScriptMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const auto& m : Methods()) result.emplace_back(m.name);
    return result;
  }();
  return names;
}

// Builds a local Script and moves it into out only after every key has passed, so out is untouched
// on failure. A single behaviour object counts as a sequence of one. Arrays must be non-empty,
// which Next relies on.
bool Script::Parse(const Json::Value& root, Script& out, std::string& error) {
  if (!root.isObject()) {
    error = "the script must be a JSON object";
    return false;
  }
  Script script;
  // default_ answers every method the script leaves out: S_OK, verdict true and the default
  // signature.
  script.default_.signature.text = OleFromUtf8(kDefaultSignature);
  for (const auto& key : root.getMemberNames()) {
    const Json::Value& value = root[key];
    if (key == "supportsErrorInfo") {
      if (!value.isBool()) {
        error = "\"supportsErrorInfo\" must be true or false";
        return false;
      }
      script.supports_error_info_ = value.asBool();
      continue;
    }
    const MethodInfo* method = FindMethod(key);
    if (method == nullptr) {
      error = "\"" + key + "\" is not a method of the service";
      return false;
    }
    std::vector<Behaviour> sequence;
    if (value.isArray()) {
      if (value.empty()) {
        error = "\"" + key + "\": a sequence needs at least one behaviour";
        return false;
      }
      for (const auto& item : value) {
        Behaviour b;
        if (!ParseBehaviour(*method, item, b, error)) return false;
        sequence.push_back(std::move(b));
      }
    } else {
      Behaviour b;
      if (!ParseBehaviour(*method, value, b, error)) return false;
      sequence.push_back(std::move(b));
    }
    script.methods_[key] = std::move(sequence);
  }
  out = std::move(script);
  return true;
}

// Counts every call, scripted or not, so index is the 0-based number of earlier calls of this
// method. Example: with two entries, the calls get entry 0, entry 1, then entry 1 again for the
// third call, since min(2, 1) is 1. A sequence is never empty because Parse rejects empty arrays.
const Behaviour& Script::Next(std::string_view method, std::size_t& index) {
  // The methods called so far, in the order of their first call: a handful, looked up by name.
  auto counted = std::find_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == method; });
  if (counted == calls_.end()) counted = calls_.emplace(calls_.end(), std::string(method), 0);
  index = counted->second++;
  const auto found = methods_.find(method);
  if (found == methods_.end()) return default_;
  const auto& sequence = found->second;
  return sequence[std::min(index, sequence.size() - 1)];
}

namespace {
std::string Utf8Path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
}  // namespace

Journal::~Journal() = default;

bool Journal::Open(const std::filesystem::path& file, std::string& error) {
  // Append mode keeps earlier records. Binary mode avoids newline translation, so each record ends
  // with a single LF.
  file_.open(file, std::ios::binary | std::ios::app);
  if (!file_.is_open()) {
    error = "cannot open the journal " + Utf8Path(file) + " for appending";
    return false;
  }
  return true;
}

// Does nothing when Open failed or was never called. The writer is built on first use and then
// reused. Compact output keeps each record on one line, and emitUTF8 writes non-ASCII characters
// unescaped.
void Journal::Append(const Json::Value& record) {
  if (!file_.is_open()) return;
  if (!writer_) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    writer_.reset(builder.newStreamWriter());
  }
  std::ostringstream line;
  writer_->write(record, &line);
  line << '\n';
  // The whole line is assembled first and written in one call, then flushed out of the stream
  // buffer before Append returns.
  const std::string text = line.str();
  file_.write(text.data(), static_cast<std::streamsize>(text.size()));
  file_.flush();
}

// Fills a local Settings and moves it into out only on success. The script may be a file name, an
// inline object, or absent; absent gives a script with only default behaviour. The journal may be
// absent, which leaves an empty path, but may not be an empty string.
bool LoadSettings(const Json::Value& settings, const std::filesystem::path& base_directory, Settings& out,
                  std::string& error) {
  Settings result;
  // Settings text is UTF-8, so it goes through u8string. Relative paths are joined to
  // base_directory; absolute ones are kept as they are.
  auto resolve = [&](const std::string& path) {
    const std::filesystem::path p(std::u8string(path.begin(), path.end()));  // settings are UTF-8
    return p.is_absolute() ? p : base_directory / p;
  };
  const Json::Value& script = settings["script"];
  if (script.isString()) {
    const auto file = resolve(script.asString());
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      error = "cannot read the script " + Utf8Path(file);
      return false;
    }
    Json::CharReaderBuilder builder;
    // Duplicate keys are refused, so a script file cannot describe the same method twice.
    builder["rejectDupKeys"] = true;
    Json::Value root;
    std::string parse_errors;
    if (!Json::parseFromStream(builder, in, &root, &parse_errors)) {
      error = "the script " + Utf8Path(file) + " is not valid JSON: " + parse_errors;
      return false;
    }
    if (!Script::Parse(root, result.script, error)) {
      // error already holds Script::Parse's message, which is prefixed here with the file name.
      error = "the script " + Utf8Path(file) + ": " + error;
      return false;
    }
  } else if (script.isObject()) {
    if (!Script::Parse(script, result.script, error)) {
      error = "the inline script: " + error;
      return false;
    }
  } else if (!script.isNull()) {
    error = "\"script\" must be a file name or an inline script object";
    return false;
  } else {
    Script::Parse(Json::Value(Json::objectValue), result.script, error);
  }
  const Json::Value& journal = settings["journal"];
  if (journal.isString() && !journal.asString().empty()) {
    result.journal = resolve(journal.asString());
  } else if (!journal.isNull()) {
    error = "\"journal\" must be a file name";
    return false;
  }
  out = std::move(result);
  return true;
}

}  // namespace sb::emulator
