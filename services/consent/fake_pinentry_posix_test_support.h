// Stand-ins for pinentry programs in a folder of their own that a test puts first in PATH: a
// terminal-only one that answers as pinentry-curses does without a terminal, graphical ones that
// agree, and one that speaks no protocol. Each records in `<name>.seen` how it was started: its
// GPG_TTY, its process and its session.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace sb::consent::test {

// An environment variable set (or unset) for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FakePinentries {
 public:
  FakePinentries() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sb-pinentry-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~FakePinentries() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakePinentries(const FakePinentries&) = delete;
  FakePinentries& operator=(const FakePinentries&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A pinentry of `flavor`: a dialog command is agreed to, or with `no_terminal` answered with
  // pinentry-curses' error when it has no terminal.
  void Add(const std::string& name, const std::string& flavor, bool no_terminal) {
    const std::string dialog = no_terminal ? "echo 'S ERROR curses.isatty 83918950'; "
                                             "echo 'ERR 83918950 Inappropriate ioctl for device <Pinentry>'"
                                           : "echo OK";
    Write(name, "#!/bin/sh\n"
                "read -r stat < /proc/$$/stat; set -- $stat\n"  // shell built-ins only: PATH is the folder
                "echo \"gpg_tty=$GPG_TTY pid=$$ sid=$6\" > \"$0.seen\"\n"
                "echo 'OK Pleased to meet you'\n"
                "while read -r command rest; do\n"
                "  case \"$command\" in\n"
                "    GETINFO) echo 'D " + flavor + "'; echo OK ;;\n"
                "    CONFIRM|GETPIN|MESSAGE) " + dialog + " ;;\n"
                "    BYE) echo 'OK closing connection'; exit 0 ;;\n"
                "    *) echo OK ;;\n"
                "  esac\n"
                "done\n");
  }
  // A program that prints something else than a greeting.
  void AddMute(const std::string& name) { Write(name, "#!/bin/sh\necho hello\n"); }
  // `name` -> `target` in the folder, as Debian's alternatives make /usr/bin/pinentry.
  void Link(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, dir_ / name);
  }
  // What the program recorded about its start; empty when it did not run.
  std::string Seen(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".seen"));
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    chmod((dir_ / name).c_str(), 0755);
  }
  std::filesystem::path dir_;
};

}  // namespace sb::consent::test
