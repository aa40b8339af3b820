/*
 * Picks the path of a driver plug-in, loads it into the process and makes devices from it. The
 * constructor loads the library, calls its entry function and keeps the first provider that proves
 * to be a serial-device factory; create() and device_type() then work through that factory. What
 * it finds wrong on the way is thrown as std::runtime_error.
 */
#include "collector/round/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>

#include "collector/common/regular_file.h"
#include "host/smd_sp_device.h"

namespace collector {

namespace {

std::string own_directory() {
  char exe[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length <= 0) return {};
  const std::string path(exe, static_cast<std::size_t>(length));
  // The last slash is kept: /opt/a/bin/x gives /opt/a/bin/, to which a relative name can be
  // appended as it is.
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace

std::string default_plugin_path() {
  const std::string directory = own_directory();
  if (!directory.empty()) {
    for (const char* relative : {"kestrel_tmd.so", TMD_INSTALLED_PLUGIN}) {
      const std::string candidate = directory + relative;
      if (access(candidate.c_str(), R_OK) == 0) return candidate;
    }
  }
  // Not probed here: if this file is missing too, the constructor reports it.
  return TMD_PLUGIN_PATH;
}

std::string plugin_path(const std::string& configured) {
  return configured.empty() ? default_plugin_path() : configured;
}

// dlopen opens the file itself, and would wait on a FIFO for ever: what
// stands at a path is looked at first. A bare name is the loader's to
// search for.
PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
  if (path.find('/') != std::string::npos) {
    try {
      refuse_unless_regular(path);
    } catch (const FileRefused& refused) {
      throw std::runtime_error("cannot load the plug-in: " + path + ": " + refused.what());
    }
  }
  void* library = dlopen(path.c_str(), RTLD_NOW);
  if (library == nullptr)
    throw std::runtime_error("cannot load the plug-in: " + std::string(dlerror()));
  void* entry = dlsym(library, kGetProvidersSymbol);
  if (entry == nullptr) {
    throw std::runtime_error(path + " has no " + kGetProvidersSymbol + ": " + dlerror());
  }
  providers_ = reinterpret_cast<GetProvidersFn>(entry)();
  for (const auto& provider : providers_) {
    // factory_ points into an object that providers_ owns, so providers_ must keep it for as long
    // as factory_ is used.
    factory_ = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
    if (factory_ != nullptr) return;
  }
  throw std::runtime_error(path + " provides no serial-device factory");
}

std::unique_ptr<SPModbus> PluginLibrary::create() const {
  SMDSPDevice* device = factory_->create();
  auto* modbus = dynamic_cast<SPModbus*>(device);
  if (modbus == nullptr) {
    // No smart pointer owns the device yet, so it is deleted before the throw.
    delete device;
    throw std::runtime_error(path_ + " made a device that does not speak Modbus");
  }
  return std::unique_ptr<SPModbus>(modbus);
}

// Makes a device just to ask it, so it can throw as create() does.
std::string PluginLibrary::device_type() const { return create()->DeviceType(); }

}  // namespace collector
