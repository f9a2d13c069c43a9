// The one check of the default signing service's settings against their rules
// (settings_schema.h), made alike by the service before it reads them (settings.cpp), by
// `signbridge register` before it stores them and by `signbridge doctor`: names, types, allowed
// values, ranges, the members a key source needs, and the settings that go together. Plain JSON
// work, built for every system (the tool runs on Windows too).
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>
#include <vector>

#include "services/openssl/settings_schema.h"

namespace sb::openssl_service {

struct SettingProblem {
  enum class Kind {
    kUnknown,       // no setting of that name; `nearest` names the one probably meant, or is empty
    kNotForSource,  // a member of "key" that the key source `other` does not read
    kWrongType,     // not of the rule's type (ValueKind)
    kNotAllowed,    // a kChoice outside its choices
    kOutOfRange,    // a kInteger outside [min, max]
    kMalformed,     // a kUrls or kOid value of the wrong form
    kMissing,       // required and absent
    kEmpty,         // required, or a kProgram, and an empty string
    kConflict,      // set together with `other`, which excludes it
    kNeeds,         // set so that `other` is needed, and `other` is not set
  };
  Kind kind;
  std::string setting;                                   // "digest", "key.source", "consnet"
  const settings_schema::SettingRule* rule = nullptr;    // null for kUnknown (and for the whole "settings")
  std::string nearest;
  std::string other;
  std::string value;  // for kWrongType, kNotAllowed, kOutOfRange, kMalformed: the value as JSON, shortened
};

// What is wrong with `settings` (the "settings" object of the service's registry entry), in the
// order of its members; empty when the service takes them as they are.
std::vector<SettingProblem> CheckSettings(const Json::Value& settings);

// The values a rule allows, for a message: "sha256, sha384, sha512", "1..600000".
std::string AllowedValues(const settings_schema::SettingRule& rule);

// The settings with every relative path made absolute against `folder`, the folder of the file
// that holds them: the kPath members, and a kProgram given as a path (it has a '/'). Values of
// the wrong type are left for CheckSettings to name. Paths are UTF-8 on every system.
Json::Value WithAbsolutePaths(const Json::Value& settings, const std::filesystem::path& folder);

}  // namespace sb::openssl_service
