/*
 * Builds the broker's configuration as text, one setting a line: the fixed settings first, the
 * caller's lines after them in their order, and a default for anonymous access last, if those
 * lines leave it open.
 */
#include "tests/support/broker_config.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace harness {
namespace {

std::string user_name() {
  // Null for a user id without a passwd entry; otherwise the name lies in static storage, so it is
  // returned as a copy.
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : "root";
}

}  // namespace

std::string broker_config(int port, const std::string& persistence_dir,
                          const std::vector<std::string>& extra) {
  std::ostringstream conf;
  conf << "listener " << port << " 127.0.0.1\n"
       << "persistence true\n"
       << "persistence_location " << persistence_dir << "/\n"
       << "persistence_file broker.db\n"
       << "max_queued_messages 0\n"
       << "max_inflight_messages 0\n"
       << "log_dest stdout\n"
       // Started as root, it would become the "mosquitto" user, who may
       // not read the caller's directory.
       << "user " << user_name() << "\n"
       << "log_type all\n";
  bool anonymous = true;
  for (const auto& line : extra) {
    conf << line << "\n";
    // rfind from position 0 tests the prefix alone: "allow_anonymous false" gives 0 and counts, "#
    // password_file x" gives npos and does not.
    if (line.rfind("password_file", 0) == 0 || line.rfind("allow_anonymous", 0) == 0) {
      anonymous = false;
    }
  }
  if (anonymous) conf << "allow_anonymous true\n";
  return conf.str();
}

}  // namespace harness
