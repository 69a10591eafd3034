/*
 * Splits a header value into a lower-cased type and a map of parameters. The helpers work on a
 * shared view and cut from its front what they have consumed, so parseDisposition decides each
 * next step from the first character still unread. A malformed piece ends the parse with an error,
 * and no partial result is handed out.
 */
#include "server/disposition.h"
#include "internal/base/ascii.h"

namespace dropquay {

namespace {

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// Printable ASCII without the space and the specials; bytes from 0x80 up are refused, so non-ASCII
// text can stand only in a quoted string.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

void skipSpace(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
}

// May return an empty view and then leaves `v` where it was; callers have to test for that.
std::string_view token(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) n++;
  std::string_view t = v.substr(0, n);
  v.remove_prefix(n);
  return t;
}


// A token or a quoted string; false when neither is there.
bool value(std::string_view& v, std::string& out) {
  if (v.empty()) return false;
  if (v.front() != '"') {
    std::string_view t = token(v);
    if (t.empty()) return false;
    out.assign(t);
    return true;
  }
  out.clear();
  for (std::size_t i = 1; i < v.size(); i++) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    // With this test "a\"b" yields a"b, while "C:\temp" keeps its backslash because t is not
    // special.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // no closing quote
}

}  // namespace

dq::Result<Disposition> parseDisposition(std::string_view v) {
  Disposition mt;
  std::size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t')) base.remove_suffix(1);
  {
    std::string_view b = base;
    std::string_view major = token(b);
    if (major.empty()) return dq::Error("mime: no media type");
    if (!b.empty()) {
      if (b.front() != '/') return dq::Error("mime: expected slash after first token");
      b.remove_prefix(1);
      std::string_view minor = token(b);
      if (minor.empty()) return dq::Error("mime: expected token after slash");
      if (!b.empty()) return dq::Error("mime: unexpected content after media subtype");
    }
  }
  mt.type = dq::ascii::lowered(base);
  if (semi == std::string_view::npos) return mt;
  v.remove_prefix(semi);
  for (;;) {
    skipSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return dq::Error("mime: invalid media parameter");
    v.remove_prefix(1);
    skipSpace(v);
    if (v.empty()) break;  // a trailing semicolon is tolerated
    std::string_view name = token(v);
    if (name.empty() || v.empty() || v.front() != '=') return dq::Error("mime: invalid media parameter");
    v.remove_prefix(1);
    std::string val;
    if (!value(v, val)) return dq::Error("mime: invalid media parameter");
    // Names are lowered before they are compared, so "Name" and "name" count as duplicates.
    auto [it, fresh] = mt.params.emplace(dq::ascii::lowered(name), std::move(val));
    if (!fresh) return dq::Error("mime: duplicate parameter name");
  }
  return mt;
}

}  // namespace dropquay
