// How a request's body is delimited, judged from its header alone, before a
// byte of the body is read.
#pragma once

#include <boost/beast/http/fields.hpp>

namespace dropquay {

enum class Framing {
  Sound,        // no body, a Content-Length, or chunked as the final coding
  Faulty,       // 400: a reader cannot tell where the body ends
  Unsupported,  // 501: a transfer coding other than chunked
};

// A Transfer-Encoding whose final coding is not chunked, one sent with a
// Content-Length or in an HTTP/1.0 request, or chunked applied twice, leaves
// two readers of the same bytes free to disagree on where the next request
// starts; such a request is refused and its connection closed.
Framing requestFraming(const boost::beast::http::fields& fields, unsigned version);

}  // namespace dropquay
