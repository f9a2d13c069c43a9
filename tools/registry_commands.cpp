// The steps of register that are the same on every system.

#include <filesystem>

#include "service_api/sign_service.h"
#include "services/openssl/settings_check.h"
#include "services/openssl/settings_schema.h"
#include "tools/command_args.h"
#include "tools/commands.h"
#include "tools/doctor_checks.h"
#include "tools/file_io.h"
#include "tools/printable.h"
#include "tools/registry_commands.h"
#include "tools/utf8_path.h"

namespace sb::tools {

// ProbeLibrary fills `probe` before either check, so callers read `probe.suggested_clsid` after a
// success. Two failures both end in kExitFailed. Either the library cannot be loaded at all, and
// the loader's own error is quoted, or it loads but lacks the class-object entry point.
int ProbeComponentLibrary(const std::string& library, LibraryProbe& probe) {
  std::string error;
  if (!ProbeLibrary(library, probe, error)) return Fail(kExitFailed, "cannot load the library ", library, ": ", error);
  if (!probe.has_entry_point) {
    return Fail(kExitFailed, library, " is not a component library: it does not export DllGetClassObject");
  }
  return kExitOk;
}

// "new" is matched before any parsing, so that exact text always yields a fresh identifier. Any
// other text goes to the per-system ParseClassId. Text that spells no identifier is a usage error
// (kExitUsage), not a failure.
int ClassIdOption(const std::string& text, GUID& clsid) {
  if (text == "new") {
    clsid = NewClassId();
  } else if (!ParseClassId(text, clsid)) {
    return Fail(kExitUsage, "\"", text,
                "\" is not a class identifier like {01234567-89AB-CDEF-0123-456789ABCDEF} (or \"new\")");
  }
  return kExitOk;
}

int ReadSettingsFile(const std::string& file, const LibraryProbe& probe, Json::Value& settings) {
  const std::string name = Printable(file);
  std::string text, error;
  if (!ReadSmallFile(file, kMaxJsonFileBytes, text, error)) {
    return Fail(kExitFailed, "cannot read the settings file ", name, ": ", error);
  }
  // The JSON checks run only after the size-limited read has succeeded, so an oversized or
  // irregular file never reaches the parser.
  if (!ParseJsonText(text, true, settings, error)) return Fail(kExitFailed, "the settings file ", name, " is ", error);
  if (!settings.isObject()) return Fail(kExitFailed, "the settings file ", name, " must hold a JSON object");
  // The service rules apply only when both identifiers parse and are equal. A library that
  // suggests no identifier, or a different one, returns here with its settings untouched, relative
  // paths included.
  GUID suggested{}, service{};
  if (!ParseClassId(probe.suggested_clsid, suggested) || !ParseClassId(openssl_service::settings_schema::kClsid, service) ||
      !IsEqualGUID(suggested, service)) {
    return kExitOk;
  }
  // The default signing service refuses settings that break its rules at every signing: refused
  // here, all at once.
  const auto problems = openssl_service::CheckSettings(settings);
  // Every problem is printed before the single summary failure, so one run names all the mistakes,
  // not just the first.
  for (const auto& problem : problems) Fail(kExitFailed, name, ": ", DescribeSettingProblem(problem));
  if (!problems.empty()) {
    return Fail(kExitFailed, "not registered: the signing service would refuse these settings");
  }
  std::error_code ec;
  // absolute() resolves against the current directory. For example, "sub/settings.json" run from
  // /home/u gives the folder /home/u/sub, so a key file "signer.p12" becomes
  // /home/u/sub/signer.p12.
  const std::filesystem::path folder = std::filesystem::absolute(PathFromUtf8(file), ec).parent_path();
  if (ec) return Fail(kExitFailed, "cannot find the folder of the settings file ", name, ": ", ec.message());
  settings = openssl_service::WithAbsolutePaths(settings, folder);
  return kExitOk;
}

}  // namespace sb::tools
