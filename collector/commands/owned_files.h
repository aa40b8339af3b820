// Every file the collector owns: those it writes (the history and the files
// SQLite keeps beside it, the events, the status file and each device's
// export, each with its temporary file, the driver's log and its rotated
// file) and those it reads (the configuration, the plug-in, each device's
// model-file candidates). No output may be the same file as another of
// them: an export on the history would turn it into Json text after one
// round. A new output joins the rule with one more add().
#pragma once

#include <string>
#include <vector>

#include "collector/config/config.h"

namespace collector {

class OwnedFiles {
 public:
  // device_type: the plug-in's, which names the model files its driver
  // looks for.
  OwnedFiles(const Config& config, const std::string& config_path, const std::string& events_path,
             const std::string& driver_log_path, const std::string& device_type);

  // Throws ConfigError, naming the configuration file and both files, when
  // an output is the same file (see FileIdentity) as another owned file.
  void refuse_shared_outputs() const;

 private:
  struct OwnedFile {
    // The configuration key or option that names it.
    std::string what;
    std::string path;
    bool written = false;
  };

  void add(const std::string& what, const std::string& path, bool written);

  std::string config_path_;
  std::vector<OwnedFile> files_;
};

}  // namespace collector
