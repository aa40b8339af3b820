// check-model: reads a model file as the driver does and names what an
// integrator typically gets wrong in it.
#pragma once

#include <string>
#include <vector>

namespace collector {

struct Finding {
  int line = 0;  // 0 when the file as a whole is meant or no line is known
  std::string message;
};

struct ModelCheck {
  int entries = 0;
  std::vector<Finding> findings;
};

ModelCheck check_model_file(const std::string& path);

}  // namespace collector
