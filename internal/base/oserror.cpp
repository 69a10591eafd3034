#include "internal/base/oserror.h"
#include "internal/base/ascii.h"

#include <cstring>

namespace dq {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return ascii::lowered(s);
}

Error osError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return dq::Error(std::move(text));
}

}  // namespace dq
