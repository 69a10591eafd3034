/*
 * Reads a media type string into a lower-cased type with decoded parameters, and writes such a
 * type back as a string. Parsing goes in two passes: the first collects the raw parameters under
 * their lower-cased names, asterisks included, and the second folds the asterisk forms into plain
 * names. The scanners consumeToken and consumeValue take their input by reference and cut off what
 * they consumed, so the next call carries on from there. The parser leaves the parameters sorted
 * by name, which the binary search in the lookup depends on.
 */
#include "internal/mime/mediatype.h"
#include "internal/base/ascii.h"

#include <algorithm>
#include <map>

namespace dq::mime {

namespace {

bool isTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// '*', '\'' and '%' pass as token characters, so a parameter name such as "title*0*" is consumed
// whole; space, controls, DEL and bytes from 0x80 up do not.
bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

using dq::ascii::isSpace;

std::string_view trimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}


// May return an empty token, and then leaves s as it was; the callers take that for a syntax
// error.
std::string_view consumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string (RFC 822 quoted-pair escapes). False when s holds
// neither, or the quoted string is unterminated or breaks a line.
bool consumeValue(std::string_view& s, std::string& out) {
  out.clear();
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view tok = consumeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = s[i];
    }
    out.push_back(c);
  }
  return false;
}


// Appends to out without clearing it, so that the pieces of a continued value can gather in one
// string; after a failure out may hold a partial result.
bool percentDecode(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow: for "%4" i + 2 is 2, equal to the size, and the value is refused.
    if (i + 2 >= s.size()) return false;
    int hi = dq::ascii::hexValue(s[i + 1]), lo = dq::ascii::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

// charset'language'percent-encoded; only charsets whose bytes are already
// UTF-8 are accepted, as nothing downstream could decode the others.
bool decodeExtended(std::string_view v, std::string& out) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = dq::ascii::lowered(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return percentDecode(v.substr(q2 + 1), out);
}

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// Names are compared byte for byte, so name must be lower-case to match a parsed parameter. The
// pointer leads into params and is good only while that is left unchanged.
const std::string* MediaType::param(std::string_view name) const {
  auto it = std::lower_bound(params.begin(), params.end(), name,
                             [](const auto& p, std::string_view n) { return p.first < n; });
  if (it == params.end() || it->first != name) return nullptr;
  return &it->second;
}

dq::Result<MediaType> ParseMediaType(std::string_view v) {
  std::size_t semi = v.find(';');
  std::string_view base = trim(v.substr(0, semi));
  std::size_t slash = base.find('/');
  if (slash == std::string_view::npos || !isToken(base.substr(0, slash)) ||
      !isToken(base.substr(slash + 1)))
    return dq::Error("mime: expected token after slash");

  MediaType mt;
  mt.type = dq::ascii::lowered(base);

  std::map<std::string, std::string> raw;
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest[0] != ';') return dq::Error("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is common and harmless
    std::string name = dq::ascii::lowered(consumeToken(rest));
    if (name.empty()) return dq::Error("mime: invalid media parameter");
    rest = trimLeft(rest);
    if (rest.empty() || rest[0] != '=') return dq::Error("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    std::string value;
    if (!consumeValue(rest, value)) return dq::Error("mime: invalid media parameter");
    if (!raw.emplace(std::move(name), std::move(value)).second)
      return dq::Error("mime: duplicate parameter name");
  }

  std::map<std::string, std::string> out;
  std::map<std::string, bool> extended;  // names that carry a '*'
  for (const auto& [k, val] : raw) {
    std::size_t star = k.find('*');
    if (star == std::string::npos) {
      out.emplace(k, val);
    } else {
      extended.emplace(k.substr(0, star), true);
    }
  }
  for (const auto& [name, unused] : extended) {
    (void)unused;
    // The single extended form wins over numbered pieces and replaces a plain value of the same
    // name; when it cannot be decoded, the plain value stays.
    if (auto it = raw.find(name + "*"); it != raw.end()) {
      std::string dec;
      if (decodeExtended(it->second, dec)) out[name] = std::move(dec);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces count from 0 up to the first gap: of name*0, name*1 and name*3 the first two are
    // joined and the last is left out.
    for (int n = 0;; ++n) {
      std::string key = name + "*" + std::to_string(n);
      if (auto ext = raw.find(key + "*"); ext != raw.end()) {
        // Only piece 0 carries the charset and language prefix; later pieces are bare
        // percent-encoded bytes.
        bool ok = n == 0 ? decodeExtended(ext->second, joined) : percentDecode(ext->second, joined);
        if (!ok) {
          valid = false;
          break;
        }
      } else if (auto plain = raw.find(key); plain != raw.end()) {
        joined += plain->second;
      } else {
        break;
      }
      valid = true;
    }
    // Still false when there is no piece 0 or a piece failed to decode; a plain value already in
    // out then stays.
    if (valid) out[name] = std::move(joined);
  }
  mt.params.assign(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  return mt;
}

std::string FormatMediaType(std::string_view type, const Params& params) {
  std::string b;
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) {
    if (!isToken(type)) return "";
  } else if (!isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return "";
  }
  b = dq::ascii::lowered(type);

  std::vector<std::pair<std::string, const std::string*>> sorted;
  sorted.reserve(params.size());
  for (const auto& [name, value] : params) {
    if (!isToken(name)) return "";
    sorted.emplace_back(dq::ascii::lowered(name), &value);
  }
  // Stable, so names that differ only in case keep the order given; each of them is written.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& z) { return a.first < z.first; });

  for (const auto& [name, valuePtr] : sorted) {
    const std::string& value = *valuePtr;
    b += "; ";
    b += name;
    bool needsEncoding = false;
    for (unsigned char c : value)
      if ((c < 0x20 || c > 0x7E) && c != '\t') needsEncoding = true;
    if (needsEncoding) {
      b += "*=utf-8''";
      for (unsigned char c : value) {
        // '*', '\'' and '%' are token characters but have a meaning of their own in the extended
        // form, so they are escaped too. A byte 0xE2 becomes "%E2".
        if (c <= ' ' || c >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
          b += '%';
          b += kHex[c >> 4];
          b += kHex[c & 15];
        } else {
          b += static_cast<char>(c);
        }
      }
    } else if (isToken(value)) {
      b += '=';
      b += value;
    } else {
      // An empty value is not a token, so it ends up here and is written as a pair of quotes.
      b += "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') b += '\\';
        b += c;
      }
      b += '"';
    }
  }
  return b;
}

}  // namespace dq::mime
