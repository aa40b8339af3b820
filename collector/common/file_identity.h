// Whether two paths name one file: the same device and inode where the file
// exists, whatever links lead to it; the same resolved path where it does
// not yet, which is where the first write would create it.
#pragma once

#include <sys/types.h>

#include <string>

namespace collector {

// The absolute path with every symbolic link resolved, a dangling last one
// included, and "." and ".." taken out; the parts that do not exist yet are
// kept as given.
std::string resolved_path(const std::string& path);

class FileIdentity {
 public:
  explicit FileIdentity(const std::string& path);
  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }

 private:
  bool exists_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string resolved_;
};

}  // namespace collector
