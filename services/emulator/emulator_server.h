// What the platform's entry points of the emulator library (DllGetClassObject and friends) need
// from the service objects.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

#include "com/com.h"

#if defined(_WIN32)
#define SB_EMULATOR_EXPORT extern "C" __declspec(dllexport)
#else
#define SB_EMULATOR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace sb::emulator {

// The class identifier the emulator suggests for its registration.
inline constexpr char kEmulatorClsid[] = "{5B1D6C1E-7A0B-4F0E-9E1A-3C7E51A0E001}";

// Where the objects of one registered class take their settings from.
struct ServiceConfig {
  std::string prog_id;                       // the source named in error information
  Json::Value settings{Json::objectValue};   // {"script": ..., "journal": ...}
  std::filesystem::path base_directory;      // relative file names in the settings start here
  std::string settings_error;                // non-empty: the settings could not be read
};

// The class factory for objects configured by `config`.
HRESULT GetFactory(ServiceConfig config, REFIID riid, void** ppv);

// No object or factory is alive and no lock is held.
bool CanUnload();

// Writes `text` on the process's standard output the ways a component may: through the C
// library's stream, and straight to the descriptor (on Windows, the standard output handle).
void PrintOnStandardOutput(const std::string& text);

}  // namespace sb::emulator
