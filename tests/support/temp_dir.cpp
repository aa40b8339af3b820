/*
 * Creates a uniquely named directory, enters it on request, and undoes both on destruction. A
 * non-empty previous_ is the mark that it was entered.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace harness {

TempDir::TempDir(Cwd cwd, const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
  if (cwd == Cwd::kEntered) {
    previous_ = std::filesystem::current_path().string();
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir " + path_);
  }
}

TempDir::~TempDir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) return;
  if (kept_) return;
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative_path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Flushing here brings a failed open or write to light.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace harness
