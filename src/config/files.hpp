#pragma once
// Whole-file reads for start-up, with the operating system's own error texts.

#include <string>

#include "core/error.hpp"

namespace hl::config {


// "open PATH: reason" or "read PATH: reason" on failure; notFound tells a missing file apart.
Result<std::string> readFile(const std::string& path, bool* notFound = nullptr);

}  // namespace hl::config
