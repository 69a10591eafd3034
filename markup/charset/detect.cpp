#include <string>
#include <vector>

#include "internal/mime/mediatype.h"
#include "markup/charset/charset.h"
#include "internal/base/utf8.h"
#include "markup/charset/utf8.h"
#include "markup/tokenizer.h"
#include "internal/base/ascii.h"

namespace markup::charset {

namespace {

constexpr std::size_t kPreviewSize = 1024;

constexpr auto isXmlSpace = dq::ascii::isSpace;
using dq::ascii::isHtmlSpace;
constexpr auto isAsciiLetter = dq::ascii::isAlpha;
using dq::ascii::isDigit;

const Encoding& utf8Encoding() {
  static const Encoding* e = Lookup("utf-8");
  return *e;
}

// A cursor over the XML declaration at the start of the preview.
class XmlDecl {
 public:
  explicit XmlDecl(std::string_view s) : s_(s) {}

  // The encoding name the declaration gives; empty when it gives none or the
  // preview does not start with a well-formed declaration.
  std::string_view encoding() {
    if (!literal("<?xml") || !spaces()) return {};
    if (!literal("version") || !eq()) return {};
    if (!quoted([](std::string_view v) {
          if (v.size() < 3 || v.substr(0, 2) != "1.") return false;
          for (char c : v.substr(2))
            if (!isDigit(c)) return false;
          return true;
        }))
      return {};
    std::string_view name;
    bool spaced = spaces();
    if (spaced && literal("encoding")) {
      if (!eq()) return {};
      std::size_t start = pos_ + 1;
      if (!quoted([](std::string_view v) {
            if (v.empty() || !isAsciiLetter(v[0])) return false;
            for (char c : v)
              if (!isAsciiLetter(c) && !isDigit(c) && c != '.' && c != '_' && c != '-') return false;
            return true;
          }))
        return {};
      name = s_.substr(start, pos_ - 1 - start);
      spaced = spaces();
    }
    if (spaced && literal("standalone")) {
      if (!eq() || !quoted([](std::string_view v) { return v == "yes" || v == "no"; })) return {};
      spaces();
    }
    if (!literal("?>")) return {};
    return name;
  }

 private:
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Optional spaces; true when there was at least one.
  bool spaces() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && isXmlSpace(s_[pos_])) ++pos_;
    return pos_ > start;
  }
  bool eq() {
    spaces();
    if (!literal("=")) return false;
    spaces();
    return true;
  }
  template <class Valid>
  bool quoted(Valid valid) {
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return false;
    std::size_t close = s_.find(s_[pos_], pos_ + 1);
    if (close == std::string_view::npos || !valid(s_.substr(pos_ + 1, close - pos_ - 1))) return false;
    pos_ = close + 1;
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The label in a meta element's content value (already lower-cased), by the
// HTML standard's algorithm for extracting a character encoding from it.
bool extractMetaCharset(std::string_view s, std::string_view& label) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find("charset", pos);
    if (at == std::string_view::npos) return false;
    pos = at + 7;
    while (pos < s.size() && isHtmlSpace(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && isHtmlSpace(s[pos])) ++pos;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
      std::size_t close = s.find(s[pos], pos + 1);
      if (close == std::string_view::npos) return false;
      label = s.substr(pos + 1, close - pos - 1);
      return true;
    }
    std::size_t end = pos;
    while (end < s.size() && s[end] != ';' && !isHtmlSpace(s[end])) ++end;
    label = s.substr(pos, end - pos);
    return true;
  }
}


struct Prescan {
  const Encoding* encoding = nullptr;
  bool passThrough = false;
};

Prescan metaPrescan(std::string_view preview) {
  Tokenizer z(preview);
  std::vector<std::string_view> seen;
  for (;;) {
    TokenType t = z.next();
    if (t == TokenType::Error) return {};
    if (t != TokenType::StartTag && t != TokenType::SelfClosingTag) continue;
    const Token& tok = z.token();
    if (tok.Data != "meta") continue;
    seen.clear();
    const Encoding* enc = nullptr;
    bool decided = false;  // a charset attribute, or a content attribute that resolved
    bool needPragma = false, gotPragma = false;
    for (const Attribute& a : tok.Attr) {
      bool repeated = false;
      for (std::string_view k : seen) repeated = repeated || k == a.Key;
      if (repeated) continue;
      seen.push_back(a.Key);
      if (a.Key == "http-equiv") {
        if (dq::ascii::lowered(a.Val) == "content-type") gotPragma = true;
      } else if (a.Key == "content") {
        std::string v = dq::ascii::lowered(a.Val);
        std::string_view label;
        if (!enc && extractMetaCharset(v, label)) {
          if (const Encoding* e = Lookup(label)) {
            enc = e;
            decided = true;
            needPragma = true;
          }
        }
      } else if (a.Key == "charset") {
        enc = Lookup(dq::ascii::lowered(a.Val));
        decided = true;
        needPragma = false;
      }
    }
    if (!decided || (needPragma && !gotPragma)) continue;
    // As for the XML declaration: a meta tag read as ASCII rules UTF-16 out.
    if (enc && enc->name.starts_with("utf-16")) return {&utf8Encoding(), true};
    if (enc) return {enc, false};
  }
}

// The preview, less a multi-byte sequence that may be cut off at its end.
Detection result(const Encoding* e, bool certain) { return {e, e->name, certain, false}; }

}  // namespace

Detection DetermineEncoding(std::string_view preview, std::string_view contentType) {
  preview = preview.substr(0, kPreviewSize);

  if (preview.starts_with("\xFE\xFF")) return result(Lookup("utf-16be"), true);
  if (preview.starts_with("\xFF\xFE")) return result(Lookup("utf-16le"), true);
  if (preview.starts_with("\xEF\xBB\xBF")) return result(&utf8Encoding(), true);

  if (!contentType.empty()) {
    auto mt = dq::mime::ParseMediaType(contentType);
    if (mt.ok()) {
      if (const std::string* cs = mt->param("charset"))
        if (const Encoding* e = Lookup(*cs)) return result(e, true);
    }
  }

  // A declaration that could be read as ASCII proves the document is not
  // UTF-16, whatever it says; decoding it as UTF-16 would garble every byte.
  std::string_view declared = XmlDecl(preview).encoding();
  if (!declared.empty()) {
    if (const Encoding* e = Lookup(declared)) {
      if (e->name.starts_with("utf-16")) return {&utf8Encoding(), "utf-8", false, true};
      return result(e, false);
    }
  }

  Prescan p = metaPrescan(preview);
  if (p.passThrough) return {p.encoding, "utf-8", false, true};
  if (p.encoding) return result(p.encoding, false);

  std::string_view guess = detail::cutPartialSequence(preview);
  const auto* bytes = reinterpret_cast<const unsigned char*>(guess.data());
  if (dq::utf8::asciiRun(bytes, guess.size()) < guess.size() &&
      dq::utf8::validPrefix(bytes, guess.size()) == guess.size())
    return {&utf8Encoding(), "utf-8", false, true};

  Detection last = result(Lookup("windows-1252"), false);
  last.fallback = true;
  return last;
}

}  // namespace markup::charset
