// Device factories that a plug-in hands to the collector.
#pragma once

class SMDSPDevice;

class Provider {
 public:
  Provider() = default;
  virtual ~Provider() = default;
};

class SMDSPDeviceProvider : public Provider {
 public:
  SMDSPDeviceProvider() = default;
  ~SMDSPDeviceProvider() override = default;
  // The caller owns the device and deletes it through its virtual destructor.
  virtual SMDSPDevice* create() const = 0;
};

#include <memory>
#include <vector>

// Signature of the C-linkage entry the collector looks up in each plug-in.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
constexpr const char* kGetProvidersSymbol = "get_providers";
