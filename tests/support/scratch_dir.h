// A private working directory with an empty ini/ folder. The driver finds
// its model file by paths relative to the working directory, so a test or a
// fuzz target writes the file here and runs InitSetting inside().
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tmd-scratch-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directory(root_ / "ini");
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes bytes to a path relative to the directory, e.g. "ini/0.yaml".
  void write(const std::string& relative, const std::string& bytes) const {
    std::ofstream file(root_ / relative, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + relative);
  }

  void remove(const std::string& relative) const { std::filesystem::remove(root_ / relative); }

  // Runs work with the directory as the working directory, and returns to the
  // previous one on every way out.
  template <typename Work>
  decltype(auto) inside(Work&& work) const {
    const Return back(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (back.fd < 0 || chdir(root_.c_str()) != 0)
      throw std::runtime_error("cannot enter " + root_.string());
    return std::forward<Work>(work)();
  }

 private:
  struct Return {
    explicit Return(int directory) : fd(directory) {}
    ~Return() {
      if (fd < 0) return;
      if (fchdir(fd) != 0) std::abort();
      close(fd);
    }
    int fd;
  };

  std::filesystem::path root_;
};
