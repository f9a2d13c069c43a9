/*
 * Carriage-return insertion and the constructors of the two file writers.
 */
#include "log/stream_writer.h"

#include <cstdio>

#include "error/text_conversion.h"

namespace sb::log {

std::string InsertCarriageReturns(const char* bytes, std::size_t length) {
  std::string result;
  // Reserves room for one line feed per sixteen bytes plus one; more line feeds make the string
  // grow.
  result.reserve(length + length / 16 + 1);
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\n') result.push_back('\r');
    result.push_back(bytes[i]);
  }
  return result;
}

}  // namespace sb::log

TFileWriter::TFileWriter(std::filesystem::path file, bool create_folders)
    : path_(std::move(file)), create_folders_(create_folders) {}

TPermanentFileWriter::TPermanentFileWriter(const std::string& file_name) {
  // The narrow name is converted from the ANSI code page, then opened once like a wide name.
  Open(MultiByteToWide(file_name, kCodePageAnsi));
}

TPermanentFileWriter::TPermanentFileWriter(const std::wstring& file_name) { Open(file_name); }
