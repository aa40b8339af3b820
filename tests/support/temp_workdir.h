// A fresh temporary working directory for the life of the object: model
// files are looked up relative to the working directory.
#pragma once

#include <string>

namespace harness {

class TempWorkdir {
 public:
  TempWorkdir();
  ~TempWorkdir();
  TempWorkdir(const TempWorkdir&) = delete;
  TempWorkdir& operator=(const TempWorkdir&) = delete;

  // Writes a file under the directory, creating its parent folders.
  void write(const std::string& relative_path, const std::string& content) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace harness
