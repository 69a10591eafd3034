// Operating-system failures in the form "open /path: no such file or
// directory": the operation, the path, and the system's text in lower case.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dq {

// The system's text for errno value `err`, lower-cased.
std::string errnoText(int err);

Error osError(std::string_view op, std::string_view path, int err);

}  // namespace dq
