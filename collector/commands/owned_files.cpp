/*
 * Collects the path of each file the run reads or writes, with the name it goes by in messages,
 * and then looks for outputs that would damage something. The constructor only fills files_;
 * nothing is checked until refuse_unsafe_outputs runs, which tests each output by itself and then
 * against the other files. Both checks throw ConfigError at the first conflict, so one call
 * reports one problem.
 */
#include "collector/commands/owned_files.h"

#include "collector/common/file_identity.h"
#include "collector/common/regular_file.h"
#include "collector/history/file.h"
#include "collector/round/driver_log.h"
#include "collector/round/plugin_library.h"
#include "unidata/model_file.h"

namespace collector {

OwnedFiles::OwnedFiles(const Config& config, const std::string& config_path,
                       const std::string& events_path, const std::string& driver_log_path,
                       const std::string& device_type)
    : config_path_(config_path) {
  add("--config", config_path, false);
  add("plugin", plugin_path(config.plugin), false);
  add("history_db", config.history_db, true);
  // The part after the last '-' names the companion: a path ending in "-wal" is listed as
  // "history_db's wal file".
  for (const std::string& companion : history_companions(config.history_db)) {
    add("history_db's " + companion.substr(companion.rfind('-') + 1) + " file", companion, true);
  }
  if (!events_path.empty()) add("--events", events_path, true);
  if (!config.status_file.empty()) {
    add("status_file", config.status_file, true);
    add("status_file's temporary file", config.status_file + ".tmp", true);
  }
  if (!driver_log_path.empty()) {
    add("--driver-log", driver_log_path, true);
    add("--driver-log's rotated file", rotated_driver_log(driver_log_path), true);
  }
  for (std::size_t l = 0; l < config.lines.size(); ++l) {
    for (std::size_t d = 0; d < config.lines[l].devices.size(); ++d) {
      const DeviceConfig& device = config.lines[l].devices[d];
      const std::string key =
          "lines[" + std::to_string(l) + "].devices[" + std::to_string(d) + "].export_json";
      if (!device.export_json.empty()) {
        add(key, device.export_json, true);
        add(key + "'s temporary file", device.export_json + ".tmp", true);
      }
      // Candidates are listed as read files, so an output placed on one of them is refused, while
      // two devices may have the same candidate.
      for (const std::string& model : unidata::model_file_candidates(device.data_id, device_type)) {
        add("data id " + std::to_string(device.data_id) + "'s model file candidate", model, false);
      }
    }
  }
}

void OwnedFiles::add(const std::string& what, const std::string& path, bool written) {
  files_.push_back({what, path, written});
}

// The order decides the message: two outputs on one FIFO are reported as a FIFO, not as the same
// file.
void OwnedFiles::refuse_unsafe_outputs() const {
  refuse_outputs_not_regular();
  refuse_shared_outputs();
}

void OwnedFiles::refuse_outputs_not_regular() const {
  for (const OwnedFile& file : files_) {
    if (!file.written) continue;
    try {
      refuse_unless_regular(file.path);
    } catch (const FileRefused& refused) {
      throw ConfigError(config_path_ + ": " + file.what + " (" + file.path +
                        "): " + refused.what());
    }
  }
}

void OwnedFiles::refuse_shared_outputs() const {
  std::vector<FileIdentity> identities;
  // Identities are taken once per file, in the order of files_, so that an index means the same
  // file in both vectors and the pairs below don't look a path up again.
  for (const OwnedFile& file : files_) identities.emplace_back(file.path);
  for (std::size_t later = 0; later < files_.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      // Two files that are only read may coincide; at least one of the pair has to be an output
      // for it to matter.
      if (!files_[earlier].written && !files_[later].written) continue;
      if (identities[earlier] != identities[later]) continue;
      // The output is named first; of two outputs, the one listed later.
      const OwnedFile& output = files_[later].written ? files_[later] : files_[earlier];
      const OwnedFile& other = files_[later].written ? files_[earlier] : files_[later];
      throw ConfigError(config_path_ + ": " + output.what + " (" + output.path +
                        ") is the same file as " + other.what + " (" + other.path + ")");
    }
  }
}

}  // namespace collector
