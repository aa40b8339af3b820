/*
 * Creates a unique directory and makes it the process's working directory, then returns to the
 * earlier one and deletes it on destruction. The working directory is shared by the whole process,
 * so nested objects must be destroyed in reverse order.
 */
#include "tests/support/temp_workdir.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace harness {

TempWorkdir::TempWorkdir() {
  char current[PATH_MAX];
  if (getcwd(current, sizeof current) == nullptr) throw std::runtime_error("getcwd");
  previous_ = current;
  std::string pattern = (std::filesystem::temp_directory_path() / "tmd-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir");
}

TempWorkdir::~TempWorkdir() {
  // Without a way back, the directory is still the current one and is left in place.
  if (chdir(previous_.c_str()) != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempWorkdir::write(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative_path;
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // returning.
  std::ofstream(file, std::ios::binary) << content;
}

}  // namespace harness
