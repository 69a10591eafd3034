// URL helpers: request-path cleaning, percent-decoding and the query string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dropquay {

// The form a request path is redirected to: rooted, cleaned, with a trailing
// slash kept.
std::string cleanRequestPath(std::string_view p);

// Decodes %XX escapes; `plusIsSpace` for form values. Fails on a malformed
// escape with `invalid URL escape "%zz"`.
dq::Result<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// %XX for every byte but ASCII letters, digits and those in `keep`.
std::string percentEncode(std::string_view s, std::string_view keep);

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path);

// The first value of `key` in a raw query string. The error is the first
// malformed pair, as in a full parse of the query.
struct QueryValue {
  std::optional<std::string> value;
  dq::Error err;
};
QueryValue queryValue(std::string_view rawQuery, std::string_view key);

// Where a request target leads, decided on the target alone: a path that is
// not in its clean form is redirected to that form, "/web" to "/web/", and
// names under "/web/" go to the static files. Paths under "/api/" go to the
// library API as they are, since its names are single path segments that no
// cleaning may merge or split.
enum class RouteKind { BadRequest, Redirect, Upload, Static, Api, Home };
struct Route {
  RouteKind kind = RouteKind::Home;
  std::string location;    // Redirect: the Location value, query kept
  std::string staticName;  // Static: the decoded name below the web folder
  std::string apiPath;     // Api: the path after "/api/", still encoded
  std::string rawQuery;
};
Route routeTarget(std::string_view target);

// The little page sent with a redirect. The location is escaped for HTML: its
// query comes from the client unchanged and may hold markup.
std::string redirectBody(std::string_view location);

}  // namespace dropquay
