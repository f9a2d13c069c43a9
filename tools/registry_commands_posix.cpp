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
#include "tools/registry_commands.h"

namespace sb::tools {
namespace {

namespace fs = std::filesystem;

// The entry files of a registry folder, readable or not.
std::vector<fs::path> EntryFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    if (item.path().extension() == ".json") files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Makes the missing folders of `dir`. They, like the entry files, are writable by their owner only
// whatever the umask (a group-writable umask is common): the host loads no component whose entry
// or folder others can change.
bool CreateFolders(const fs::path& dir, std::string& error) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return true;
  if (!CreateFolders(dir.parent_path(), error)) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create the folder " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteFileAtomically(const fs::path& file, const std::string& text, std::string& error) {
  std::error_code ec;
  if (!CreateFolders(file.parent_path(), error)) return false;
  const fs::path temp = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot write " + temp.string() + ": " + std::strerror(errno);
      return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    if (::close(fd) != 0 || done != text.size()) {
      error = "cannot write " + temp.string() + ": " + std::strerror(done != text.size() ? saved : errno);
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    error = "cannot replace " + file.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace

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

  GUID clsid{};
  bool have_clsid = false;
  if (clsid_text) {
    if (const int code = ClassIdOption(*clsid_text, clsid); code != kExitOk) return code;
    have_clsid = true;
  }

  std::error_code ec;
  const fs::path library = fs::absolute(parsed.library, ec).lexically_normal();
  if (ec || !fs::exists(library, ec)) return Fail(kExitFailed, "the library ", library.string(), " does not exist");
  if (!fs::is_regular_file(library, ec)) return Fail(kExitFailed, library.string(), " is not a file");
  LibraryProbe probe;
  if (const int code = ProbeComponentLibrary(library.string(), probe); code != kExitOk) return code;

  Json::Value settings(Json::objectValue);
  if (settings_file) {
    if (const int code = ReadSettingsFile(*settings_file, settings); code != kExitOk) return code;
  }
  std::string error;

  const fs::path dir = system ? sb::com::SystemRegistryDirectory() : sb::com::UserRegistryDirectory();
  const fs::path file = dir / (prog_id + ".json");
  sb::com::ComponentEntry previous;
  const bool replacing = fs::exists(file, ec);
  const bool previous_readable = replacing && sb::com::ReadComponentEntry(file, previous, error);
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
  if (!WriteFileAtomically(file, Json::writeString(writer, entry) + "\n", error)) {
    return Fail(kExitFailed, error, system && geteuid() != 0 ? " (the system folder needs administrator rights)" : "");
  }
  std::printf("%s %s: %s -> %s (%s)\n", replacing ? "replaced" : "registered", prog_id.c_str(),
              sb::com::GuidToString(clsid).c_str(), library.c_str(), file.c_str());
  return kExitOk;
}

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
    const char* scope = dir == sb::com::SystemRegistryDirectory() ? "system" : "user";
    for (const auto& file : EntryFiles(dir)) {
      any = true;
      sb::com::ComponentEntry entry;
      std::string error;
      if (!sb::com::ReadComponentEntry(file, entry, error)) {
        // One line per entry: the parser's message may span several.
        std::string reason;
        for (const char c : error) {
          if (c == '\n' || c == '\t') {
            if (!reason.empty() && reason.back() != ' ') reason.push_back(' ');
          } else {
            reason.push_back(c);
          }
        }
        while (!reason.empty() && reason.back() == ' ') reason.pop_back();
        std::printf("%s\t-\t-\t%s\tunreadable: %s\n", file.stem().c_str(), scope, reason.c_str());
        continue;
      }
      std::string note;
      if (file.filename() != entry.prog_id + ".json") {
        note = "\tignored: the file name does not match the ProgID";
      } else if (!seen.insert(entry.prog_id).second) {
        note = "\thidden by the user entry";
      }
      std::printf("%s\t%s\t%s\t%s%s\n", entry.prog_id.c_str(), sb::com::GuidToString(entry.clsid).c_str(),
                  entry.library.c_str(), scope, note.c_str());
    }
  }
  if (!any) std::fprintf(stderr, "signbridge: no components are registered\n");
  return kExitOk;
}

}  // namespace sb::tools
