// Things other than a regular file, made where a file is expected: what a
// reader must refuse without opening it, since opening a FIFO would wait
// for a writer. Each throws std::runtime_error naming the path when it
// cannot make it.
#pragma once

#include <string>

namespace harness {

void make_fifo(const std::string& path);
// A socket file, bound and closed: the file stays.
void make_socket(const std::string& path);
// A symbolic link to /dev/null, a character device.
void make_link_to_device(const std::string& path);

}  // namespace harness
