// The steps of register that are the same on every system.

#include <json/reader.h>

#include <fstream>

#include "service_api/sign_service.h"
#include "tools/command_args.h"
#include "tools/commands.h"
#include "tools/registry_commands.h"
#include "tools/utf8_path.h"

namespace sb::tools {

int ProbeComponentLibrary(const std::string& library, LibraryProbe& probe) {
  std::string error;
  if (!ProbeLibrary(library, probe, error)) return Fail(kExitFailed, "cannot load the library ", library, ": ", error);
  if (!probe.has_entry_point) {
    return Fail(kExitFailed, library, " is not a component library: it does not export DllGetClassObject");
  }
  return kExitOk;
}

int ClassIdOption(const std::string& text, GUID& clsid) {
  if (text == "new") {
    clsid = NewClassId();
  } else if (!ParseClassId(text, clsid)) {
    return Fail(kExitUsage, "\"", text,
                "\" is not a class identifier like {01234567-89AB-CDEF-0123-456789ABCDEF} (or \"new\")");
  }
  return kExitOk;
}

int ReadSettingsFile(const std::string& file, Json::Value& settings) {
  std::ifstream in(PathFromUtf8(file), std::ios::binary);
  if (!in) return Fail(kExitFailed, "cannot read the settings file ", file);
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &settings, &errors)) {
    return Fail(kExitFailed, "the settings file ", file, " is not valid JSON: ", errors);
  }
  if (!settings.isObject()) return Fail(kExitFailed, "the settings file ", file, " must hold a JSON object");
  return kExitOk;
}

}  // namespace sb::tools
