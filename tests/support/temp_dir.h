// A fresh scratch directory for the life of the object.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <string>

namespace harness {

// Whether the directory becomes the working directory while it lives: the
// driver looks for its model files relative to it.
enum class Cwd { kKept, kEntered };

class TempDir : boost::noncopyable {
 public:
  // Under $TMPDIR (else /tmp), named <prefix>-XXXXXX.
  explicit TempDir(Cwd cwd = Cwd::kKept, const std::string& prefix = "tmd-test");
  // Leaves an entered directory for the one that was current before, and
  // removes it with everything in it unless it was kept.
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file under the directory, creating its parent folders.
  void write(const std::string& relative_path, const std::string& content) const;
  // Left in place at the end, so that its files can be read.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  std::string previous_;  // the working directory before, when entered
  bool kept_ = false;
};

}  // namespace harness
