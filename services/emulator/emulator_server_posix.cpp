// The entry points of the emulator library on systems with the component registry.

#include <unistd.h>

#include <cstdio>

#include "com/posix/component_registry.h"
#include "services/emulator/emulator_server.h"

// Gives the class factory of any class identifier registered with this library: the registry
// entry that names the class carries the settings of the objects the factory makes.
SB_EMULATOR_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  sb::com::ComponentEntry entry;
  if (FAILED(sb::com::FindComponentByClsid(clsid, entry))) return CLASS_E_CLASSNOTAVAILABLE;
  sb::emulator::ServiceConfig config;
  config.prog_id = entry.prog_id;
  config.settings = entry.settings;
  config.base_directory = entry.file.parent_path();
  return sb::emulator::GetFactory(std::move(config), riid, ppv);
}

SB_EMULATOR_EXPORT HRESULT DllCanUnloadNow() { return sb::emulator::CanUnload() ? S_OK : S_FALSE; }

// The class identifier that `signbridge register` uses when none is given.
SB_EMULATOR_EXPORT const char* SignbridgeComponentClsid() { return sb::emulator::kEmulatorClsid; }

void sb::emulator::PrintOnStandardOutput(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}
