// std::cout, where the driver writes its diagnostic lines, sent elsewhere
// for the life of the object.
#pragma once

#include <boost/core/noncopyable.hpp>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace harness {

class StdoutCapture : boost::noncopyable {
 public:
  enum class Sink {
    // Kept for take().
    text,
    // /dev/null through a file buffer: every std::endl still costs the
    // driver its flush, a write(2) as on the collector. For figures.
    null_file,
    // Dropped inside the stream at no cost, for the fuzz targets' millions
    // of runs.
    nowhere,
    // The stream left as it is and its descriptor pointed at /dev/null:
    // the process's standard output is safe to share between threads, a
    // buffer swapped into std::cout is not.
    null_descriptor,
  };

  explicit StdoutCapture(Sink sink = Sink::text);
  ~StdoutCapture();

  // The text written since the last take (Sink::text only).
  std::string take();
  // The standard output as it was, for a process's own report.
  std::ostream& real() { return real_; }

 private:
  std::unique_ptr<std::streambuf> buffer_;
  std::streambuf* previous_;
  std::ostream real_;
  int saved_descriptor_ = -1;
};

}  // namespace harness
