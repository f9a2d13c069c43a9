// register, unregister and list: the files of the component registry.

#include <json/reader.h>
#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "com/posix/component_registry.h"
#include "service_api/sign_service.h"
#include "tools/commands.h"
#include "tools/file_io.h"
#include "tools/printable.h"
#include "tools/registry_commands.h"

namespace sb::tools {
namespace {

namespace fs = std::filesystem;

// What the tool writes, the registry reads.
static_assert(kMaxJsonFileBytes == sb::com::kMaxEntryBytes && kMaxJsonDepth == sb::com::kMaxEntryDepth);

// The entry files of a registry folder, readable or not.
std::vector<fs::path> EntryFiles(const fs::path& dir) {
  // With the error_code overload, a missing or unlistable folder yields an empty list instead of
  // throwing. Any name ending in ".json" counts, FIFOs and links included; callers find out which
  // ones are usable by reading them. Sorting gives `list` and the conflict scan a fixed,
  // alphabetical order within each folder.
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    if (item.path().extension() == ".json") files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// The high nibble of Data3 is forced to 4 and the top two bits of Data4[0] to binary 10, the
// random-UUID layout. For example, a draw of 0xABCD for Data3 becomes 0x4BCD, and a first Data4
// byte of 0xFF becomes 0xBF.
GUID NewClassId() {
  std::random_device random;
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(random());
  g.Data2 = static_cast<std::uint16_t>(random());
  g.Data3 = static_cast<std::uint16_t>((random() & 0x0FFFu) | 0x4000u);  // version 4
  for (auto& b : g.Data4) b = static_cast<std::uint8_t>(random());
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3Fu) | 0x80u);  // variant 1
  return g;
}

bool ParseClassId(const std::string& text, GUID& clsid) { return sb::com::ParseGuid(text, clsid); }

int RegisterCommand(const std::vector<std::string>& args) {
  RegistrationArgs parsed;
  if (const int code = ParseRegisterArgs(args, parsed); code != kExitOk) return code;
  const std::string& prog_id = parsed.prog_id;
  const std::optional<std::string>& settings_file = parsed.settings_file;
  const std::optional<std::string>& clsid_text = parsed.clsid_text;
  const bool system = parsed.system;

  // The class identifier is chosen in this order: --clsid, then the library's own suggestion, then
  // the identifier of the entry being replaced.
  GUID clsid{};
  bool have_clsid = false;
  if (clsid_text) {
    if (const int code = ClassIdOption(*clsid_text, clsid); code != kExitOk) return code;
    have_clsid = true;
  }

  std::error_code ec;
  // The stored path is absolute and free of "." and ".." parts, so it does not depend on the
  // directory a later host starts in. An error from absolute() is also reported as "does not
  // exist".
  const fs::path library = fs::absolute(parsed.library, ec).lexically_normal();
  if (ec || !fs::exists(library, ec)) return Fail(kExitFailed, "the library ", library.string(), " does not exist");
  if (!fs::is_regular_file(library, ec)) return Fail(kExitFailed, library.string(), " is not a file");
  LibraryProbe probe;
  if (const int code = ProbeComponentLibrary(library.string(), probe); code != kExitOk) return code;

  // Without --settings the entry still gets an empty settings object, never a missing member.
  Json::Value settings(Json::objectValue);
  if (settings_file) {
    if (const int code = ReadSettingsFile(*settings_file, probe, settings); code != kExitOk) return code;
  }
  std::string error;

  const fs::path dir = system ? sb::com::SystemRegistryDirectory() : sb::com::UserRegistryDirectory();
  const fs::path file = dir / (prog_id + ".json");
  sb::com::ComponentEntry previous;
  // An error from exists() counts as no previous entry. An existing but unreadable entry is
  // overwritten, yet its identifier is not reused.
  const bool replacing = fs::exists(file, ec);
  const bool previous_readable = replacing && sb::com::ReadComponentEntry(file, previous, error);
  // A suggestion from the library wins over the replaced entry's identifier. So re-registering a
  // library that suggests one keeps that identifier even if the old entry held another.
  if (!have_clsid && !probe.suggested_clsid.empty()) {
    if (!sb::com::ParseGuid(probe.suggested_clsid, clsid)) {
      return Fail(kExitFailed, library.string(), " suggests the malformed class identifier \"",
                  probe.suggested_clsid, "\"; pass --clsid");
    }
    have_clsid = true;
  }
  if (!have_clsid && previous_readable) {
    clsid = previous.clsid;
    have_clsid = true;
  }
  if (!have_clsid) {
    return Fail(kExitFailed, library.string(),
                " does not name its class identifier (no SignbridgeComponentClsid); pass --clsid {GUID} or --clsid new");
  }

  // Objects are found by class identifier: two ProgIDs with one identifier would share settings.
  for (const auto& other_dir : sb::com::RegistryDirectories()) {
    // Entries that cannot be read are skipped. So are entries for this same ProgID in any folder,
    // so re-registering, or a user entry over a system one, is not a conflict.
    for (const auto& other_file : EntryFiles(other_dir)) {
      sb::com::ComponentEntry other;
      std::string ignored;
      if (!sb::com::ReadComponentEntry(other_file, other, ignored) || other.prog_id == prog_id) continue;
      if (IsEqualGUID(other.clsid, clsid)) {
        return Fail(kExitFailed, "the class identifier ", sb::com::GuidToString(clsid),
                    " is already registered for ", other.prog_id, " (", other_file.string(),
                    "); give this registration its own with --clsid new, or unregister ", other.prog_id);
      }
    }
  }

  Json::Value entry(Json::objectValue);
  entry["progId"] = prog_id;
  entry["clsid"] = sb::com::GuidToString(clsid);
  entry["library"] = library.string();
  entry["settings"] = settings;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  const std::string text = Json::writeString(writer, entry) + "\n";
  // An entry the registry would not read is not written: it would hide the one it replaces.
  Json::Value reread;
  // The size counts the trailing newline. It is checked against the same byte limit the registry
  // applies when it reads entries.
  if (text.size() > kMaxJsonFileBytes) {
    return Fail(kExitFailed, "not registered: the entry would take ", text.size(), " bytes, and the registry reads at most ",
                kMaxJsonFileBytes / 1024, " KiB");
  }
  // The settings already passed the depth limit on their own, but inside the entry they sit one
  // level deeper. Re-parsing with the registry's limits catches exactly that one extra level; in
  // the tests, 255 nested arrays fail here and 254 pass.
  if (!ParseJsonText(text, false, reread, error)) {
    return Fail(kExitFailed, "not registered: the settings nest too deep for the registry, which reads JSON nested at most ",
                kMaxJsonDepth, " levels deep, the entry around the settings included");
  }
  // Readable by everyone, as the registry's folders are: the entry holds no secrets.
  if (!ReplaceFile(file.string(), text, 0644, 0755, error)) {
    // The rights hint is added only for --system when not running as root.
    return Fail(kExitFailed, Printable(error), system && geteuid() != 0 ? " (the system folder needs administrator rights)" : "");
  }
  std::printf("%s %s: %s -> %s (%s)\n", replacing ? "replaced" : "registered", prog_id.c_str(),
              sb::com::GuidToString(clsid).c_str(), Printable(library.string()).c_str(), Printable(file.string()).c_str());
  return kExitOk;
}

// Only one folder is searched: the user folder unless --system is given. An entry with the same
// ProgID in the other folder is left in place.
int UnregisterCommand(const std::vector<std::string>& args) {
  RegistrationArgs parsed;
  if (const int code = ParseUnregisterArgs(args, parsed); code != kExitOk) return code;
  const std::string& prog_id = parsed.prog_id;
  const bool system = parsed.system;
  const fs::path dir = system ? sb::com::SystemRegistryDirectory() : sb::com::UserRegistryDirectory();
  const fs::path file = dir / (prog_id + ".json");
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return Fail(kExitFailed, prog_id, " is not registered in ", dir.string(),
                system ? "" : " (a system registration needs --system)");
  }
  if (!fs::remove(file, ec) || ec) {
    return Fail(kExitFailed, "cannot remove ", file.string(), ": ", ec.message(),
                system && geteuid() != 0 ? " (the system folder needs administrator rights)" : "");
  }
  std::printf("unregistered %s (%s)\n", prog_id.c_str(), file.c_str());
  return kExitOk;
}

int ListCommand(const std::vector<std::string>& args) {
  if (!args.empty()) return Fail(kExitUsage, "usage: signbridge list");
  std::set<std::string> seen;
  bool any = false;
  for (const auto& dir : sb::com::RegistryDirectories()) {
    // Scope is decided by comparing the path with the system folder, so any other folder in
    // RegistryDirectories is shown as user.
    const char* scope = dir == sb::com::SystemRegistryDirectory() ? "system" : "user";
    for (const auto& file : EntryFiles(dir)) {
      // `any` is set even for unreadable files, so a folder holding only broken entries does not
      // print "no components".
      any = true;
      sb::com::ComponentEntry entry;
      std::string error;
      if (!sb::com::ReadComponentEntry(file, entry, error)) {
        // One line per entry: the parser's message may span several.
        std::string reason;
        // Line breaks and TABs collapse into single spaces. Tracing "a\n\tb": 'a' is kept, '\n'
        // adds a space, '\t' adds nothing after that space, and 'b' is kept, giving "a b".
        for (const char c : error) {
          if (c == '\n' || c == '\t') {
            if (!reason.empty() && reason.back() != ' ') reason.push_back(' ');
          } else {
            reason.push_back(c);
          }
        }
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        // No ProgID could be read, so the file's stem fills the first column. The class and
        // library columns are "-", keeping the five-column layout of readable entries.
        std::printf("%s\t-\t-\t%s\tunreadable: %s\n", Printable(file.stem().string()).c_str(), scope,
                    Printable(reason).c_str());
        continue;
      }
      std::string note;
      // A mismatched file name is never put into `seen`, so it cannot mark a later entry as
      // hidden. The first readable entry for a ProgID, in folder order, is the one not hidden.
      if (file.filename() != entry.prog_id + ".json") {
        note = "\tignored: the file name does not match the ProgID";
      } else if (!seen.insert(entry.prog_id).second) {
        note = "\thidden by the user entry";
      }
      // The library is any path the entry's author wrote: a TAB or a line break in it stays inside its field.
      std::printf("%s\t%s\t%s\t%s%s\n", entry.prog_id.c_str(), sb::com::GuidToString(entry.clsid).c_str(),
                  Printable(entry.library).c_str(), scope, note.c_str());
    }
  }
  // The message goes to stderr so stdout holds only entry lines, and an empty registry still exits
  // kExitOk.
  if (!any) std::fprintf(stderr, "signbridge: no components are registered\n");
  return kExitOk;
}

}  // namespace sb::tools
