#include "collector/common/file_identity.h"

#include <sys/stat.h>

#include <filesystem>

namespace collector {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

}  // namespace

std::string resolved_path(const std::string& path) {
  std::error_code ignored;
  fs::path at = fs::absolute(path, ignored);
  // weakly_canonical stops at a dangling link; a write through it would
  // create its target.
  for (int hops = 0; hops < kMaxLinks && fs::is_symlink(fs::symlink_status(at, ignored)); ++hops) {
    const fs::path target = fs::read_symlink(at, ignored);
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return fs::weakly_canonical(at, ignored).string();
}

FileIdentity::FileIdentity(const std::string& path) {
  struct stat status {};
  exists_ = stat(path.c_str(), &status) == 0;
  if (exists_) {
    device_ = status.st_dev;
    inode_ = status.st_ino;
  } else {
    resolved_ = resolved_path(path);
  }
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  if (exists_ != other.exists_) return false;
  if (exists_) return device_ == other.device_ && inode_ == other.inode_;
  return resolved_ == other.resolved_;
}

}  // namespace collector
