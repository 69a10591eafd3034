// Media types and content dispositions with their parameters (RFC 2045 form:
// tokens and quoted strings).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dropquay {

struct MediaType {
  std::string type;                           // lower case: "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "type/subtype; name=value; name=\"quoted\"". A disposition such as
// "form-data" has no slash, which is accepted. Inside a quoted string a
// backslash escapes only a special character; before anything else it stays,
// so that unescaped Windows paths survive.
dq::Result<MediaType> parseMediaType(std::string_view v);

}  // namespace dropquay
