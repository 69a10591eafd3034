#include "markup/tokenizer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "internal/base/scan.h"
#include "markup/atom_table.h"
#include "markup/entities.h"
#include "markup/tokenizer_impl.h"

namespace markup {

using namespace tokenizer_internal;

namespace {

// The atoms of the short tag names met so far on this thread, by the name's
// bytes as a number (zero-padded, so no name of eight bytes or fewer is
// another's; 0 is no name): a page names a few tags over and over, the
// pages of a book the same ones, and a hit costs less than the lookup.
struct AtomCache {
  static constexpr unsigned kBits = 6;
  std::uint64_t name[1u << kBits] = {};
  Atom atom[1u << kBits] = {};
};
constinit thread_local AtomCache atomCache;

}  // namespace

inline Atom Tokenizer::Impl::tagAtom(std::size_t b, std::size_t len) {
  if (len == 0 || len > 8) return lookupAtom(in.substr(b, len));
  std::uint64_t w;
  if (std::endian::native == std::endian::little && in.size() - b >= 8) {
    std::memcpy(&w, in.data() + b, 8);
    if (len < 8) w &= ~std::uint64_t{0} >> (64 - 8 * len);
  } else {
    w = atomtable::chunk(in.data() + b, len);
  }
  AtomCache& c = atomCache;
  const std::size_t i = (w * 0x9E3779B97F4A7C15ull) >> (64 - AtomCache::kBits);
  if (c.name[i] == w) return c.atom[i];
  c.name[i] = w;
  return c.atom[i] = lookupAtom(in.substr(b, len));
}

Tokenizer::Impl::Span Tokenizer::Impl::decodeFrom(std::size_t b, std::size_t e, unsigned flags, std::size_t first) {
  const unsigned char mask = classMask(flags);
  const char* s = in.data();
  std::size_t p = first;
  while (p < e && !(cls(s[p]) & mask)) ++p;
  if (p == e) return {false, b, e - b};
  const std::size_t off = buf.size();
  buf.append(s + b, p - b);
  // Text and attribute values (the long runs) look for the next byte to
  // change in bulk; names, short, a byte at a time.
  auto next = [&](std::size_t q) {
    if (mask == (cCR | cAmp)) return dq::scan::findAny<'\r', '&'>(s, q, e);
    if (mask == (cCR | cAmp | cNul)) return dq::scan::findAny<'\r', '&', 0>(s, q, e);
    while (q < e && !(cls(s[q]) & mask)) ++q;
    return q;
  };
  while (p < e) {
    std::size_t q = next(p);
    buf.append(s + p, q - p);
    if (q == e) break;
    char c = s[q];
    if (c == '\r') {
      buf.push_back('\n');
      q += (q + 1 < e && s[q + 1] == '\n') ? 2 : 1;
    } else if (c == '&') {
      std::size_t n = decodeCharRef(in.substr(q, e - q), (flags & kAttrRefs) != 0, buf);
      if (n == 0) {
        buf.push_back('&');
        n = 1;
      }
      q += n;
    } else if (c == '\0') {
      buf.append("\xEF\xBF\xBD", 3);
      ++q;
    } else {  // upper case
      buf.push_back(static_cast<char>(c | 0x20));
      ++q;
    }
    p = q;
  }
  return {true, off, buf.size() - off};
}

// A start or end tag whose name begins at p.
TokenType Tokenizer::Impl::tag(std::size_t p, bool endTag) {
  const char* s = in.data();
  const std::size_t n = in.size();
  bool selfClosing = false;

  std::size_t nb = p, first;
  p = scanName(s, p, n, cNameEnd, first);
  if (p == n) return endOfInput();
  Span name = decode(nb, p, kLower | kNul, first);

  // Attribute states. A loop iteration starts in "before attribute name".
  for (;;) {
    while (p < n && isSpace(s[p])) ++p;
    if (p == n) return endOfInput();
    char c = s[p];
    if (c == '>') {
      ++p;
      break;
    }
    if (c == '/') {
      // Self-closing start tag state.
      ++p;
      if (p == n) return endOfInput();
      if (s[p] == '>') {
        selfClosing = true;
        ++p;
        break;
      }
      continue;
    }
    // Attribute name: a leading '=' is part of it.
    std::size_t kb = p;
    if (c == '=') ++p;
    p = scanName(s, p, n, cNameEnd | cEq, first);
    std::size_t ke = p;
    // After attribute name.
    while (p < n && isSpace(s[p])) ++p;
    if (p == n) return endOfInput();
    Span key = endTag ? Span{} : decode(kb, ke, kLower | kNul, first);
    if (s[p] != '=') {
      if (!endTag) addAttr(key, Span{});
      // '/' and '>' are handled at the top; anything else starts a new name.
      continue;
    }
    // Before attribute value.
    ++p;
    while (p < n && isSpace(s[p])) ++p;
    if (p == n) return endOfInput();
    c = s[p];
    if (c == '"' || c == '\'') {
      const std::size_t vb = ++p;
      // Inline: a call here would cost the loop's registers. A value with
      // a byte to decode goes on apart.
      p = c == '"' ? dq::scan::findAnyInline<'"', '&', '\r', 0>(s, p, n)
                   : dq::scan::findAnyInline<'\'', '&', '\r', 0>(s, p, n);
      first = n;
      if (p < n && s[p] != c) {
        first = p;
        p = quotedEnd(p + 1, c);
      }
      if (p == n) return endOfInput();
      if (!endTag) addAttr(key, decode(vb, p, kAttrRefs | kNul, first));
      ++p;
      // After attribute value (quoted): a missing space just starts the next
      // attribute, so the top of the loop covers every case.
      continue;
    }
    if (c == '>') {
      // Missing value.
      if (!endTag) addAttr(key, Span{});
      ++p;
      break;
    }
    // Unquoted value, up to whitespace or '>'.
    std::size_t vb = p;
    first = n;
    for (; p < n; ++p) {
      unsigned char k = cls(s[p]);
      if ((k & cSpace) || s[p] == '>') break;
      if ((k & (cAmp | cNul)) && first == n) first = p;
    }
    if (p == n) return endOfInput();
    if (!endTag) addAttr(key, decode(vb, p, kAttrRefs | kNul, first));
    if (s[p] == '>') {
      // A slash just before '>' closes the tag even when it ends the value.
      if (s[p - 1] == '/') selfClosing = true;
      ++p;
      break;
    }
  }

  pos = p;
  tok.Data = view(name);
  // A name with no NUL in it (a decoded one may have had one) keys the cache.
  tok.DataAtom = name.InBuf ? lookupAtom(tok.Data) : tagAtom(name.Off, name.Len);
  if (endTag) {
    tok.Type = TokenType::EndTag;
    return tok.Type;
  }
  tok.Type = selfClosing ? TokenType::SelfClosingTag : TokenType::StartTag;
  for (const Fixup& f : fixups) {
    if (f.Key.InBuf) attrs[f.Index].Key = view(f.Key);
    if (f.Val.InBuf) attrs[f.Index].Val = view(f.Val);
  }
  tok.Attr = std::span<const Attribute>(attrs.data(), nAttr);
  if (name.InBuf) {
    lastStartCopy.assign(tok.Data);
    lastStartTag = lastStartCopy;
  } else {
    lastStartTag = tok.Data;
  }
  return tok.Type;
}

// A bogus comment from p to the next '>'.
TokenType Tokenizer::Impl::bogusComment(std::size_t p) {
  const void* gt = std::memchr(in.data() + p, '>', in.size() - p);
  std::size_t e = gt ? static_cast<const char*>(gt) - in.data() : in.size();
  pos = gt ? e + 1 : e;
  return emitComment(p, e);
}

// A comment whose text begins at p, just after "<!--". The text is always one
// run of the input: the dashes that the comment states put back into the data
// are exactly the ones read.
TokenType Tokenizer::Impl::comment(std::size_t p) {
  const char* s = in.data();
  const std::size_t n = in.size();
  std::size_t start = p;
  std::size_t dataEnd;  // end of the data when the comment ends here
  std::size_t r;        // where the comment end state reads
  std::size_t q;        // where the comment state reads

  // Comment start and comment start dash.
  if (p == n) {
    pos = n;
    return emitEmptyComment();
  }
  if (s[p] == '>') {
    pos = p + 1;
    return emitEmptyComment();
  }
  if (s[p] == '-') {
    if (p + 1 == n) {
      pos = n;
      return emitEmptyComment();
    }
    if (s[p + 1] == '>') {
      pos = p + 2;
      return emitEmptyComment();
    }
    if (s[p + 1] == '-') {
      dataEnd = p;
      r = p + 2;
      goto commentEnd;
    }
    q = p + 1;
  } else {
    q = p;
  }

  for (;;) {
    // Comment state: only a dash can start the end.
    {
      const void* d = std::memchr(s + q, '-', n - q);
      if (!d) {
        pos = n;
        return emitComment(start, n);
      }
      q = static_cast<const char*>(d) - s;
    }
    // Comment end dash.
    if (q + 1 == n) {
      pos = n;
      return emitComment(start, q);
    }
    if (s[q + 1] != '-') {
      ++q;
      continue;
    }
    dataEnd = q;
    r = q + 2;
  commentEnd:
    for (;;) {
      if (r == n) {
        pos = n;
        return emitComment(start, dataEnd);
      }
      char c = s[r];
      if (c == '-') {
        // "---": the first dash becomes data.
        ++dataEnd;
        ++r;
        continue;
      }
      if (c == '>') {
        pos = r + 1;
        return emitComment(start, dataEnd);
      }
      if (c == '!') {
        // Comment end bang.
        if (r + 1 == n) {
          pos = n;
          return emitComment(start, dataEnd);
        }
        if (s[r + 1] == '>') {
          pos = r + 2;
          return emitComment(start, dataEnd);
        }
        // "--!" becomes data; a dash after it may begin the end again.
        q = r + 1;
        break;
      }
      // "--" becomes data.
      q = r;
      break;
    }
  }
}

// A doctype; p is just after the keyword.
TokenType Tokenizer::Impl::doctype(std::size_t p) {
  const char* s = in.data();
  const std::size_t n = in.size();
  tok.Type = TokenType::Doctype;
  Span name, pub, sys;
  bool hasName = false;

  // Skips whitespace; true when the doctype ends there: at the end of input
  // (forcing quirks) or at '>' (forcing quirks when `gtQuirks`).
  auto ends = [&](bool gtQuirks) {
    while (p < n && isSpace(s[p])) ++p;
    if (p == n) {
      tok.ForceQuirks = true;
      return true;
    }
    if (s[p] != '>') return false;
    tok.ForceQuirks |= gtQuirks;
    ++p;
    return true;
  };
  // The rest up to '>' is a bogus doctype, in quirks mode when `quirks`.
  auto bogus = [&](bool quirks) {
    tok.ForceQuirks |= quirks;
    const void* gt = std::memchr(s + p, '>', n - p);
    p = gt ? static_cast<const char*>(gt) - s + 1 : n;
  };
  // Whether a quoted identifier starts at p; otherwise the doctype turns
  // bogus, in quirks mode.
  auto quoteOrBogus = [&] {
    if (s[p] == '"' || s[p] == '\'') return true;
    bogus(true);
    return false;
  };
  // Reads the quoted identifier at p; false when '>' or the end of input
  // cut it off, which ends the doctype in quirks mode.
  auto identifier = [&](Span& out) {
    char qc = s[p++];
    std::size_t b = p;
    while (p < n && s[p] != qc && s[p] != '>') ++p;
    out = decode(b, p, kRefs | kNul, b);
    if (p < n && s[p] == qc) {
      ++p;
      return true;
    }
    tok.ForceQuirks = true;
    if (p < n) ++p;  // '>'
    return false;
  };

  do {
    // Doctype state, then before doctype name.
    if (ends(true)) break;
    std::size_t b = p;
    while (p < n && !isSpace(s[p]) && s[p] != '>') ++p;
    name = decode(b, p, kRefs | kNul | kLower, b);
    hasName = true;
    // After doctype name.
    if (ends(false)) break;
    bool isPublic = matchFold(in, p, "public");
    if (!isPublic && !matchFold(in, p, "system")) {
      bogus(true);
      break;
    }
    p += 6;
    // After the keyword, and before the identifier.
    if (ends(true) || !quoteOrBogus()) break;
    if (isPublic) {
      tok.HasPublicId = true;
      if (!identifier(pub)) break;
      // After the public identifier, and between the identifiers.
      if (ends(false) || !quoteOrBogus()) break;
    }
    tok.HasSystemId = true;
    if (!identifier(sys)) break;
    // After the system identifier: anything but '>' is bogus, without quirks.
    if (!ends(false)) bogus(false);
  } while (false);

  pos = p;
  if (hasName) tok.Data = view(name);
  if (tok.HasPublicId) tok.PublicId = view(pub);
  if (tok.HasSystemId) tok.SystemId = view(sys);
  return tok.Type;
}

// A CDATA section whose text begins at p; its text is character data.
TokenType Tokenizer::Impl::cdata(std::size_t p) {
  std::size_t e = in.find("]]>", p);
  if (e == std::string_view::npos) {
    pos = in.size();
    e = pos;
  } else {
    pos = e + 3;
  }
  if (e == p) return TokenType::Error;  // empty section: no token
  return emitText(p, e, 0, p);
}

std::size_t Tokenizer::Impl::quotedEnd(std::size_t p, char q) const {
  const void* e = std::memchr(in.data() + p, q, in.size() - p);
  return e ? static_cast<const char*>(e) - in.data() : in.size();
}

// Whether in[p..] holds the name of the last start tag (any letter case)
// followed by whitespace, '/' or '>': the appropriate end tag after "</".
bool Tokenizer::Impl::appropriateEndTagAt(std::size_t p) const {
  if (lastStartTag.empty()) return false;
  if (!matchFold(in, p, lastStartTag)) return false;
  std::size_t e = p + lastStartTag.size();
  return e < in.size() && (cls(in[e]) & cNameEnd);
}

// RCDATA and RAWTEXT: text up to the appropriate end tag.
TokenType Tokenizer::Impl::rawText(State st) {
  const char* s = in.data();
  const std::size_t n = in.size();
  const std::size_t b = pos;
  std::size_t p = b;
  for (;;) {
    const void* lt = std::memchr(s + p, '<', n - p);
    if (!lt) {
      p = n;
      break;
    }
    p = static_cast<const char*>(lt) - s;
    if (p + 1 < n && s[p + 1] == '/' && appropriateEndTagAt(p + 2)) break;
    ++p;
  }
  if (p > b) {
    pos = p;
    return emitText(b, p, st == State::RCDATA ? (kRefs | kNul) : kNul, b);
  }
  state = State::Data;
  return tag(p + 2, true);
}

// Where the script text starting at p ends: the '<' of the appropriate end
// tag, or the end of input. Runs the script data states, with their escaped
// and double-escaped forms, in which only the end tag is not text.
std::size_t Tokenizer::Impl::scriptEnd(std::size_t p) const {
  // The escape start states count their dashes in `dashes` too, as do the
  // escaped and double-escaped states (their dash and dash-dash forms).
  enum Mode { Normal, EscapeStart, Escaped, DoubleEscaped };
  const char* s = in.data();
  const std::size_t n = in.size();
  Mode mode = Normal;
  int dashes = 0;

  // After "<" + letters in the escaped forms: whether they spell "script"
  // followed by whitespace, '/' or '>'; q moves past the letters.
  auto scriptWord = [&](std::size_t& q) {
    std::size_t b = q;
    while (q < n && isAlpha(s[q])) ++q;
    return q - b == 6 && matchFold(in, b, "script") && q < n && (cls(s[q]) & cNameEnd);
  };

  while (p < n) {
    char c = s[p];
    if (mode == Normal) {
      const void* lt = std::memchr(s + p, '<', n - p);
      if (!lt) return n;
      p = static_cast<const char*>(lt) - s;
      if (p + 1 < n && s[p + 1] == '/') {
        if (appropriateEndTagAt(p + 2)) return p;
        p += 2;
      } else if (p + 1 < n && s[p + 1] == '!') {
        p += 2;
        mode = EscapeStart;
        dashes = 0;
      } else {
        ++p;
      }
      continue;
    }
    if (mode == EscapeStart) {
      if (c != '-') {
        mode = Normal;
      } else if (++p, ++dashes == 2) {
        mode = Escaped;
      }
      continue;
    }
    // Escaped and double escaped.
    if (c == '-') {
      ++p;
      if (dashes < 2) ++dashes;
      continue;
    }
    if (c == '>' && dashes == 2) {
      ++p;
      mode = Normal;
      continue;
    }
    dashes = 0;
    ++p;
    if (c != '<') continue;
    if (mode == Escaped) {
      // Script data escaped less-than sign.
      if (p < n && s[p] == '/') {
        if (appropriateEndTagAt(p + 1)) return p - 1;
        ++p;
      } else if (scriptWord(p)) {
        mode = DoubleEscaped;
        ++p;
      }
    } else if (p < n && s[p] == '/') {
      // Script data double escape end.
      ++p;
      if (scriptWord(p)) {
        mode = Escaped;
        ++p;
      }
    }
  }
  return n;
}

TokenType Tokenizer::Impl::scriptData() {
  const std::size_t b = pos;
  std::size_t p = scriptEnd(b);
  if (p > b) {
    pos = p;
    return emitText(b, p, kNul, b);
  }
  state = State::Data;
  return tag(p + 2, true);
}

Tokenizer::Tokenizer(std::string_view input) : impl_(std::make_unique<Impl>(input)) {}
Tokenizer::~Tokenizer() = default;

TokenType Tokenizer::next() { return impl_->next(); }

const Token& Tokenizer::token() const { return impl_->tok; }

void Tokenizer::setState(TokenizerState s) {
  // The private states extend the public ones in the same order.
  static_assert(static_cast<int>(Impl::State::RCDATA) == static_cast<int>(TokenizerState::RCDATA));
  static_assert(static_cast<int>(Impl::State::PLAINTEXT) == static_cast<int>(TokenizerState::PLAINTEXT));
  impl_->state = static_cast<Impl::State>(s);
}

void Tokenizer::setAllowCDATA(bool allow) { impl_->allowCDATA = allow; }

void Tokenizer::setLastStartTag(std::string_view name) {
  impl_->lastStartCopy.assign(name);
  impl_->lastStartTag = impl_->lastStartCopy;
}

void Tokenizer::enterCDATASection() { impl_->state = Impl::State::CDATASection; }

}  // namespace markup
