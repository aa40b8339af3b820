// The plug-in's one C-linkage entry: the collector looks up get_providers by
// name after loading the library and takes its device factories from it.
#include <memory>
#include <vector>

#include "device/kestrel_tmd.h"
#include "plugin/kestrel_tmd_provider.h"

SMDSPDevice* KESTREL_TMDProvider::create() const { return new KESTREL_TMD(); }

// The collector declares the entry with C linkage and a C++ result; both
// sides are built by the same compiler family, so the result's layout is
// shared.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  std::shared_ptr<KESTREL_TMDProvider> provider = std::make_shared<KESTREL_TMDProvider>();
  providers.push_back(std::move(provider));
  return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
