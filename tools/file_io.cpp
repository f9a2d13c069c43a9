/*
 * The shared reading side of the tool's files. ReadSmallFile turns the platform reader's outcome
 * into a short reason. ParseJsonText runs a jsoncpp reader set to the tool's bounds and folds its
 * complaint into one line. ReadJsonFile chains the two, so one error string holds whichever step
 * failed. JsonDepth measures nesting without recursion.
 */
#include "tools/file_io.h"

#include <json/reader.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/small_file.h"
#include "tools/utf8_path.h"

namespace sb::tools {

bool ReadSmallFile(const std::string& path, std::size_t max_bytes, std::string& text, std::string& error) {
  switch (sb::platform::ReadSmallFile(PathFromUtf8(path), max_bytes, text)) {
    case sb::platform::SmallFileRead::kDone:
      return true;
    case sb::platform::SmallFileRead::kNotRegularFile:
      error = "is not a regular file";
      return false;
    case sb::platform::SmallFileRead::kTooLarge:
      // This is integer division: the usual 1048576-byte bound reads "1024 KiB".
      error = "is larger than " + std::to_string(max_bytes / 1024) + " KiB";
      return false;
    // The reason is left to LastSystemError, which is read with no call in between so the failed
    // call's error is still the last one.
    case sb::platform::SmallFileRead::kFailed:
      break;
  }
  error = LastSystemError();
  return false;
}

bool ParseJsonText(const std::string& text, bool strict, Json::Value& value, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Only strict parsing rejects a repeated member; otherwise such a text is accepted.
  builder["rejectDupKeys"] = strict;
  builder["stackLimit"] = kMaxJsonDepth;
  std::string errors;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
  } catch (const std::exception& e) {
    // The reader throws past its nesting limit.
    errors = e.what();
  }
  // One line: the parser's message may span several.
  std::string line = errors.substr(0, errors.find('\n'));
  std::replace(line.begin(), line.end(), '\t', ' ');
  error = "not valid JSON (" + line + ")";
  return false;
}

bool ReadJsonFile(const std::string& path, bool strict, Json::Value& value, std::string& error) {
  std::string text;
  return ReadSmallFile(path, kMaxJsonFileBytes, text, error) && ParseJsonText(text, strict, value, error);
}

int JsonDepth(const Json::Value& value) {
  if (!value.isObject() && !value.isArray()) return 0;
  // Iteratively, so that a deep value cannot exhaust the stack.
  int deepest = 0;
  // The outer container counts as level 1: {"a":[1]} gives 1 for the object and 2 for the array
  // inside it.
  std::vector<std::pair<const Json::Value*, int>> todo{{&value, 1}};
  while (!todo.empty()) {
    const auto [item, depth] = todo.back();
    todo.pop_back();
    deepest = std::max(deepest, depth);
    for (const Json::Value& child : *item) {
      if (child.isObject() || child.isArray()) todo.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace sb::tools
