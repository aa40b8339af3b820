/*
 * Checks the topic prefix and the files that the MQTT configuration names, and reads the secret
 * from its file. A bad prefix comes back as text, a bad file as an exception. The file functions
 * all open through open_to_read, so they refuse in the same words.
 */
#include "collector/northbound/config.h"

#include <sys/stat.h>

#include <stdexcept>

#include "collector/common/regular_file.h"

namespace collector {

std::string topic_prefix_fault(const std::string& prefix) {
  if (prefix.empty()) return "must not be empty";
  // The explicit length 3 keeps the NUL in the set; without it the string would end before the
  // NUL.
  if (prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    return "must hold no +, # or NUL: they are not allowed in a topic one publishes to";
  }
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "must have no empty level (a leading, trailing or doubled /)";
  }
  return "";
}

namespace {

// MQTT carries a password of at most 65535 bytes; one more for the newline
// that ends the file's line.
constexpr std::size_t kMaxSecretBytes = 65536;

// "KEY (PATH): WHY"
std::runtime_error refused(const std::string& key, const std::string& path,
                           const std::string& why) {
  return std::runtime_error(key + " (" + path + "): " + why);
}

RegularFile open_to_read(const std::string& path, const std::string& key) {
  try {
    return RegularFile(path, FileUse::kRead);
  } catch (const FileRefused& refusal) {
    throw refused(key, path, refusal.what());
  }
}

void refuse_unless_private(const RegularFile& file, const std::string& path,
                           const std::string& key) {
  // Mode 0640 leaves 040 under the mask and is refused; 0600 leaves 0 and passes.
  if ((file.status().st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw refused(key, path, "group or others may read or write it; make it private (chmod 600)");
  }
}

}  // namespace

void check_readable_file(const std::string& path, const std::string& key) {
  open_to_read(path, key);
}

void check_private_file(const std::string& path, const std::string& key) {
  refuse_unless_private(open_to_read(path, key), path, key);
}

std::string read_secret_file(const std::string& path, const std::string& key) {
  RegularFile file = open_to_read(path, key);
  // The mode is checked on the same open file that is read next, before its content is taken.
  refuse_unless_private(file, path, key);
  std::string secret;
  try {
    secret = file.read_all(kMaxSecretBytes);
  } catch (const FileRefused& refusal) {
    throw refused(key, path, std::string("cannot be read: ") + refusal.what());
  }
  // Only one newline goes: "abc\n\n" gives "abc\n", and a carriage return or a space stays in the
  // secret.
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

}  // namespace collector
