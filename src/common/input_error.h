// The one error type of meshvolt: a message for the user that names the file,
// the block or option, and what was wrong. The entry routine prints it as
// "meshvolt: error: <message>" and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

struct InputError : std::runtime_error {
  explicit InputError(const std::string& message) : std::runtime_error(message) {}
};
