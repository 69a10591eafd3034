// Quoting of names inside messages: double quotes, a backslash before a double
// quote or a backslash, and backslash escapes (\n, \t, \x00, \u00a0, ...) for
// characters that do not print; invalid UTF-8 bytes as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace dq {

std::string quote(std::string_view s);

}  // namespace dq
