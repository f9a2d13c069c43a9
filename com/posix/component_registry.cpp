/*
 * Finds in-process COM components described by one JSON file per ProgID, first in a user folder
 * and then in a system folder, and checks who can change those files before they are loaded.
 * ReadComponentEntry reads a size-capped file, parses it with duplicate keys rejected and a
 * nesting limit, and validates progId, clsid and library into a ComponentEntry.
 * FindComponentByProgId opens "<ProgID>.json" in the first folder where it exists. ListComponents
 * reads every .json file in name order, skips broken or misnamed ones and keeps the first entry
 * for each ProgID; FindComponentByClsid searches that list. UnsafeComponentPaths runs stat on the
 * entry file, the library and their folders, each at most once by device and inode, and gives a
 * problem and a shell command to mend each offending path.
 */
#include "com/posix/component_registry.h"

#include <fcntl.h>
#include <json/reader.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "platform/small_file.h"

namespace sb::com {
namespace {

// Gives 0..15 for a hex digit of either case, and -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` characters from the start, most significant first, and ignores the rest:
// "1Az" with 2 digits gives 26. Fails when the text is shorter or a character is not hex, which is
// why ParseGuid checks length and dashes itself.
bool ParseHex(std::string_view text, std::size_t digits, std::uint64_t& out) {
  if (text.size() < digits) return false;
  out = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int v = HexValue(text[i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<std::uint64_t>(v);
  }
  return true;
}

// Reads an entry file whole: only a regular file (or a link to one) of at most kMaxEntryBytes.
bool ReadEntryFile(const std::filesystem::path& file, std::string& text, std::string& error) {
  // kFailed falls out of the switch to the message built from errno as the failed read left it.
  // Every other result returns inside the switch.
  switch (sb::platform::ReadSmallFile(file, kMaxEntryBytes, text)) {
    case sb::platform::SmallFileRead::kDone:
      return true;
    case sb::platform::SmallFileRead::kNotRegularFile:
      error = file.string() + " is not a regular file";
      return false;
    case sb::platform::SmallFileRead::kTooLarge:
      // With the limit of 1048576 bytes, the message says 1024 KiB.
      error = file.string() + " is larger than " + std::to_string(kMaxEntryBytes / 1024) + " KiB";
      return false;
    case sb::platform::SmallFileRead::kFailed:
      break;
  }
  error = "cannot read " + file.string() + ": " + std::strerror(errno);
  return false;
}

// A path as a shell reads it back: quoted when it holds anything beyond the plain characters.
std::string ShellWord(const std::string& text) {
  // The check c != '\0' is needed because strchr finds the string's own terminator when given
  // '\0'. An empty path counts as not plain, so it comes out as ''.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("/._-+,:@%", c) != nullptr);
  });
  if (plain) return text;
  std::string quoted = "'";
  // Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen):
  // it's becomes 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Falls back to the numeric uid when the lookup fails or finds no entry, including when the
// 4096-byte buffer is too small.
std::string UserName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// The files already checked, by device and inode: a folder named two ways is checked once.
using CheckedFiles = std::set<std::pair<dev_t, ino_t>>;

// The rule for one path, as stat answers for it (links followed).
void CheckPath(const std::filesystem::path& path, uid_t user, CheckedFiles& checked,
               std::vector<UnsafeComponentPath>& unsafe) {
  // stat follows links, so owner and mode come from where a link leads.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    // A missing path, or one with a non-folder in it, has nothing to check. Any other error, such
    // as EACCES, is reported as unsafe, because the path cannot be verified.
    if (errno == ENOENT || errno == ENOTDIR) return;
    unsafe.push_back({path, std::string("cannot be checked: ") + std::strerror(errno), "make it readable to you"});
    return;
  }
  // Device and inode already seen: the path was reported (or passed) before, so it is not reported
  // twice.
  if (!checked.emplace(info.st_dev, info.st_ino).second) return;
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  const std::string word = ShellWord(path.string());
  // The owner may only be `user` or uid 0.
  if (info.st_uid != user && info.st_uid != 0) {
    problems.push_back("belongs to " + UserName(info.st_uid) + ", neither to you (" + UserName(user) + ") nor to root");
    fixes.push_back("chown " + UserName(user) + " " + word + " as root");
  }
  const bool group = (info.st_mode & S_IWGRP) != 0;
  const bool others = (info.st_mode & S_IWOTH) != 0;
  if (group || others) {
    // For example, a folder with mode 0777 gives "is writable by group and others".
    problems.push_back(std::string("is writable by ") + (group && others ? "group and others" : group ? "group" : "others"));
    // A shared folder such as /tmp stays shared: the files have to move.
    fixes.push_back(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && info.st_uid != user
                        ? "keep the files in a folder that only you or root can change"
                        : "chmod go-w " + word);
  }
  if (problems.empty()) return;
  // Each problem pushed one fix, so both lists line up. A foreign owner plus group write reads
  // "belongs to X, … and is writable by group", with the fix "chown …; chmod go-w …".
  UnsafeComponentPath found{path, problems[0], fixes[0]};
  for (std::size_t i = 1; i < problems.size(); ++i) {
    found.problem += " and " + problems[i];
    found.fix += "; " + fixes[i];
  }
  unsafe.push_back(std::move(found));
}

// The folder a file is named in; and the file itself and its folder where links lead.
void CheckFileAndFolder(const std::filesystem::path& named, uid_t user, CheckedFiles& checked,
                        std::vector<UnsafeComponentPath>& unsafe) {
  std::error_code ec;
  // lexically_normal removes "." and ".." without following links, so parent_path is the folder as
  // the entry names it.
  const std::filesystem::path absolute = std::filesystem::absolute(named, ec).lexically_normal();
  if (ec) return;
  // The named folder is checked even when the file is missing. canonical then fails for a missing
  // file, and the checks stop.
  CheckPath(absolute.parent_path(), user, checked, unsafe);
  const std::filesystem::path real = std::filesystem::canonical(absolute, ec);
  if (ec) return;  // missing: nothing to load
  // canonical resolves every link, so the real folder and file are checked as well. When they
  // match the named folder, the checked set skips them.
  CheckPath(real.parent_path(), user, checked, unsafe);
  CheckPath(real, user, checked, unsafe);
}

}  // namespace

std::vector<UnsafeComponentPath> UnsafeComponentPaths(const ComponentEntry& entry, uid_t user) {
  std::vector<UnsafeComponentPath> unsafe;
  CheckedFiles checked;
  // One checked set serves both paths, so a library in the entry file's own folder has that folder
  // checked once. Empty paths are skipped.
  if (!entry.file.empty()) CheckFileAndFolder(entry.file, user, checked, unsafe);
  if (!entry.library.empty()) CheckFileAndFolder(entry.library, user, checked, unsafe);
  return unsafe;
}

std::string DescribeUnsafePath(const UnsafeComponentPath& unsafe) {
  return unsafe.path.string() + " " + unsafe.problem + " (" + unsafe.fix + ")";
}

std::filesystem::path UserRegistryDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // XDG_CONFIG_HOME counts only when it is absolute. Otherwise HOME is used, or "/" when HOME is
  // unset or empty: HOME=/home/u gives /home/u/.config/signbridge/components.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".config";
  }
  return base / "signbridge" / "components";
}

std::filesystem::path SystemRegistryDirectory() { return "/etc/signbridge/components"; }

std::vector<std::filesystem::path> RegistryDirectories() {
  // This order makes user entries win in both lookups.
  return {UserRegistryDirectory(), SystemRegistryDirectory()};
}

bool IsValidProgId(std::string_view prog_id) {
  // "Vendor.Component" passes. "1abc", ".x" and ".." fail on their first character, and "a/b"
  // fails on '/', so a ProgID always names one file inside the folder.
  if (prog_id.empty() || prog_id.size() > 39) return false;
  if (std::isdigit(static_cast<unsigned char>(prog_id.front())) || prog_id.front() == '.') return false;
  for (const char c : prog_id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ParseGuid(std::string_view text, GUID& out) {
  // A 38-character text must be braced, and the braces are stripped. Any length other than 36 then
  // fails.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  std::uint64_t v = 0;
  GUID g{};
  if (!ParseHex(text.substr(0), 8, v)) return false;
  g.Data1 = static_cast<std::uint32_t>(v);
  if (!ParseHex(text.substr(9), 4, v)) return false;
  g.Data2 = static_cast<std::uint16_t>(v);
  if (!ParseHex(text.substr(14), 4, v)) return false;
  g.Data3 = static_cast<std::uint16_t>(v);
  // Data4 takes two bytes at 19 and 21, then six at 24..34, after the fourth dash:
  // "…-C000-000000000046" gives C0 00 00 00 00 00 00 46.
  const std::size_t offsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(text.substr(offsets[i]), 2, v)) return false;
    g.Data4[i] = static_cast<std::uint8_t>(v);
  }
  // `out` is written only when every field has parsed.
  out = g;
  return true;
}

std::string GuidToString(REFGUID g) {
  char buffer[40];
  // Always braced, uppercase and 38 characters, which fit the 40-byte buffer with the terminator.
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buffer;
}

bool ReadComponentEntry(const std::filesystem::path& file, ComponentEntry& out, std::string& error) {
  std::string text;
  if (!ReadEntryFile(file, text, error)) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Makes a repeated key a parse error, so no entry can hold two different values for the same
  // field.
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = kMaxEntryDepth;
  Json::Value root;
  std::string parse_errors;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &parse_errors)) {
      error = file.string() + " is not valid JSON: " + parse_errors;
      return false;
    }
  } catch (const std::exception& e) {
    // The reader throws past its nesting limit.
    error = file.string() + " is not valid JSON: " + e.what();
    return false;
  }
  if (!root.isObject()) {
    error = file.string() + ": the entry must be a JSON object";
    return false;
  }
  ComponentEntry entry;
  entry.file = file;
  // A missing key reads as null, which fails isString below, so absent and wrongly typed fields
  // get the same message.
  const Json::Value& prog_id = root["progId"];
  const Json::Value& clsid = root["clsid"];
  const Json::Value& library = root["library"];
  if (!prog_id.isString() || !IsValidProgId(prog_id.asString())) {
    error = file.string() + ": \"progId\" is missing or not a valid ProgID";
    return false;
  }
  entry.prog_id = prog_id.asString();
  if (!clsid.isString() || !ParseGuid(clsid.asString(), entry.clsid)) {
    error = file.string() + ": \"clsid\" is missing or not a class identifier like {01234567-89AB-CDEF-0123-456789ABCDEF}";
    return false;
  }
  // Only non-empty and starting with '/' is required here. Whether the library exists is not
  // checked.
  if (!library.isString() || library.asString().empty() || library.asString().front() != '/') {
    error = file.string() + ": \"library\" must be an absolute path";
    return false;
  }
  entry.library = library.asString();
  // "settings" is optional. Without it, the entry keeps the empty object it was built with.
  if (root.isMember("settings")) {
    if (!root["settings"].isObject()) {
      error = file.string() + ": \"settings\" must be a JSON object";
      return false;
    }
    entry.settings = root["settings"];
  }
  out = std::move(entry);
  return true;
}

HRESULT FindComponentByProgId(std::string_view prog_id, ComponentEntry& out, std::string* error) {
  // Validating first means the file name below stays a plain name inside each folder.
  if (!IsValidProgId(prog_id)) return CO_E_CLASSSTRING;
  const std::string file_name = std::string(prog_id) + ".json";
  for (const auto& dir : RegistryDirectories()) {
    const auto file = dir / file_name;
    std::error_code ec;
    // An error from exists counts as absent. The first folder where the file exists decides: a
    // broken user entry gives REGDB_E_READREGDB and never falls back to the system entry.
    if (!std::filesystem::exists(file, ec)) continue;
    std::string reason;
    ComponentEntry entry;
    if (!ReadComponentEntry(file, entry, reason) || entry.prog_id != prog_id) {
      // An empty reason means the file was read but holds another progId.
      if (error != nullptr) *error = reason.empty() ? file.string() + ": the ProgID inside is another" : reason;
      return REGDB_E_READREGDB;
    }
    out = std::move(entry);
    return S_OK;
  }
  return CO_E_CLASSSTRING;
}

std::vector<ComponentEntry> ListComponents(std::vector<std::string>* skipped) {
  std::vector<ComponentEntry> result;
  std::set<std::string> seen;
  for (const auto& dir : RegistryDirectories()) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
      if (item.path().extension() == ".json") files.push_back(item.path());
    }
    // Sorting makes the order deterministic, and with it which entry comes first.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      ComponentEntry entry;
      std::string error;
      if (!ReadComponentEntry(file, entry, error)) {
        if (skipped != nullptr) skipped->push_back(error);
        continue;
      }
      // "Foo.json" holding "Bar" is skipped, so this list agrees with what FindComponentByProgId
      // opens.
      if (file.filename() != entry.prog_id + ".json") {
        if (skipped != nullptr) skipped->push_back(file.string() + ": the file name does not match the ProgID");
        continue;
      }
      // Because the user folder is read first, a system entry with the same ProgID is dropped here
      // without being added to `skipped`.
      if (!seen.insert(entry.prog_id).second) continue;
      result.push_back(std::move(entry));
    }
  }
  return result;
}

// Reads every entry on each call and takes the first match in list order. When two ProgIDs share a
// CLSID, the user's or the one sorting first wins.
HRESULT FindComponentByClsid(REFCLSID clsid, ComponentEntry& out, std::vector<std::string>* skipped) {
  for (auto& entry : ListComponents(skipped)) {
    if (IsEqualGUID(entry.clsid, clsid)) {
      out = std::move(entry);
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace sb::com
