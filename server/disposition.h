// The Content-Disposition of a form part: a bare disposition type ("form-data",
// no subtype) with parameters as tokens or quoted strings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dropquay {

struct Disposition {
  std::string type;                           // lower case: "form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses "form-data; name=value; filename=\"quoted\"". Inside a quoted string
// a backslash escapes only a special character; before anything else it
// stays, so that the unescaped Windows paths some browsers send survive.
dq::Result<Disposition> parseDisposition(std::string_view v);

}  // namespace dropquay
