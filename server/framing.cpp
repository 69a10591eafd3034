/*
 * Sorts a request by its Transfer-Encoding fields and HTTP version; without such a field it passes
 * at once, and its Content-Length is not examined here.
 */
#include "server/framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <string>
#include <vector>

namespace dropquay {

namespace http = boost::beast::http;

Framing requestFraming(const http::fields& fields, unsigned version) {
  auto [from, to] = fields.equal_range(http::field::transfer_encoding);
  if (from == to) return Framing::Sound;
  if (version < 11 || fields.count(http::field::content_length) > 0) return Framing::Faulty;
  // Several fields are one list, in order.
  std::vector<std::string> codings;
  for (auto it = from; it != to; ++it) {
    for (auto coding : http::token_list(it->value())) codings.emplace_back(coding);
  }
  if (codings.empty() || !boost::beast::iequals(codings.back(), "chunked")) return Framing::Faulty;
  for (std::size_t i = 0; i + 1 < codings.size(); i++) {
    if (boost::beast::iequals(codings[i], "chunked")) return Framing::Faulty;
  }
  // "chunked" alone is Sound and "gzip, chunked" is Unsupported, while "chunked, gzip" and
  // "chunked, chunked" have already been turned away as Faulty.
  return codings.size() == 1 ? Framing::Sound : Framing::Unsupported;
}

}  // namespace dropquay
