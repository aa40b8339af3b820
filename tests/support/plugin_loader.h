// The plug-in loaded the way the collector loads it: dlopen of the built
// kestrel_tmd.so, its get_providers entry, a device from its serial-device
// provider. The unit tests, the fuzz targets and the benchmarks all load it
// through here.
#pragma once

#include <memory>
#include <string>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace harness {

// The one built with the tests, or the one TMD_TEST_PLUGIN names (a plug-in
// built elsewhere, whose form the tests then check).
const std::string& plugin_path();

// Loaded once with RTLD_NOW, on first use, and kept for the life of the
// process, as in the collector; throws std::runtime_error with dlerror's
// text when the library or its entry cannot be had.
GetProvidersFn get_providers();

// A new device; its provider is gone when this returns, which a device
// outlives.
std::unique_ptr<SPModbus> create_device();

}  // namespace harness
