// The plug-in's device factory.
#pragma once

#include "host/provider.h"

// Makes a new KESTREL_TMD on the heap for each create call.
class KESTREL_TMDProvider : public SMDSPDeviceProvider {
 public:
  KESTREL_TMDProvider() = default;
  ~KESTREL_TMDProvider() override = default;
  SMDSPDevice* create() const override;
};
