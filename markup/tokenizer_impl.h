// The tokenizer's state and its hot path, for the tokenizer itself and for
// the tree builder, whose loop takes each token through it inline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/scan.h"
#include "markup/atom.h"
#include "markup/tokenizer.h"

namespace markup {

namespace tokenizer_internal {

// What a decoding pass over a run of input changes.
enum DecodeFlags : unsigned {
  kRefs = 1,      // character references, as in text
  kAttrRefs = 2,  // character references, as in attribute values
  kNul = 4,       // NUL becomes U+FFFD
  kLower = 8,     // ASCII upper case becomes lower case
  // CR and CR LF always become LF.
};

// Byte classes for the scanning loops.
enum Class : unsigned char {
  cAmp = 1,       // '&'
  cCR = 2,        // '\r'
  cNul = 4,       // '\0'
  cUpper = 8,     // 'A'..'Z'
  cSpace = 16,    // tab, LF, FF, CR, space
  cNameEnd = 32,  // whitespace, '/', '>'
  cEq = 64,       // '='
};

struct ClassTable {
  unsigned char c[256] = {};
  constexpr ClassTable() {
    c[static_cast<unsigned char>('&')] |= cAmp;
    c[static_cast<unsigned char>('\r')] |= cCR;
    c[0] |= cNul;
    for (int i = 'A'; i <= 'Z'; ++i) c[i] |= cUpper;
    for (char s : {'\t', '\n', '\f', '\r', ' '}) c[static_cast<unsigned char>(s)] |= cSpace | cNameEnd;
    c[static_cast<unsigned char>('/')] |= cNameEnd;
    c[static_cast<unsigned char>('>')] |= cNameEnd;
    c[static_cast<unsigned char>('=')] |= cEq;
  }
};
inline constexpr ClassTable kClass;

inline unsigned char cls(char c) { return kClass.c[static_cast<unsigned char>(c)]; }
inline bool isSpace(char c) { return cls(c) & cSpace; }
inline bool isAlpha(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline char lower(char c) { return (cls(c) & cUpper) ? static_cast<char>(c | 0x20) : c; }

// Whether in[p..] starts with the lower-case ASCII word w in any letter case.
inline bool matchFold(std::string_view in, std::size_t p, std::string_view w) {
  if (in.size() - p < w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (lower(in[p + i]) != w[i]) return false;
  }
  return true;
}

// Scans a tag, attribute or doctype name from p up to the first byte of a
// class in `stop` (or n); `first` becomes the position of its first upper-case
// letter or NUL, n when it has none. Names are most often lower case already,
// so the first loop tests one class per byte.
inline std::size_t scanName(const char* s, std::size_t p, std::size_t n, unsigned char stop, std::size_t& first) {
  const unsigned char plainEnd = stop | cUpper | cNul;
  while (p < n && !(cls(s[p]) & plainEnd)) ++p;
  first = n;
  if (p == n || (cls(s[p]) & stop)) return p;
  first = p;
  while (p < n && !(cls(s[p]) & stop)) ++p;
  return p;
}

// The decoding mask for the byte classes each flag cares about.
inline unsigned char classMask(unsigned flags) {
  unsigned char m = cCR;
  if (flags & (kRefs | kAttrRefs)) m |= cAmp;
  if (flags & kNul) m |= cNul;
  if (flags & kLower) m |= cUpper;
  return m;
}


}  // namespace tokenizer_internal

struct Tokenizer::Impl {
  // A piece of a token: a slice of the input, or of buf when it had to be
  // decoded. Resolved into views only when the token is complete, since buf
  // may move while the token grows.
  struct Span {
    bool InBuf = false;
    std::size_t Off = 0;
    std::size_t Len = 0;
  };
  // An attribute whose key or value lies in buf, to be pointed there once
  // the tag is complete.
  struct Fixup {
    std::size_t Index;
    Span Key;
    Span Val;
  };

  // TokenizerState's values first, in its order.
  enum class State : std::uint8_t { Data, RCDATA, RAWTEXT, ScriptData, PLAINTEXT, CDATASection };

  explicit Impl(std::string_view input) : in(input) {}

  std::string_view in;
  std::size_t pos = 0;
  State state = State::Data;
  bool allowCDATA = false;
  // The last start tag's name: in the input where it stands there as it is,
  // else in lastStartCopy.
  std::string_view lastStartTag;
  std::string lastStartCopy;

  Token tok;
  std::string buf;
  std::vector<Fixup> fixups;
  // The start tag's attributes, the first nAttr of them, which tok.Attr
  // shows once the tag is complete. Kept at its size, so that adding one is
  // a store: push_back's moving of the list made the tag loop save and reload
  // its registers around each.
  std::vector<Attribute> attrs;
  std::size_t nAttr = 0;
  std::size_t attrRoom = 0;  // attrs.size(), which costs a division

  // The atom of the tag name in[b, b + len), through a per-thread cache.
  inline Atom tagAtom(std::size_t b, std::size_t len);


  std::string_view view(const Span& s) const {
    return std::string_view((s.InBuf ? buf.data() : in.data()) + s.Off, s.Len);
  }

  // Decodes in[b, e) by the flags. `first` is where the first byte that may
  // need a change is (e or beyond when the caller knows there is none; b
  // when unknown). Most runs need none and cost no call.
  Span decode(std::size_t b, std::size_t e, unsigned flags, std::size_t first) {
    if (first >= e) return {false, b, e - b};
    return decodeFrom(b, e, flags, first);
  }
  // The slow part of decode: a copy into buf with the changes made.
  [[gnu::noinline]] Span decodeFrom(std::size_t b, std::size_t e, unsigned flags, std::size_t first);

  void reset() {
    // Only a doctype sets its fields, and it sets the type first.
    if (tok.Type == TokenType::Doctype) {
      tok.ForceQuirks = false;
      tok.HasPublicId = false;
      tok.HasSystemId = false;
      tok.PublicId = {};
      tok.SystemId = {};
    }
    tok.Type = TokenType::Error;
    tok.Data = {};
    tok.DataAtom = 0;
    tok.MayHoldNul = true;
    tok.Attr = {};
    nAttr = 0;
    buf.clear();
    fixups.clear();
  }

  // The usual attribute, all of it in the input, is one push; one with a
  // piece in buf takes the call that notes its fixup.
  [[gnu::always_inline]] void addAttr(const Span& key, const Span& val) {
    if (key.InBuf || val.InBuf || nAttr == attrRoom) [[unlikely]] {
      addAttrFixup(key, val);
      return;
    }
    attrs[nAttr++] = {{}, std::string_view(in.data() + key.Off, key.Len), std::string_view(in.data() + val.Off, val.Len)};
  }
  // addAttr for an attribute with a decoded piece, or when the list is full.
  [[gnu::noinline]] void addAttrFixup(const Span& key, const Span& val) {
    if (nAttr == attrRoom) {
      attrRoom = std::max<std::size_t>(8, 2 * attrRoom);
      attrs.resize(attrRoom);
    }
    Attribute& a = attrs[nAttr++];
    a = {};
    if (key.InBuf || val.InBuf) {
      fixups.push_back({nAttr - 1, key, val});
      if (key.InBuf && val.InBuf) return;
    }
    if (!key.InBuf) a.Key = std::string_view(in.data() + key.Off, key.Len);
    if (!val.InBuf) a.Val = std::string_view(in.data() + val.Off, val.Len);
  }

  TokenType emitText(std::size_t b, std::size_t e, unsigned flags, std::size_t first) {
    Span s = decode(b, e, flags, first);
    tok.Type = TokenType::Text;
    tok.Data = view(s);
    return tok.Type;
  }

  TokenType emitComment(std::size_t b, std::size_t e) {
    using namespace tokenizer_internal;
    // Found in bulk: a byte-wise search showed on books of many short pages,
    // each with its XML declaration read as a comment.
    Span s = decode(b, e, kRefs | kNul, dq::scan::findAny<'&', '\r', 0>(in.data(), b, e));
    tok.Type = TokenType::Comment;
    tok.Data = view(s);
    return tok.Type;
  }

  TokenType emitEmptyComment() {
    tok.Type = TokenType::Comment;
    tok.Data = {};
    return tok.Type;
  }

  // The end of input inside a tag: the tag is dropped and reading ends.
  TokenType endOfInput() {
    pos = in.size();
    reset();
    return TokenType::Error;
  }

  // Whether the '<' at p starts markup: a letter, '!', '?' or '/' follows;
  // "</" at the very end is text.
  bool startsMarkup(std::size_t p) const {
    using tokenizer_internal::isAlpha;
    if (p + 1 >= in.size()) return false;
    const char c = in[p + 1];
    return isAlpha(c) || c == '!' || c == '?' || (c == '/' && p + 2 < in.size());
  }

  // Inline in Tokenizer::next and in the tree builder's loop.
  [[gnu::always_inline]] inline TokenType next();
  // Inline in next, its one caller, which comes to it for nearly every token.
  [[gnu::always_inline]] inline TokenType data();
  TokenType rawText(State st);
  TokenType scriptData();
  // Inline in data, its one caller, which comes to it for every tag.
  [[gnu::always_inline]] inline TokenType markup();
  TokenType tag(std::size_t p, bool endTag);
  TokenType bogusComment(std::size_t p);
  TokenType comment(std::size_t p);
  TokenType doctype(std::size_t p);
  TokenType cdata(std::size_t p);

  bool appropriateEndTagAt(std::size_t p) const;
  // The closing quote q of an attribute value from p on, or the end.
  [[gnu::noinline]] std::size_t quotedEnd(std::size_t p, char q) const;
  std::size_t scriptEnd(std::size_t p) const;
};

inline TokenType Tokenizer::Impl::next() {
  using namespace tokenizer_internal;
  reset();
  while (pos < in.size()) {
    TokenType t;
    switch (state) {
      case State::Data:
        t = data();
        break;
      case State::RCDATA:
      case State::RAWTEXT:
        t = rawText(state);
        break;
      case State::ScriptData:
        t = scriptData();
        break;
      case State::PLAINTEXT: {
        std::size_t b = pos;
        pos = in.size();
        t = emitText(b, pos, kNul, b);
        break;
      }
      case State::CDATASection:
        state = State::Data;
        t = cdata(pos);
        break;
    }
    if (t != TokenType::Error) return t;
    // Some constructs give no token (an empty CDATA section); go on.
  }
  reset();
  return TokenType::Error;
}

// Text up to the next tag, comment, doctype or end of input, scanned in bulk.
// A NUL stays as it is in the data state; the scan notes whether it met one.
inline TokenType Tokenizer::Impl::data() {
  using namespace tokenizer_internal;
  const char* s = in.data();
  const std::size_t n = in.size();
  const std::size_t b = pos;
  // Most tags follow text or another tag straight on: spare them the scan.
  if (s[b] == '<' && startsMarkup(b)) return markup();
  std::size_t first = n;  // first byte that needs decoding
  std::size_t p = b;
  bool nul = false;
  for (;;) {
    p = dq::scan::findAnyMixed<'<', '&', '\r', 0>(s, p, n);
    if (p == n) break;
    if (s[p] != '<') {
      if (s[p] == 0) {
        nul = true;
      } else if (first == n) {
        first = p;
      }
      ++p;
      continue;
    }
    if (startsMarkup(p)) break;
    ++p;
  }
  if (p > b) {
    pos = p;
    emitText(b, p, kRefs, first);
    tok.MayHoldNul = nul;  // a character reference never gives one
    return tok.Type;
  }
  return markup();
}

// At a '<' that starts markup.
inline TokenType Tokenizer::Impl::markup() {
  using namespace tokenizer_internal;
  const std::size_t p = pos + 1;
  char c = in[p];
  if (isAlpha(c)) return tag(p, false);
  if (c == '!') {
    std::size_t q = p + 1;
    if (in.substr(q, 2) == "--") return comment(q + 2);
    if (matchFold(in, q, "doctype")) return doctype(q + 7);
    if (allowCDATA && in.substr(q, 7) == "[CDATA[") return cdata(q + 7);
    return bogusComment(q);
  }
  if (c == '?') return bogusComment(p);
  // "</"
  char d = in[p + 1];
  if (isAlpha(d)) return tag(p + 1, true);
  if (d == '>') {
    pos = p + 2;
    return emitEmptyComment();
  }
  return bogusComment(p + 1);
}


}  // namespace markup
