#pragma once

// Reading input files and standard input.

#include <string>

#include "output.hpp"

namespace quorix::cli {

// The whole content of a file, or of standard input for "-".
Outcome<std::string> read_input(const std::string& path);

}  // namespace quorix::cli
