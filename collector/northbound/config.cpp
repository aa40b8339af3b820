#include "collector/northbound/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace collector {

std::string topic_prefix_fault(const std::string& prefix) {
  if (prefix.empty()) return "must not be empty";
  if (prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    return "must hold no +, # or NUL: they are not allowed in a topic one publishes to";
  }
  if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos) {
    return "must have no empty level (a leading, trailing or doubled /)";
  }
  return "";
}

void check_private_file(const std::string& path, const std::string& key) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    throw std::runtime_error(key + " (" + path + "): " + std::strerror(errno));
  }
  if (!S_ISREG(status.st_mode))
    throw std::runtime_error(key + " (" + path + "): not a regular file");
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw std::runtime_error(
        key + " (" + path + "): group or others may read or write it; make it private (chmod 600)");
  }
}

std::string read_secret_file(const std::string& path, const std::string& key) {
  check_private_file(path, key);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(key + " (" + path + "): cannot be read");
  std::string secret((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

}  // namespace collector
