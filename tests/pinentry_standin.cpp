// A pinentry program for tests: speaks the Assuan protocol as pinentry does, answers each dialog
// as a script says, and records what each dialog showed.
//
//   SB_PINENTRY_SCRIPT  a file of answers, one line per dialog, taken from the top (the file is
//                       rewritten without it). Without an answer the dialog is cancelled.
//                         ok            the button that agrees (CONFIRM, MESSAGE)
//                         cancel        the dialog closed ("Operation cancelled")
//                         no            the button that refuses ("Not confirmed")
//                         pin TEXT      TEXT typed (GETPIN), sent escaped as pinentry does
//                         empty         nothing typed: a plain OK without data, as pinentry sends it
//                         timeout       pinentry's own timeout ran out ("Timeout")
//                         fail          pinentry could not show the dialog
//                         send L1\nL2   the lines L1, L2, ... sent as they are (the two characters
//                                       \n part them): replies a real pinentry may give, or not
//                         inquire REST  first "INQUIRE QUALITY" (what pinentry asks for its quality
//                                       bar), the client's reply recorded, then the answer REST
//                         die           the program ends without answering
//                         hang          the program never answers (until it is killed)
//                       A first line "die-at-start" or "hang-at-start" is taken before the
//                       greeting: the program ends, or waits for ever, without saying anything.
//   SB_PINENTRY_RECORD  a file to which one JSON object per dialog is appended: the command, the
//                       texts set before it (title, desc, prompt, ok, cancel, error), the options,
//                       the answer given and the program's process id. A PIN given is recorded
//                       as "pin", never its text.
//
// Like libassuan it refuses lines longer than 1000 bytes, so a text too long for a real pinentry
// fails here too.
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Escape(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The first line of the script, removed from it when `take` says so.
std::string NextAnswer(bool (*take)(const std::string&) = nullptr) {
  const std::string path = Environment("SB_PINENTRY_SCRIPT");
  if (path.empty()) return {};
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  in.close();
  if (lines.empty() || (take != nullptr && !take(lines.front()))) return {};
  std::ofstream out(path, std::ios::trunc);
  for (std::size_t i = 1; i < lines.size(); ++i) out << lines[i] << "\n";
  return lines.front();
}

[[noreturn]] void Hang() {
  for (;;) pause();
}

void Record(const Json::Value& entry) {
  const std::string path = Environment("SB_PINENTRY_RECORD");
  if (path.empty()) return;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::ofstream(path, std::ios::app) << Json::writeString(builder, entry) << "\n";
}

void Say(const std::string& line) { std::cout << line << "\n" << std::flush; }

}  // namespace

int main() {
  const std::string start = NextAnswer([](const std::string& line) { return line.ends_with("-at-start"); });
  if (start == "die-at-start") return 3;
  if (start == "hang-at-start") Hang();
  std::map<std::string, std::string> texts;
  Json::Value options(Json::arrayValue);
  Say("OK Pleased to meet you");
  for (std::string line; std::getline(std::cin, line);) {
    if (line.size() > 1000) {
      Say("ERR 536871187 Line too long <User defined source 1>");
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "BYE") {
      Say("OK closing connection");
      return 0;
    }
    if (command == "OPTION") {
      options.append(argument);
      Say("OK");
    } else if (command == "SETTITLE" || command == "SETDESC" || command == "SETPROMPT" || command == "SETOK" ||
               command == "SETCANCEL" || command == "SETERROR") {
      texts[command.substr(3)] = Unescape(argument);
      Say("OK");
    } else if (command == "SETTIMEOUT" || command == "RESET") {
      Say("OK");
    } else if (command == "CONFIRM" || command == "MESSAGE" || command == "GETPIN") {
      Json::Value entry(Json::objectValue);
      entry["command"] = command;
      for (const auto& [name, text] : texts) {
        std::string key = name;
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        entry[key] = text;
      }
      entry["options"] = options;
      entry["pid"] = static_cast<Json::Int64>(getpid());
      std::string answer = NextAnswer();
      if (answer.rfind("inquire ", 0) == 0) {
        Say("INQUIRE QUALITY");
        std::string reply;
        std::getline(std::cin, reply);
        entry["inquire_reply"] = reply;
        answer = answer.substr(8);
      }
      if (answer == "die" || answer == "hang") {
        entry["answer"] = answer;
        Record(entry);
        if (answer == "die") return 3;
        Hang();
      }
      if (answer.rfind("send ", 0) == 0) {
        entry["answer"] = "sent";
        std::string lines = answer.substr(5);
        for (std::size_t at; (at = lines.find("\\n")) != std::string::npos;) lines.replace(at, 2, "\n");
        Say(lines);
      } else if (answer == "empty" && command == "GETPIN") {
        entry["answer"] = "empty";
        Say("OK");
      } else if (answer == "no" && command == "CONFIRM") {
        entry["answer"] = "no";
        Say("ERR 83886194 Not confirmed <Pinentry>");
      } else if (answer == "ok" && command != "GETPIN") {
        entry["answer"] = "ok";
        Say("OK");
      } else if (answer.rfind("pin ", 0) == 0 && command == "GETPIN") {
        entry["answer"] = "pin";
        Say("D " + Escape(answer.substr(4)));
        Say("OK");
      } else if (answer == "timeout") {
        entry["answer"] = "timeout";
        Say("ERR 83886142 Timeout <Pinentry>");
      } else if (answer == "fail") {
        entry["answer"] = "fail";
        Say("ERR 83918950 Inappropriate ioctl for device <Pinentry>");
      } else {
        entry["answer"] = answer.empty() ? "cancel (nothing scripted)" : "cancel";
        Say("ERR 83886179 Operation cancelled <Pinentry>");
      }
      Record(entry);
      texts.clear();
    } else {
      Say("ERR 536871187 Unknown IPC command <User defined source 1>");
    }
  }
  return 0;
}
