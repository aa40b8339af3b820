// Every file the collector owns: those it writes (the history and the files
// SQLite keeps beside it, the events, the status file and each device's
// export, each with its temporary file, the driver's log and its rotated
// file) and those it reads (the configuration, the plug-in, each device's
// model-file candidates). No output may be the same file as another of
// them: an export on the history would turn it into Json text after one
// round; and none may be anything but a regular file where something
// stands at its path already: a FIFO would hold the run, a device take its
// lines. A new output joins the rules with one more add().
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

  // Throws ConfigError, naming the configuration file and the output, when
  // an output's path, links followed, leads to a FIFO, socket, device or
  // directory (regular_file.h); else, naming both files, when an output is
  // the same file (see FileIdentity) as another owned file.
  void refuse_unsafe_outputs() const;

 private:
  struct OwnedFile {
    // The configuration key or option that names it.
    std::string what;
    std::string path;
    bool written = false;
  };

  void add(const std::string& what, const std::string& path, bool written);
  void refuse_outputs_not_regular() const;
  void refuse_shared_outputs() const;

  std::string config_path_;
  std::vector<OwnedFile> files_;
};

}  // namespace collector
