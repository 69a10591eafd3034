/*
 * Turns a raw request target into a Route and holds the URL escaping around it. routeTarget drops
 * the scheme and host of an absolute URL, splits off the query, passes API paths on undecoded, and
 * decodes and cleans the others; a path that cleaning changes is redirected, not served. The query
 * travels raw, and queryValue decodes such a query pair by pair. The functions share no state.
 */
#include "server/paths.h"

#include "internal/base/quote.h"
#include "internal/fs/path.h"
#include "internal/base/ascii.h"

namespace dropquay {

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') rooted = "/";
  rooted.append(p);
  std::string np = dq::fs::clean(rooted);
  // The root is left out, or "/" would become "//".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

dq::Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // An escape cut short by the end of the text gives -1 and fails like a bad digit, so "%4" is
      // refused. "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding happens once: "%252F" becomes
      // "%2F".
      int hi = i + 1 < s.size() ? dq::ascii::hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? dq::ascii::hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return dq::Error("invalid URL escape " + dq::quote(bad));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string percentEncode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 127 too.
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "?", "#" and "%" are not kept, so a decoded one cannot start a query or fragment or pass for an
// escape.
std::string escapePath(std::string_view path) { return percentEncode(path, "-._~/:@!$&'()*+,;="); }

QueryValue queryValue(std::string_view q, std::string_view key) {
  QueryValue res;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A bad pair is skipped without ending the search, so value and err can both be set:
    // "a=1;b=2&c=3" with the key "c" gives the error and "3". Pairs with other keys count for the
    // error as well.
    if (pair.find(';') != std::string_view::npos) {
      if (!res.err) res.err = dq::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // A key without "=" is present with an empty value, which differs from no value.
    std::string_view rawVal = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = percentDecode(rawKey, true);
    if (!k.ok()) {
      if (!res.err) res.err = k.error();
      continue;
    }
    auto v = percentDecode(rawVal, true);
    if (!v.ok()) {
      if (!res.err) res.err = v.error();
      continue;
    }
    if (!res.value && *k == key) res.value = std::move(v.value());
  }
  return res;
}

std::string redirectBody(std::string_view location) {
  static constexpr std::string_view special = "&<>\"'";
  // Indexed by the position in special, so both must keep the same order.
  static constexpr std::string_view entities[] = {"&amp;", "&lt;", "&gt;", "&#34;", "&#39;"};
  std::string out = "<a href=\"";
  for (char c : location) {
    std::size_t i = special.find(c);
    if (i == std::string_view::npos) {
      out += c;
    } else {
      out += entities[i];
    }
  }
  return out + "\">Moved Permanently</a>.\n\n";
}

Route routeTarget(std::string_view target) {
  Route r;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t authority = target.find("//") + 2;
    std::size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t qmark = target.find('?');
  std::string_view rawPath = target.substr(0, qmark);
  if (qmark != std::string_view::npos) r.rawQuery = std::string(target.substr(qmark + 1));
  // The slash is sought in the undecoded path, so "%2F" does not end the first segment. That
  // segment is then decoded, which makes "/%61pi/books" an API path too; "/api" without a second
  // slash goes on below.
  if (std::size_t slash = rawPath.find('/', 1); rawPath.starts_with("/") && slash != std::string_view::npos) {
    auto first = percentDecode(rawPath.substr(1, slash - 1), false);
    if (first.ok() && *first == "api") {
      r.kind = RouteKind::Api;
      r.apiPath = std::string(rawPath.substr(slash + 1));
      return r;
    }
  }
  auto decoded = percentDecode(rawPath, false);
  if (rawPath.empty() || rawPath.front() != '/' || !decoded.ok()) {
    r.kind = RouteKind::BadRequest;
    return r;
  }
  const std::string& path = *decoded;
  const std::string suffix = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  std::string clean = cleanRequestPath(path);
  if (clean != path) {
    r.kind = RouteKind::Redirect;
    r.location = escapePath(clean) + suffix;
  } else if (path == "/upload") {
    r.kind = RouteKind::Upload;
  } else if (path == "/web") {
    r.kind = RouteKind::Redirect;
    r.location = "/web/" + suffix;
  } else if (path.starts_with("/web/")) {
    r.kind = RouteKind::Static;
    r.staticName = path.substr(5);
  }
  // A clean path that matched nothing keeps the default kind, so "/nothing" is Home as well.
  return r;
}

}  // namespace dropquay
