// The emulator's behaviour script and its call journal (the formats are described in README.md).
#pragma once

#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"

namespace sb::emulator {

using OleString = std::basic_string<OLECHAR>;

OleString OleFromUtf8(std::string_view text);

// What the signature of a signing call is made of.
struct SignatureSpec {
  enum class Kind { kText, kRepeat, kEcho };
  Kind kind = Kind::kText;
  OleString text;            // kText: the signature; kRepeat: the unit that is repeated
  std::uint64_t count = 0;   // kRepeat: how many times
  std::string argument;      // kEcho: the name of the argument handed back
};

// What one call of a service method does.
struct Behaviour {
  HRESULT hresult = S_OK;
  std::optional<OleString> description;  // error information attached to a failure
  SignatureSpec signature;
  VARIANT_BOOL verdict = VARIANT_TRUE;
  bool null_context = false;             // create methods: succeed without a context
  std::optional<OleString> value;        // GetParameter: this instead of the stored value
  std::optional<bool> closed;            // IsClosed: this instead of the real state
  std::uint32_t delay_ms = 0;
  std::optional<std::string> stdout_text;  // printed on standard output when the call is made
};

// The service methods a script may describe, plus "Connect" (creation of the service object).
const std::vector<std::string>& ScriptMethods();

class Script {
 public:
  // Parses a script document. On failure returns false and says why in `error`.
  static bool Parse(const Json::Value& root, Script& out, std::string& error);

  // The behaviour of the next call of `method`: the n-th entry of its sequence for its n-th call,
  // the last entry once the sequence is used up, the default behaviour when the script is silent.
  // Also returns the call's index (0 for the first call of the method).
  const Behaviour& Next(std::string_view method, std::size_t& index);

  bool supports_error_info() const { return supports_error_info_; }

 private:
  std::map<std::string, std::vector<Behaviour>, std::less<>> methods_;
  std::vector<std::pair<std::string, std::size_t>> calls_;  // calls so far per method
  Behaviour default_;
  bool supports_error_info_ = true;
};

// The JSON-lines journal: one compact JSON object per line, appended and flushed per record.
// Not synchronised: callers serialise Append.
class Journal {
 public:
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();

  bool Open(const std::filesystem::path& file, std::string& error);
  bool is_open() const { return file_.is_open(); }
  void Append(const Json::Value& record);

 private:
  std::ofstream file_;
  std::unique_ptr<Json::StreamWriter> writer_;
};

// The component's settings from its registry entry: {"script": path or inline object,
// "journal": path}. Relative paths are taken from the folder of the registry entry file.
struct Settings {
  Script script;
  std::filesystem::path journal;
};
bool LoadSettings(const Json::Value& settings, const std::filesystem::path& base_directory, Settings& out,
                  std::string& error);

}  // namespace sb::emulator
