/*
 * Diverts std::cout in one of two ways: a replacement stream buffer for three of the sinks, or a
 * repointed process descriptor for the fourth. A null buffer_ selects the second way in the
 * constructor, and saved_descriptor_ tells the destructor which one to undo.
 */
#include "tests/support/stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace harness {
namespace {

class NullBuffer : public std::streambuf {
 protected:
  // not_eof keeps the result from reading as a failure, which would set badbit on the stream.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

std::unique_ptr<std::streambuf> buffer_for(StdoutCapture::Sink sink) {
  switch (sink) {
    case StdoutCapture::Sink::text:
      return std::make_unique<std::stringbuf>();
    case StdoutCapture::Sink::null_file: {
      auto file = std::make_unique<std::filebuf>();
      if (file->open("/dev/null", std::ios::out) == nullptr) {
        throw std::runtime_error("cannot open /dev/null");
      }
      return file;
    }
    case StdoutCapture::Sink::nowhere:
      return std::make_unique<NullBuffer>();
    case StdoutCapture::Sink::null_descriptor:
      break;
  }
  return nullptr;
}

int point_descriptor_at_null() {
  // Text already buffered in stdio must go out to the real output before the descriptor moves.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0) throw std::runtime_error("cannot point standard output at /dev/null");
  dup2(null, STDOUT_FILENO);
  close(null);
  return saved;
}

}  // namespace

// previous_ and real_ take the original buffer here, before the body swaps it.
StdoutCapture::StdoutCapture(Sink sink)
    : buffer_(buffer_for(sink)), previous_(std::cout.rdbuf()), real_(previous_) {
  if (buffer_) {
    std::cout.rdbuf(buffer_.get());
  } else {
    saved_descriptor_ = point_descriptor_at_null();
  }
}

StdoutCapture::~StdoutCapture() {
  if (saved_descriptor_ >= 0) {
    // Flushed while the descriptor still points at /dev/null; later, the leftover text would reach
    // the restored output.
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_descriptor_, STDOUT_FILENO);
    close(saved_descriptor_);
    return;
  }
  std::cout.rdbuf(previous_);
}

std::string StdoutCapture::take() {
  auto* text = dynamic_cast<std::stringbuf*>(buffer_.get());
  if (text == nullptr) return {};
  std::string taken = text->str();
  text->str({});
  return taken;
}

}  // namespace harness
