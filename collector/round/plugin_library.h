// The driver plug-in, loaded the way the collector loads every driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace collector {

// Beside the binary when a deployment put it there, else where the
// plug-in's package installs it (found from the binary's own directory, so
// also in a tree unpacked elsewhere), else the one built with this
// collector.
std::string default_plugin_path();
// The configured plug-in, or the default one when none is configured.
std::string plugin_path(const std::string& configured);

class PluginLibrary {
 public:
  // dlopen with RTLD_NOW, so a symbol the process lacks fails here and not
  // in the middle of a round; throws std::runtime_error with dlerror's text.
  explicit PluginLibrary(const std::string& path);

  // A new device from the plug-in's serial-device provider; the caller owns
  // it. The library is never unloaded: devices run its code until the end.
  std::unique_ptr<SPModbus> create() const;
  // The device type its devices report, which names their model files.
  std::string device_type() const;

 private:
  std::string path_;
  std::vector<std::shared_ptr<Provider>> providers_;
  const SMDSPDeviceProvider* factory_ = nullptr;
};

}  // namespace collector
