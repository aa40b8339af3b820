// A disk that fills up, and has room again, when a test says so: a tmpfs
// of a few KiB mounted on a directory for the life of the object. Mounting
// takes root (CAP_SYS_ADMIN); where it is refused, mounted() is false and
// why_not() says why, so that the test can skip.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <cstddef>
#include <string>

namespace harness {

class SmallFilesystem : boost::noncopyable {
 public:
  // Makes the directory when it is missing.
  SmallFilesystem(const std::string& directory, std::size_t bytes);
  // Unmounted even while a process still has a file of it open.
  ~SmallFilesystem();

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  // Takes every free byte with a file of its own, until free_again()
  // removes it.
  void fill() const;
  void free_again() const;

 private:
  std::string directory_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace harness
