#include "collector/common/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace collector {
namespace {

std::string failed(const std::string& what, const std::string& path, int error) {
  return "cannot " + what + " " + path + ": " + std::strerror(error);
}

}  // namespace

std::string write_file_atomically(const std::string& path, std::string_view contents) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return failed("write", temporary, errno);
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  // A short write's reason, before fclose may set errno again.
  const int write_error = errno;
  if (std::fclose(file) != 0) return failed("write", temporary, errno);
  if (!written) return failed("write", temporary, write_error);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return failed("replace", path, errno);
  return {};
}

}  // namespace collector
