#include "markup/entities.h"

#include <algorithm>
#include <cstring>

#include "internal/base/utf8.h"
#include "markup/entities_table.h"

namespace markup {

namespace {

using entities::Entity;
using entities::kEntities;
using entities::kEntityCount;
using entities::kEntityNames;

std::string_view entityName(const Entity& e) { return {kEntityNames + e.Name, e.NameLen}; }

const Entity* findEntity(std::string_view name) {
  const Entity* first = kEntities;
  const Entity* last = kEntities + kEntityCount;
  const Entity* it =
      std::lower_bound(first, last, name, [](const Entity& e, std::string_view n) { return entityName(e) < n; });
  if (it != last && entityName(*it) == name) return it;
  return nullptr;
}

inline bool isAlpha(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline bool isDigit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
inline int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  unsigned char l = c | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// What references to 0x80..0x9F mean: the windows-1252 characters, or the
// code point itself where windows-1252 has none.
constexpr std::uint16_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

template <bool kAttr>
void unescape(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    const void* amp = std::memchr(in.data() + i, '&', in.size() - i);
    std::size_t j = amp ? static_cast<const char*>(amp) - in.data() : in.size();
    out.append(in.data() + i, j - i);
    if (j == in.size()) break;
    std::size_t n = decodeCharRef(in.substr(j), kAttr, out);
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    i = j + n;
  }
}

}  // namespace


void appendNumericRef(std::uint32_t cp, std::string& out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F) {
    cp = kC1[cp - 0x80];
  }
  dq::utf8::append(out, cp);
}

std::string_view lookupEntity(std::string_view name) {
  const Entity* e = findEntity(name);
  if (!e) return {};
  return {e->Value, e->ValueLen};
}

std::size_t decodeCharRef(std::string_view in, bool inAttribute, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  if (n < 2) return 0;
  if (s[1] == '#') {
    std::size_t i = 2;
    bool hex = false;
    if (i < n && (s[i] | 0x20) == 'x') {
      hex = true;
      ++i;
    }
    const std::size_t digits = i;
    // Saturates above the largest code point, so long runs of digits cannot
    // overflow and still decode to U+FFFD.
    std::uint32_t cp = 0;
    for (; i < n; ++i) {
      int d = hex ? hexValue(s[i]) : (isDigit(s[i]) ? s[i] - '0' : -1);
      if (d < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (i == digits) return 0;  // "&#" or "&#x" without digits stays as written
    if (i < n && s[i] == ';') ++i;
    appendNumericRef(cp, out);
    return i;
  }
  if (!isAlnum(s[1])) return 0;
  // A name with ";" can only match the whole run of letters and digits; one
  // without can only be one of the short legacy names, a prefix of the run.
  // Runs longer than any name are not followed further.
  const std::size_t limit = std::min(n, entities::kMaxNameLen + 1);
  std::size_t run = 1;
  while (run < limit && isAlnum(s[run])) ++run;
  if (run < n && s[run] == ';') {
    if (const Entity* e = findEntity(in.substr(1, run))) {
      out.append(e->Value, e->ValueLen);
      return run + 1;
    }
  }
  std::size_t maxLen = std::min(run - 1, entities::kMaxLegacyNameLen);
  for (std::size_t len = maxLen; len > 0; --len) {
    const Entity* e = findEntity(in.substr(1, len));
    if (!e) continue;
    if (inAttribute && 1 + len < n && (s[1 + len] == '=' || isAlnum(s[1 + len]))) return 0;
    out.append(e->Value, e->ValueLen);
    return 1 + len;
  }
  return 0;
}

void unescapeText(std::string_view in, std::string& out) { unescape<false>(in, out); }

void unescapeAttribute(std::string_view in, std::string& out) { unescape<true>(in, out); }

}  // namespace markup
