// The configuration of the MQTT broker (Debian's mosquitto) that the tests
// and the benchmarks start themselves: a listener on a loopback port,
// persistence on in a directory of the caller's, queues and messages in
// flight unlimited, so that the broker loses nothing on its side.
#pragma once

#include <string>
#include <vector>

namespace harness {

// `extra` lines are added to the listener's (its TLS files, a password
// file, a plug-in); without a password_file or an allow_anonymous of the
// caller's, anonymous clients are let in.
std::string broker_config(int port, const std::string& persistence_dir,
                          const std::vector<std::string>& extra = {});

}  // namespace harness
