// Preloaded (LD_PRELOAD) into a collector to give it a name server out of
// reach: a name under .invalid is looked up for as long as the process
// lives, as a resolver waiting for an answer that never comes would; every
// other name resolves as usual. libmosquitto calls getaddrinfo from the
// C library, so this stands in for it without a hook in the collector.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <string_view>

namespace {

bool unanswered(const char* name) {
  constexpr std::string_view kDomain = ".invalid";
  const std::string_view text = name != nullptr ? name : "";
  return text.size() > kDomain.size() && text.substr(text.size() - kDomain.size()) == kDomain;
}

}  // namespace

extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  // A signal ends a sleep early; the lookup goes on waiting.
  while (unanswered(name)) sleep(3600);
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return lookup(name, service, hints, result);
}
