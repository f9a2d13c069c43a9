// register, unregister and list (declared in commands.h), per system in registry_commands_posix.cpp
// (the component registry's files) and registry_commands_win.cpp (the registry); the steps they
// share.
#pragma once

#include <json/value.h>

#include <string>

#include "com/com.h"
#include "tools/command_args.h"
#include "tools/library_probe.h"

namespace sb::tools {

// Loads `library` (UTF-8) to look at it: kExitOk when it is a component library, else the failure
// exit code after saying why.
int ProbeComponentLibrary(const std::string& library, LibraryProbe& probe);

// The class identifier the --clsid option names: a new one for "new", else the one it spells;
// kExitOk, or kExitUsage after saying why when it spells none.
int ClassIdOption(const std::string& text, GUID& clsid);
// A new random class identifier, and the one `text` spells ("{01234567-89AB-...}"; false when
// it spells none): per system, in registry_commands_posix.cpp and registry_commands_win.cpp.
GUID NewClassId();
[[nodiscard]] bool ParseClassId(const std::string& text, GUID& clsid);

// The JSON object in the settings file `file` (UTF-8): kExitOk, or the failure exit code after
// saying why (unreadable, not a regular file, over kMaxJsonFileBytes, not JSON, nested deeper than
// kMaxJsonDepth, a member twice, not an object). For the default signing service (the library
// `probe` looked at suggests its class identifier) the settings must also be what the service
// takes (settings_check.h): every problem is named; and relative paths in them, which count from
// the settings file's folder, are made absolute.
int ReadSettingsFile(const std::string& file, const LibraryProbe& probe, Json::Value& settings);

}  // namespace sb::tools
