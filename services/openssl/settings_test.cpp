// The one check of the service's settings (settings_check.h) and the service's reading of them
// (settings.h) agree: what the check lets through the service takes, what it refuses the service
// refuses with the same setting named.

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "services/openssl/service_error.h"
#include "services/openssl/settings.h"
#include "services/openssl/settings_check.h"

namespace sb::openssl_service {
namespace {

namespace schema = settings_schema;
using Kind = SettingProblem::Kind;

// Parses `text` with jsoncpp's CharReader. A parse failure is a non-fatal test failure that
// reports the text and the reader's errors, and whatever value the reader left is still returned,
// so the case carries on.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << ": " << errors;
  return value;
}

// What ParseSettings says of `settings`; empty when it takes them.
std::string ServiceRefusal(const Json::Value& settings) {
  // ParseSettings is called only for whether it throws. A ServiceError's what() is the refusal,
  // and an exception of any other type propagates and fails the test.
  try {
    ParseSettings(settings);
    return {};
  } catch (const ServiceError& e) {
    return e.what();
  }
}

// Each case holds exactly one mistake, so CheckSettings must report one problem of the stated kind
// and setting. The service must refuse the same settings with a message that starts with the
// common prefix and contains the case's fragment.
TEST(SettingsCheck, NamesEveryMistakeAsTheServiceDoes) {
  // A complete pkcs12 key without its closing brace, so a case can append one more member of "key"
  // and then close both objects itself.
  const std::string p12 = R"("key": {"source": "pkcs12", "file": "/k/signer.p12")";
  const struct {
    std::string settings;
    Kind kind;
    std::string setting;
    // Compared with `nearest` for kUnknown and with `other` otherwise; "consnet" expects
    // "consent", while "key.keyFile" under pkcs12 expects "pkcs12", the source that does not read
    // it.
    std::string nearest_or_other;  // the name suggested, or the other setting concerned
    // A fragment searched for with find, not the whole message.
    std::string service_says;      // part of the service's description
  } cases[] = {
      {R"({"consent": "alow"})", Kind::kNotAllowed, "consent", "", "«consent» должен быть одним из: ask, allow, deny"},
      {R"({"digest": "sha265"})", Kind::kNotAllowed, "digest", "", "«digest» должен быть одним из: sha256, sha384, sha512"},
      {R"({"digest": ""})", Kind::kNotAllowed, "digest", "", "«digest»"},
      {R"({"validateChain": "yes", "trustAnchorsFile": "/ca.pem"})", Kind::kWrongType, "validateChain", "",
       "«validateChain» должен быть true или false"},
      {R"({"consnet": "allow"})", Kind::kUnknown, "consnet", "consent",
       "неизвестный параметр «consnet» — возможно, имелся в виду «consent»"},
      {R"({"Digest": "sha256"})", Kind::kUnknown, "Digest", "digest", "«Digest»"},
      {R"({"frobnicate": 1})", Kind::kUnknown, "frobnicate", "", "неизвестный параметр «frobnicate»"},
      {"{" + p12 + R"(, "passwrdFile": "/k/pw.txt"}})", Kind::kUnknown, "key.passwrdFile", "key.passwordFile",
       "«key.passwrdFile» — возможно, имелся в виду «key.passwordFile»"},
      {R"({"timestamp": {"urls": ["http://tsa/"], "trustAnchorsFile": "/t.pem", "timeoutMS": 5000}})", Kind::kUnknown,
       "timestamp.timeoutMS", "timestamp.timeoutMs", "«timestamp.timeoutMS»"},
      {"{" + p12 + R"(, "keyFile": "/k/signer.key"}})", Kind::kNotForSource, "key.keyFile", "pkcs12",
       "«key.keyFile» не используется при key.source = pkcs12"},
      {R"({"key": {"source": "pkcs12"}})", Kind::kMissing, "key.file", "", "«key.file» не задан"},
      {R"({"key": {"source": "pem", "keyFile": "", "certificateFile": "/c.pem"}})", Kind::kEmpty, "key.keyFile", "",
       "«key.keyFile» пуст"},
      {R"({"key": {"file": "/k/signer.p12"}})", Kind::kMissing, "key.source", "", "«key.source» не задан"},
      {R"({"key": {"source": "hsm"}})", Kind::kNotAllowed, "key.source", "", "должен быть одним из: pkcs12, pem, pkcs11"},
      {R"({"key": "signer.p12"})", Kind::kWrongType, "key", "", "«key» должен быть объектом"},
      {R"({"key": {"source": "pkcs11", "token": "t", "pin": "1234"}})", Kind::kNotAllowed, "key.pin", "",
       "«key.pin» может быть только \"ask\""},
      {R"({"key": {"source": "pkcs11", "token": "t", "pin": "ask", "pinFile": "/p"}})", Kind::kConflict, "key.pin",
       "key.pinFile", "«key.pin» и key.pinFile не задаются вместе"},
      {"{" + p12 + R"(, "pin": "ask"}})", Kind::kNotForSource, "key.pin", "pkcs12", "«key.pin» не используется"},
      {R"({"validateChain": true})", Kind::kNeeds, "validateChain", "trustAnchorsFile",
       "«trustAnchorsFile» нужен при validateChain = true"},
      {R"({"xmlMaxDepth": 1000})", Kind::kOutOfRange, "xmlMaxDepth", "", "«xmlMaxDepth» должен быть числом от 1 до 256"},
      {R"({"xmlMaxDepth": 2.5})", Kind::kWrongType, "xmlMaxDepth", "", "«xmlMaxDepth» должен быть числом от 1 до 256"},
      {R"({"xsltOperationLimit": 18446744073709551615})", Kind::kOutOfRange, "xsltOperationLimit", "",
       "«xsltOperationLimit» должен быть числом от 1000 до 1000000000000"},
      {R"({"consentLines": "20"})", Kind::kWrongType, "consentLines", "", "«consentLines» должен быть числом"},
      {R"({"pinentry": ""})", Kind::kEmpty, "pinentry", "", "«pinentry» пуст"},
      {R"({"textMode": "utf8"})", Kind::kNotAllowed, "textMode", "", "«textMode» должен быть одним из: auto, ansi, utf16"},
      {R"({"timestamp": {"urls": ["https://tsa/"], "trustAnchorsFile": "/t.pem"}})", Kind::kMalformed, "timestamp.urls",
       "", "«timestamp.urls» должен содержать только адреса вида http://"},
      {R"({"timestamp": {"urls": ["http://user:pw@tsa/"], "trustAnchorsFile": "/t.pem"}})", Kind::kMalformed,
       "timestamp.urls", "", "«timestamp.urls»"},
      {R"({"timestamp": {"urls": [], "trustAnchorsFile": "/t.pem"}})", Kind::kEmpty, "timestamp.urls", "",
       "«timestamp.urls» должен быть непустым списком адресов http://"},
      {R"({"timestamp": {"urls": ["http://tsa/"], "policy": "1.2.x", "trustAnchorsFile": "/t.pem"}})", Kind::kMalformed,
       "timestamp.policy", "", "«timestamp.policy» должен быть OID в точечной записи"},
      {R"({"timestamp": {"urls": ["http://tsa/"]}})", Kind::kMissing, "timestamp.trustAnchorsFile", "",
       "«timestamp.trustAnchorsFile» не задан"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Json::Value settings = Parse(c.settings);
    const std::vector<SettingProblem> problems = CheckSettings(settings);
    // A count other than one ends the whole test here, not just this case, because ASSERT returns
    // from the test body.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, c.kind);
    EXPECT_EQ(problems[0].setting, c.setting);
    EXPECT_EQ(c.kind == Kind::kUnknown ? problems[0].nearest : problems[0].other, c.nearest_or_other);
    const std::string refusal = ServiceRefusal(settings);
    // rfind at position 0 is a prefix test: it gives 0 only when the refusal starts with the
    // prefix, and an empty refusal (settings taken) gives npos.
    EXPECT_EQ(refusal.rfind("Ошибка настройки службы подписи: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(c.service_says), std::string::npos) << refusal;
  }
  // Every problem is named, not only the first.
  EXPECT_EQ(CheckSettings(Parse(R"({"consent": "alow", "digest": "sha265", "consnet": 1})")).size(), 3u);
}

// For every setting, every value its rule allows (each choice, both ends of a range) the service
// takes, and the values just outside a range it refuses: the rules and the service cannot drift
// apart.
TEST(SettingsCheck, WhatTheRulesAllowTheServiceTakes) {
  // The members that a value of the rule under test needs beside it.
  const auto with_context = [](const schema::SettingRule& rule, const Json::Value& value) {
    // Builds the smallest settings object in which `value` is the only thing under test: the value
    // at the rule's place plus the members other rules require beside it. An allowed value must
    // then raise no problem at all, and a refused one raises problems only for this rule.
    Json::Value settings(Json::objectValue);
    const std::string name(rule.name);
    const auto dot = name.find('.');
    if (dot == std::string::npos) {
      if (rule.kind == schema::ValueKind::kMembers) return settings;  // the objects have cases of their own members
      settings[name] = value;
      // validateChain set to true needs trustAnchorsFile (the kNeeds case above), so it is
      // supplied whatever the value.
      if (name == "validateChain") settings["trustAnchorsFile"] = "/ca.pem";
      return settings;
    }
    const std::string parent = name.substr(0, dot), member = name.substr(dot + 1);
    Json::Value& object = settings[parent];
    if (parent == "key") {
      // The members the source needs: the source under test, or the first the member belongs to.
      const std::string source = member == "source" && value.isString() ? value.asString()
                                 : (rule.sources & schema::kForPkcs12) != 0 ? "pkcs12"
                                 : (rule.sources & schema::kForPem) != 0    ? "pem"
                                                                            : "pkcs11";
      // "key.pinFile" belongs only to pkcs11, so the source becomes pkcs11 and token "t" is added.
      // "key.passwordFile" belongs to pkcs12 and pem, and pkcs12 is tested first. For the refused
      // source "none-of-these", no filler matches and "key" holds only the bad source.
      object["source"] = source;
      if (source == "pkcs12") object["file"] = "/k.p12";
      if (source == "pem") {
        object["keyFile"] = "/k.key";
        object["certificateFile"] = "/k.pem";
      }
      if (source == "pkcs11") object["token"] = "t";
    } else {
      // The other dotted rules all belong to "timestamp", whose required urls and trustAnchorsFile
      // are filled here. The address carries a port, path and query, so the kUrls form is
      // exercised beyond a bare host.
      object["urls"].append("http://127.0.0.1:3180/tsa?x=1");
      object["trustAnchorsFile"] = "/tsa.pem";
    }
    // For a required member this overwrites the filler set above; for example, "key.file" is
    // replaced by the value under test.
    object[member] = value;
    return settings;
  };
  // Counts allowed values only, so the final check fails if the rule table yields 40 or fewer of
  // them.
  int tried = 0;
  for (const schema::SettingRule& rule : schema::kSettingRules) {
    SCOPED_TRACE(std::string(rule.name));
    std::vector<Json::Value> allowed, refused;
    switch (rule.kind) {
      case schema::ValueKind::kChoice:
        for (const std::string_view choice : rule.choices) allowed.emplace_back(std::string(choice));
        refused.emplace_back("none-of-these");
        break;
      case schema::ValueKind::kInteger:
        // Both ends are allowed and one past each end is refused. xmlMaxDepth tries 1 and 256,
        // then 0 and 257; consentLines tries -1 as its low refused value.
        allowed = {Json::Value(Json::Int64(rule.min)), Json::Value(Json::Int64(rule.max))};
        refused = {Json::Value(Json::Int64(rule.min - 1)), Json::Value(Json::Int64(rule.max + 1))};
        break;
      case schema::ValueKind::kBool:
        allowed = {true, false};
        // A string that reads as a boolean must still be refused, so the JSON type is what counts.
        refused = {"true"};
        break;
      case schema::ValueKind::kText:
      case schema::ValueKind::kPath:
      case schema::ValueKind::kProgram:
        allowed = {"/some/where"};
        // "/some/where" has a '/', so for kProgram it is taken as a path. The number 42 is the
        // wrong type for every string kind.
        refused = {42};
        break;
      case schema::ValueKind::kOid:
        allowed = {"1.2.643.2.2"};
        // An empty arc between dots breaks the dotted form that IsDottedOid requires.
        refused = {"1..2"};
        break;
      case schema::ValueKind::kUrls:
      case schema::ValueKind::kMembers:
        break;  // taken with every member above
    }
    for (const Json::Value& value : allowed) {
      const Json::Value settings = with_context(rule, value);
      // The check and the service must agree: no problem reported and no refusal.
      EXPECT_TRUE(CheckSettings(settings).empty()) << settings.toStyledString();
      EXPECT_EQ(ServiceRefusal(settings), "") << settings.toStyledString();
      ++tried;
    }
    for (const Json::Value& value : refused) {
      const Json::Value settings = with_context(rule, value);
      EXPECT_FALSE(CheckSettings(settings).empty()) << settings.toStyledString();
      // The refusal must name the rule's full dotted name. An empty refusal contains no name, so a
      // service that took a refused value fails here too.
      EXPECT_NE(ServiceRefusal(settings).find(std::string(rule.name)), std::string::npos) << settings.toStyledString();
    }
  }
  // Keeps the loop from passing while it checks next to nothing.
  EXPECT_GT(tried, 40);
}

// Relative paths are joined to the folder and normalized, while absolute paths, empty strings and
// bare program names are left as they are.
TEST(SettingsCheck, RelativePathsCountFromTheSettingsFolder) {
  const Json::Value settings = Parse(R"({
      "key": {"source": "pem", "keyFile": "keys/signer.key", "certificateFile": "/etc/ssl/signer.pem",
              "chainFile": "../chain.pem", "passwordFile": ""},
      "trustAnchorsFile": "ca.pem", "pinentry": "pinentry-gnome3",
      "timestamp": {"urls": ["http://tsa/"], "trustAnchorsFile": "./tsa.pem"}})");
  const Json::Value out = WithAbsolutePaths(settings, "/home/u/sign");
  EXPECT_EQ(out["key"]["keyFile"].asString(), "/home/u/sign/keys/signer.key");
  EXPECT_EQ(out["key"]["certificateFile"].asString(), "/etc/ssl/signer.pem");
  // "../chain.pem" from /home/u/sign climbs one folder, giving /home/u/chain.pem; "./tsa.pem"
  // below loses its "./".
  EXPECT_EQ(out["key"]["chainFile"].asString(), "/home/u/chain.pem");
  EXPECT_EQ(out["key"]["passwordFile"].asString(), "") << "an empty path stays unset";
  EXPECT_EQ(out["trustAnchorsFile"].asString(), "/home/u/sign/ca.pem");
  EXPECT_EQ(out["timestamp"]["trustAnchorsFile"].asString(), "/home/u/sign/tsa.pem");
  EXPECT_EQ(out["pinentry"].asString(), "pinentry-gnome3") << "a program's name is found in PATH";
  // A program given with a '/' is a path and is resolved like a kPath member: "bin/pinentry" under
  // /opt/s.
  EXPECT_EQ(WithAbsolutePaths(Parse(R"({"pinentry": "bin/pinentry"})"), "/opt/s")["pinentry"].asString(),
            "/opt/s/bin/pinentry");
  // Values of the wrong type are left for the check to name.
  const Json::Value odd = Parse(R"({"trustAnchorsFile": 5, "key": "x"})");
  // Values of the wrong type pass through unchanged, so the whole result compares equal to the
  // input.
  EXPECT_EQ(WithAbsolutePaths(odd, "/x"), odd);
}

}  // namespace
}  // namespace sb::openssl_service
