// Media types (RFC 2045) with RFC 2231 parameter continuations and extended
// values: the parser used for charset declarations and the formatter that
// writes a media type back.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace dq::mime {

using Params = std::vector<std::pair<std::string, std::string>>;

struct MediaType {
  std::string type;  // "type/subtype", lower-cased
  // Parameter names lower-cased, values unquoted and RFC 2231-decoded; sorted
  // by name in ascending byte order, each name once.
  Params params;

  // The value of a parameter, or null when it is absent.
  const std::string* param(std::string_view name) const;
};

// Parses "type/subtype *(; name=value)". Continuations ("name*0", "name*1*")
// are joined and extended values ("name*=utf-8''%E2%82%AC") decoded; an
// extended value in a charset other than utf-8 or us-ascii is dropped. An
// invalid media type, an invalid parameter or a repeated name is an error.
dq::Result<MediaType> ParseMediaType(std::string_view v);

// Formats a media type: the type lower-cased, then "; name=value" for every
// parameter in ascending byte order of its lower-cased name. Token values are
// written as they are, other printable values as quoted strings, and values
// with any other byte in the RFC 2231 extended form. Returns "" when the type
// or a parameter name is not made of token characters.
std::string FormatMediaType(std::string_view type, const Params& params);

}  // namespace dq::mime
