/*
 * Validates the settings JSON against the rule table kSettingRules and rewrites relative paths in
 * it. Checker walks the settings object and its nested objects and looks each member up by its
 * dotted name. It records problems in the order it finds them: unknown members with a suggested
 * near name, members the chosen key source does not use, wrong values, missing required members,
 * and pairs of members that conflict or depend on each other. CheckSettings returns that list for
 * ParseSettings to report. WithAbsolutePaths rewrites path and program members relative to a given
 * folder.
 */
#include "services/openssl/settings_schema.h"
#include "services/openssl/settings_check.h"

#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sb::openssl_service {
namespace {

namespace schema = settings_schema;
using schema::SettingRule;
using schema::ValueKind;

// A linear search of the rule table by full dotted name; the returned pointer refers into the
// table and is stored in SettingProblem.
const SettingRule* FindRule(std::string_view name) {
  for (const SettingRule& rule : schema::kSettingRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// "key.file" -> "key", "digest" -> "".
std::string_view Parent(std::string_view name) {
  // Only the first dot counts, so setting names nest one level deep.
  const auto dot = name.find('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Edits between two names (insertions, deletions, substitutions and swaps of neighbours), letter
// case aside.
std::size_t Distance(std::string_view a_text, std::string_view b_text) {
  const std::string a = Lower(a_text), b = Lower(b_text);
  // d[i][j] is the distance between the first i letters of a and the first j letters of b; row and
  // column 0 count pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of two neighbours costs one edit: "consnet" and "consent" differ by swapping n and
      // e, so their distance is 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known setting of the same object nearest to `name` ("consnet" -> "consent"), when one is
// near enough to be the one meant.
std::string Nearest(std::string_view parent, std::string_view name) {
  std::string best;
  std::size_t best_distance = 0;
  for (const SettingRule& rule : schema::kSettingRules) {
    if (Parent(rule.name) != parent) continue;
    const std::string_view candidate = parent.empty() ? rule.name : rule.name.substr(parent.size() + 1);
    const std::size_t distance = Distance(name, candidate);
    // The allowed distance is a third of the shorter name, and at least 1. For "consnet" against
    // "consent" (7 letters each) the bound is 2, so distance 1 is accepted, while a three-letter
    // name may be off by one edit only.
    const std::size_t bound = std::max<std::size_t>(1, std::min(name.size(), candidate.size()) / 3);
    // The strict comparison keeps the earliest rule among equally near ones.
    if (distance <= bound && (best.empty() || distance < best_distance)) {
      // The full dotted name is returned, for example "key.file" for a misspelled member of "key".
      best = std::string(rule.name);
      best_distance = distance;
    }
  }
  return best;
}

// http://host[:port][/path][?query], no user information.
bool IsHttpAddress(const std::string& url) {
  // At least one character must follow the scheme, which is matched without regard to letter case.
  if (url.size() < 8 || Lower(url.substr(0, 7)) != "http://") return false;
  const std::string rest = url.substr(7);
  // The authority runs up to the first '/', '?' or '#'. An '@' in it would carry user information
  // and is refused.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  if (authority.front() == '[') {  // [IPv6]:port
    const auto close = authority.find(']');
    // close == 1 is an empty "[]". After the bracket, only nothing, or ':' followed by one or more
    // digits, may follow.
    if (close == std::string::npos || close == 1) return false;
    const std::string after = authority.substr(close + 1);
    return after.empty() || (after.size() > 1 && after[0] == ':' &&
                             std::all_of(after.begin() + 1, after.end(), [](unsigned char c) { return std::isdigit(c); }));
  }
  const auto colon = authority.find(':');
  if (colon == 0) return false;
  if (colon == std::string::npos) return true;
  const std::string port = authority.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

class Checker {
 public:
  std::vector<SettingProblem> Run(const Json::Value& settings) {
    // Null settings have no problems, matching ParseSettings, which returns defaults for them; any
    // other non-object gets one wrong-type problem with no rule.
    if (settings.isNull()) return {};
    if (!settings.isObject()) {
      Add(SettingProblem::Kind::kWrongType, "settings", nullptr);
      return problems_;
    }
    CheckObject(settings, "");
    return problems_;
  }

 private:
  void Add(SettingProblem::Kind kind, std::string setting, const SettingRule* rule, std::string nearest = {},
           std::string other = {}) {
    problems_.push_back(SettingProblem{kind, std::move(setting), rule, std::move(nearest), std::move(other), {}});
  }

  // The members of the object `parent` ("" for the settings themselves, "key", "timestamp").
  void CheckObject(const Json::Value& object, std::string_view parent) {
    // prefix turns a member name into its dotted rule name: "file" in "key" becomes "key.file".
    const std::string prefix = parent.empty() ? std::string() : std::string(parent) + ".";
    // The key source decides which members of "key" are read.
    unsigned source = 0;
    std::string source_name;
    if (parent == schema::kKey && object[schema::kSource].isString()) {
      source_name = object[schema::kSource].asString();
      if (source_name == schema::kSourcePkcs12) source = schema::kForPkcs12;
      if (source_name == schema::kSourcePem) source = schema::kForPem;
      if (source_name == schema::kSourcePkcs11) source = schema::kForPkcs11;
    }
    for (const std::string& member : object.getMemberNames()) {
      const std::string name = prefix + member;
      const SettingRule* rule = FindRule(name);
      if (rule == nullptr) {
        Add(SettingProblem::Kind::kUnknown, name, nullptr, Nearest(parent, member));
        continue;
      }
      // A member of another source is reported instead of being checked, so its value cannot raise
      // a second problem.
      if (source != 0 && (rule->sources & source) == 0) {
        Add(SettingProblem::Kind::kNotForSource, name, rule, {}, source_name);
        continue;
      }
      CheckValue(object[member], name, *rule);
    }
    for (const SettingRule& rule : schema::kSettingRules) {
      // Skips rules that are optional, belong to another object or are present here; presence is
      // tested by the name without its prefix.
      if (!rule.required || Parent(rule.name) != parent || object.isMember(std::string(rule.name.substr(prefix.size())))) {
        continue;
      }
      // A member of "key" is needed only by the sources it belongs to, once the source is known.
      if (parent == schema::kKey && rule.sources != schema::kForAnySource && (rule.sources & source) == 0) continue;
      Add(SettingProblem::Kind::kMissing, std::string(rule.name), &rule);
    }
    if (parent == schema::kKey) {
      const Json::Value& pin_file = object[schema::kPinFile];
      // An empty pinFile does not conflict with key.pin.
      if (object.isMember(schema::kPin) && pin_file.isString() && !pin_file.asString().empty()) {
        Add(SettingProblem::Kind::kConflict, "key.pin", FindRule("key.pin"), {}, "key.pinFile");
      }
    }
    if (parent.empty()) {
      const Json::Value& validate = object["validateChain"];
      const Json::Value& anchors = object["trustAnchorsFile"];
      // validateChain set to true needs a non-empty trustAnchorsFile.
      if (validate.isBool() && validate.asBool() && !(anchors.isString() && !anchors.asString().empty())) {
        Add(SettingProblem::Kind::kNeeds, "validateChain", FindRule("validateChain"), {}, "trustAnchorsFile");
      }
    }
  }

  void CheckValue(const Json::Value& value, const std::string& name, const SettingRule& rule) {
    using Kind = SettingProblem::Kind;
    // Each problem of a value carries the value.
    const auto report = [&](Kind kind, const std::string& setting, const SettingRule* with) {
      // Every problem raised through report gets the shortened offending value attached right
      // after Add.
      Add(kind, setting, with);
      problems_.back().value = Shortened(value);
    };
    switch (rule.kind) {
      case ValueKind::kMembers:
        if (!value.isObject()) return report(Kind::kWrongType, name, &rule);
        // A nested object is checked with its own dotted name as the parent.
        return CheckObject(value, name);
      case ValueKind::kText:
      case ValueKind::kPath:
      case ValueKind::kProgram:
        if (!value.isString()) return report(Kind::kWrongType, name, &rule);
        // An empty string is reported only for required members and for programs; an empty
        // optional text or path is allowed.
        if (value.asString().empty() && (rule.required || rule.kind == ValueKind::kProgram)) report(Kind::kEmpty, name, &rule);
        return;
      case ValueKind::kChoice: {
        if (!value.isString()) return report(Kind::kWrongType, name, &rule);
        const std::string text = value.asString();
        if (std::find(rule.choices.begin(), rule.choices.end(), text) == rule.choices.end()) {
          report(Kind::kNotAllowed, name, &rule);
        }
        return;
      }
      case ValueKind::kBool:
        if (!value.isBool()) report(Kind::kWrongType, name, &rule);
        return;
      case ValueKind::kInteger:
        if (!value.isIntegral()) return report(Kind::kWrongType, name, &rule);
        // An integer beyond the int64 range (a large unsigned value) counts as out of range.
        if (!value.isInt64() || value.asInt64() < rule.min || value.asInt64() > rule.max) report(Kind::kOutOfRange, name, &rule);
        return;
      case ValueKind::kUrls:
        if (!value.isArray()) return report(Kind::kWrongType, name, &rule);
        if (value.empty()) return report(Kind::kEmpty, name, &rule);
        for (const Json::Value& url : value) {
          // The first bad entry ends the check, so a list gives at most one problem.
          if (!url.isString() || !IsHttpAddress(url.asString())) return report(Kind::kMalformed, name, &rule);
        }
        return;
      case ValueKind::kOid:
        if (!value.isString()) return report(Kind::kWrongType, name, &rule);
        // An empty OID is accepted.
        if (!value.asString().empty() && !schema::IsDottedOid(value.asString())) report(Kind::kMalformed, name, &rule);
        return;
    }
  }

  // The value as compact JSON, at most 60 bytes of it.
  static std::string Shortened(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    // Objects and non-empty arrays are not written out, while an empty array still shows as "[]".
    std::string text = value.isObject() ? "{…}" : value.isArray() && !value.empty() ? "[…]" : Json::writeString(writer, value);
    if (text.size() > 60) {
      std::size_t cut = 57;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      text = text.substr(0, cut) + "...";
    }
    return text;
  }

  std::vector<SettingProblem> problems_;
};

// The member `name` ("key.file", "pinentry") of `settings`, or null.
Json::Value* Member(Json::Value& settings, std::string_view name) {
  // Resolves one level of dotting. operator[] is used only after isMember, so a lookup never adds
  // a member, and the returned pointer points into settings.
  const std::string_view parent = Parent(name);
  Json::Value* object = &settings;
  if (!parent.empty()) {
    if (!settings.isObject() || !settings.isMember(std::string(parent))) return nullptr;
    object = &settings[std::string(parent)];
    name = name.substr(parent.size() + 1);
  }
  if (!object->isObject() || !object->isMember(std::string(name))) return nullptr;
  return &(*object)[std::string(name)];
}

}  // namespace

std::vector<SettingProblem> CheckSettings(const Json::Value& settings) { return Checker().Run(settings); }

std::string AllowedValues(const SettingRule& rule) {
  std::string out;
  // Integer rules print their range, for example "10..3600"; choice rules print their choices
  // joined by ", ".
  if (rule.kind == ValueKind::kInteger) return std::to_string(rule.min) + ".." + std::to_string(rule.max);
  for (const std::string_view choice : rule.choices) out += (out.empty() ? "" : ", ") + std::string(choice);
  return out;
}

Json::Value WithAbsolutePaths(const Json::Value& settings, const std::filesystem::path& folder) {
  // Works on a copy; settings that are not an object are returned unchanged.
  Json::Value out = settings;
  if (!out.isObject()) return out;
  for (const SettingRule& rule : schema::kSettingRules) {
    if (rule.kind != ValueKind::kPath && rule.kind != ValueKind::kProgram) continue;
    Json::Value* value = Member(out, rule.name);
    if (value == nullptr || !value->isString() || value->asString().empty()) continue;
    const std::string text = value->asString();
    // A program without a '/' is a name that PATH finds.
    if (rule.kind == ValueKind::kProgram && text.find('/') == std::string::npos) continue;
    // Building the path from a u8string treats the bytes as UTF-8 rather than in the locale's
    // encoding.
    const std::filesystem::path path(std::u8string(text.begin(), text.end()));
    if (!path.is_relative()) continue;
    // lexically_normal resolves "." and ".." as text: folder "/etc/sb" with "keys/../k.pem" gives
    // "/etc/sb/k.pem".
    const std::u8string absolute = (folder / path).lexically_normal().u8string();
    *value = std::string(absolute.begin(), absolute.end());
  }
  return out;
}

}  // namespace sb::openssl_service
