/*
 * Resolves the plug-in's path, loads the library and makes devices from its first provider,
 * keeping path and entry point in function-local statics, so that a change to TMD_TEST_PLUGIN
 * after the first use has no effect.
 */
#include "tests/support/plugin_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#include "host/smd_sp_device.h"

namespace harness {

const std::string& plugin_path() {
  static const std::string path = [] {
    const char* given = std::getenv("TMD_TEST_PLUGIN");
    return std::string(given != nullptr ? given : TMD_PLUGIN_PATH);
  }();
  return path;
}

GetProvidersFn get_providers() {
  // A throw in here leaves entry uninitialised, so the next call tries the load again.
  static const GetProvidersFn entry = [] {
    void* library = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    void* symbol = dlsym(library, kGetProvidersSymbol);
    if (symbol == nullptr) throw std::runtime_error(dlerror());
    return reinterpret_cast<GetProvidersFn>(symbol);
  }();
  return entry;
}

std::unique_ptr<SPModbus> create_device() {
  auto providers = get_providers()();
  auto* factory = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
  if (factory == nullptr) throw std::runtime_error("provider is not a serial-device factory");
  return std::unique_ptr<SPModbus>(static_cast<SPModbus*>(factory->create()));
}

}  // namespace harness
