// The strict token reader behind Tree::read. One pass over the bytes with
// an explicit stack of open elements, so the input's depth never reaches the
// call stack.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "internal/xml/tree.h"
#include "internal/base/utf8.h"
#include "internal/xml/chars.h"
#include "internal/base/ascii.h"

namespace dq::xml {

namespace {

using dq::utf8::decodeStrict;
using detail::isXmlChar;

using dq::ascii::isSpace;

constexpr bool isNameStart(std::uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_' || r == ':' || (r >= 0xC0 && r <= 0xD6) ||
         (r >= 0xD8 && r <= 0xF6) || (r >= 0xF8 && r <= 0x2FF) || (r >= 0x370 && r <= 0x37D) ||
         (r >= 0x37F && r <= 0x1FFF) || (r >= 0x200C && r <= 0x200D) || (r >= 0x2070 && r <= 0x218F) ||
         (r >= 0x2C00 && r <= 0x2FEF) || (r >= 0x3001 && r <= 0xD7FF) || (r >= 0xF900 && r <= 0xFDCF) ||
         (r >= 0xFDF0 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0xEFFFF);
}

constexpr bool isNameChar(std::uint32_t r) {
  return isNameStart(r) || r == '-' || r == '.' || (r >= '0' && r <= '9') || r == 0xB7 ||
         (r >= 0x300 && r <= 0x36F) || (r >= 0x203F && r <= 0x2040);
}

// Per byte: 1 where an ASCII byte may start a name, 2 where it may go on
// one; bytes from 0x80 on are left to the full test of the decoded character.
struct NameTable {
  std::uint8_t of[256] = {};
  constexpr NameTable() {
    for (unsigned c = 0; c < 0x80; ++c) {
      if (isNameStart(c)) of[c] |= 1;
      if (isNameChar(c)) of[c] |= 2;
    }
  }
};
constexpr NameTable kNames{};

// Per byte, the stops of the plain run that text() copies in one go: control
// characters other than tab and line feed, non-ASCII, "<", "&", "]", and the
// closing quote of an attribute value (one table per quote, none for text).
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable(char quote) {
    for (unsigned c = 0; c < 256; ++c) stop[c] = (c < 0x20 && c != '\n' && c != '\t') || c >= 0x80;
    for (unsigned char c : {'<', '&', ']'}) stop[c] = true;
    if (quote != 0) stop[static_cast<unsigned char>(quote)] = true;
  }
};
constexpr StopTable kTextStops{0}, kDoubleStops{'"'}, kSingleStops{'\''};

// The value of the pseudo-attribute `name` in an XML declaration; false when
// it is not there.
bool declParam(std::string_view s, std::string_view name, std::string_view& value) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i]) && s[i] != '=') ++i;
    std::string_view key = s.substr(start, i - start);
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
    char q = s[i++];
    std::size_t end = s.find(q, i);
    if (end == std::string_view::npos) return false;
    if (key == name) {
      value = s.substr(i, end - i);
      return true;
    }
    i = end + 1;
  }
  return false;
}

class Reader {
 public:
  Reader(std::string_view in, Tree& doc) : in_(in), doc_(doc) {}

  Error run() {
    std::vector<Node*> open;
    Node* top = doc_.node();
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        if (!text(false)) return err_;
        doc_.appendChild(top, doc_.newText(text_));
        continue;
      }
      if (pos_ + 1 >= in_.size()) return syntax("unexpected EOF");
      char c = in_[pos_ + 1];
      if (c == '/') {
        pos_ += 2;
        std::string_view name;
        if (!readName(name)) return syntax("expected element name after </");
        skipSpace();
        if (pos_ >= in_.size()) return syntax("unexpected EOF");
        if (in_[pos_] != '>') return syntax("invalid characters between </" + std::string(name) + " and >");
        ++pos_;
        if (open.empty()) {
          // A stray end tag is tolerated only as the very last thing.
          if (pos_ < in_.size()) return syntax("unexpected end element </" + std::string(name) + ">");
          break;
        }
        open.pop_back();
        top = open.empty() ? doc_.node() : open.back();
      } else if (c == '?') {
        if (!procInst(top)) return err_;
      } else if (c == '!') {
        if (!bang(top)) return err_;
      } else {
        Node* e = startTag();
        if (!e) return err_;
        doc_.appendChild(top, e);
        if (!selfClosed_) {
          open.push_back(e);
          top = e;
        }
      }
    }
    return Error();
  }

 private:
  Error syntax(const std::string& msg) {
    std::size_t upto = std::min(pos_, in_.size());
    long line = 1 + std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
    err_ = Error("XML syntax error on line " + std::to_string(line) + ": " + msg);
    return err_;
  }
  bool fail(const std::string& msg) {
    syntax(msg);
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }

  // A name at pos_; false (pos_ unchanged) when there is none.
  bool readName(std::string_view& name) {
    const std::size_t start = pos_, end = in_.size();
    std::size_t i = pos_;
    bool firstChar = true;
    while (i < end) {
      auto u = static_cast<unsigned char>(in_[i]);
      if (u < 0x80) {
        if (!(kNames.of[u] & (firstChar ? 1 : 2))) break;
        ++i;
        firstChar = false;
        // The rest of an ASCII name, without the first-character test.
        while (i < end && (kNames.of[static_cast<unsigned char>(in_[i])] & 2)) ++i;
        if (i == end || static_cast<unsigned char>(in_[i]) < 0x80) break;
        continue;
      }
      char32_t r;
      std::size_t n = decodeStrict(in_, i, r);
      if (n == 0 || !(firstChar ? isNameStart(r) : isNameChar(r))) break;
      i += n;
      firstChar = false;
    }
    if (i == start) return false;
    pos_ = i;
    name = in_.substr(start, i - start);
    return true;
  }

  // At the first colon; a name that would leave either side empty stays
  // whole, so that it is written back as it was.
  static void splitName(std::string_view name, std::string_view& prefix, std::string_view& local) {
    std::size_t colon = name.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) {
      prefix = {};
      local = name;
    } else {
      prefix = name.substr(0, colon);
      local = name.substr(colon + 1);
    }
  }

  // Decodes character data into text_, up to "<" (text) or the closing quote
  // (attribute value, quote given). Line ends become "\n". Text that no
  // reference or carriage return changes is a view of the input; other text
  // is decoded into buf_, which the next call reuses.
  bool text(bool cdata, char quote = 0) {
    buf_.clear();
    decoded_ = false;
    mark_ = pos_;
    const bool* stops = quote == '"' ? kDoubleStops.stop : quote == '\'' ? kSingleStops.stop : kTextStops.stop;
    while (pos_ < in_.size()) {
      while (pos_ < in_.size() && !stops[static_cast<unsigned char>(in_[pos_])]) ++pos_;
      if (pos_ >= in_.size()) break;
      char c = in_[pos_];
      if (quote != 0 && c == quote) return endText();
      if (c == '<') {
        if (quote != 0) return fail("unescaped < inside quoted string");
        if (!cdata) return endText();
      }
      if (cdata && c == ']' && in_.substr(pos_, 3) == "]]>") return endText();
      if (c == ']' && !cdata && quote == 0 && in_.substr(pos_, 3) == "]]>") {
        return fail("unescaped ]]> not in CDATA section");
      }
      if (c == '&' && !cdata) {
        takeText();
        if (!reference()) return false;
        mark_ = pos_;
        continue;
      }
      if (c == '\r') {
        takeText();
        buf_.push_back('\n');
        ++pos_;
        if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
        mark_ = pos_;
        continue;
      }
      char32_t r;
      std::size_t n = decodeStrict(in_, pos_, r);
      if (n == 0) return fail("invalid UTF-8");
      if (!isXmlChar(r)) return fail("illegal character code " + runeName(r));
      pos_ += n;
    }
    if (quote != 0 || cdata) return fail("unexpected EOF");
    return endText();
  }

  // Moves the input taken since mark_ into buf_, ahead of decoded characters.
  void takeText() {
    buf_.append(in_.substr(mark_, pos_ - mark_));
    decoded_ = true;
  }
  bool endText() {
    if (decoded_) {
      takeText();
      text_ = buf_;
    } else {
      text_ = in_.substr(mark_, pos_ - mark_);
    }
    return true;
  }

  static std::string runeName(std::uint32_t r) {
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "U+%04X", static_cast<unsigned>(r));
    return tmp;
  }

  // An entity or character reference at pos_ ("&"), decoded into buf_.
  bool reference() {
    std::size_t start = pos_;
    ++pos_;
    auto bad = [&](std::size_t end) {
      std::string_view shown = in_.substr(start, std::min<std::size_t>(end, start + 32) - start);
      return fail("invalid character entity " + std::string(shown));
    };
    if (pos_ < in_.size() && in_[pos_] == '#') {
      ++pos_;
      int base = 10;
      if (pos_ < in_.size() && in_[pos_] == 'x') {
        base = 16;
        ++pos_;
      }
      std::uint64_t v = 0;
      std::size_t digits = 0;
      while (pos_ < in_.size()) {
        char c = in_[pos_];
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          break;
        }
        if (v <= 0x10FFFF) v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        ++digits;
        ++pos_;
      }
      if (digits == 0 || pos_ >= in_.size() || in_[pos_] != ';' || !isXmlChar(static_cast<std::uint32_t>(v)) ||
          v > 0x10FFFF)
        return bad(pos_ + 1);
      ++pos_;
      dq::utf8::append(buf_, static_cast<char32_t>(v));
      return true;
    }
    std::string_view name;
    if (!readName(name) || pos_ >= in_.size() || in_[pos_] != ';') return bad(pos_ + 1);
    ++pos_;
    if (name == "amp") {
      buf_.push_back('&');
    } else if (name == "lt") {
      buf_.push_back('<');
    } else if (name == "gt") {
      buf_.push_back('>');
    } else if (name == "apos") {
      buf_.push_back('\'');
    } else if (name == "quot") {
      buf_.push_back('"');
    } else {
      return bad(pos_);
    }
    return true;
  }

  Node* startTag() {
    ++pos_;  // '<'
    std::string_view name;
    if (!readName(name)) {
      fail("expected element name after <");
      return nullptr;
    }
    std::string_view prefix, local;
    splitName(name, prefix, local);
    Node* e = doc_.newElement(prefix, local);
    selfClosed_ = false;
    nattrs_ = 0;
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size()) {
        fail("unexpected EOF");
        return nullptr;
      }
      char c = in_[pos_];
      if (c == '/') {
        ++pos_;
        if (pos_ >= in_.size() || in_[pos_] != '>') {
          fail("expected /> in element");
          return nullptr;
        }
        ++pos_;
        selfClosed_ = true;
        setAttrs(e);
        return e;
      }
      if (c == '>') {
        ++pos_;
        setAttrs(e);
        return e;
      }
      std::string_view aname;
      if (!readName(aname)) {
        fail("expected attribute name in element");
        return nullptr;
      }
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '=') {
        fail("attribute name without = in element");
        return nullptr;
      }
      ++pos_;
      skipSpace();
      if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
        fail("unquoted or missing attribute value in element");
        return nullptr;
      }
      char q = in_[pos_++];
      if (!text(false, q)) return nullptr;
      ++pos_;  // closing quote
      // Attributes are separated by white space; only the tag's end may
      // follow a value directly.
      if (pos_ < in_.size() && !isSpace(in_[pos_]) && in_[pos_] != '/' && in_[pos_] != '>') {
        fail("expected white space after attribute value in element");
        return nullptr;
      }
      std::string_view ap, al;
      splitName(aname, ap, al);
      // A repeated attribute keeps its first place and takes the new value.
      std::size_t k = findAttr(ap, al);
      if (k == nattrs_) {
        if (nattrs_ == attrs_.size()) {
          attrs_.emplace_back();
          values_.emplace_back();
        }
        attrs_[k].prefix = ap;
        attrs_[k].local = al;
        ++nattrs_;
      }
      values_[k] = decoded_ ? doc_.copy(buf_) : text_;
    }
  }

  // The index of the attribute so named in the tag being read, or nattrs_.
  // A tag with many attributes gets an index, so that none costs a quadratic
  // number of comparisons.
  std::size_t findAttr(std::string_view prefix, std::string_view local) {
    constexpr std::size_t kScan = 16;
    if (nattrs_ < kScan) {
      for (std::size_t k = 0; k < nattrs_; ++k) {
        if (attrs_[k].prefix == prefix && attrs_[k].local == local) return k;
      }
      if (nattrs_ + 1 == kScan) {
        byName_.clear();
        for (std::size_t k = 0; k < nattrs_; ++k) byName_.emplace(attrKey(attrs_[k].prefix, attrs_[k].local), k);
        byName_.emplace(attrKey(prefix, local), nattrs_);
      }
      return nattrs_;
    }
    auto [it, fresh] = byName_.emplace(attrKey(prefix, local), nattrs_);
    return fresh ? nattrs_ : it->second;
  }
  // Names hold no NUL, so it separates the two parts unambiguously.
  static std::string attrKey(std::string_view prefix, std::string_view local) {
    std::string key(prefix);
    key.push_back('\0');
    key.append(local);
    return key;
  }

  void setAttrs(Node* e) {
    for (std::size_t k = 0; k < nattrs_; ++k) attrs_[k].value = values_[k];
    doc_.setAttrs(e, std::span<const Attribute>(attrs_.data(), nattrs_));
  }

  bool procInst(Node* top) {
    pos_ += 2;
    std::string_view target;
    if (!readName(target)) return fail("expected target name after <?");
    // The target ends at white space or at "?>".
    if (pos_ < in_.size() && !isSpace(in_[pos_]) && in_.substr(pos_, 2) != "?>") {
      return fail("expected white space after target name in processing instruction");
    }
    skipSpace();
    std::size_t end = in_.find("?>", pos_);
    if (end == std::string_view::npos) {
      pos_ = in_.size();
      return fail("unexpected EOF");
    }
    std::string_view data = in_.substr(pos_, end - pos_);
    if (target == "xml") {
      std::string_view ver;
      if (declParam(data, "version", ver) && ver != "1.0") {
        return fail("unsupported version \"" + std::string(ver) + "\"; only version 1.0 is supported");
      }
      // The declared encoding is deliberately ignored: the bytes are UTF-8.
    }
    pos_ = end + 2;
    doc_.appendChild(top, doc_.newProcInst(target, data));
    return true;
  }

  // "<!": a comment, a CDATA section or a directive.
  bool bang(Node* top) {
    std::string_view rest = in_.substr(pos_ + 2);
    if (rest.starts_with("-")) {
      if (!rest.starts_with("--")) {
        pos_ += 2;
        return fail("invalid sequence <!- not part of <!--");
      }
      std::size_t start = pos_ + 4;
      std::size_t dd = in_.find("--", start);
      if (dd == std::string_view::npos) {
        pos_ = in_.size();
        return fail("unexpected EOF");
      }
      if (dd + 2 >= in_.size()) {
        pos_ = in_.size();
        return fail("unexpected EOF");
      }
      if (in_[dd + 2] != '>') {
        pos_ = dd;
        return fail("invalid sequence \"--\" not allowed in comments");
      }
      doc_.appendChild(top, doc_.newComment(in_.substr(start, dd - start)));
      pos_ = dd + 3;
      return true;
    }
    if (rest.starts_with("[")) {
      if (!rest.starts_with("[CDATA[")) {
        pos_ += 2;
        return fail("invalid <![ sequence");
      }
      pos_ += 9;
      if (!text(true)) return false;
      pos_ += 3;  // "]]>"
      doc_.appendChild(top, doc_.newText(text_));
      return true;
    }
    // A directive runs to the ">" that balances its "<": quoted text and
    // comments inside it do not count.
    std::size_t start = pos_ + 2, i = start;
    int depth = 0;
    char quote = 0;
    for (;;) {
      if (i >= in_.size()) {
        pos_ = in_.size();
        return fail("unexpected EOF");
      }
      char c = in_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        if (depth == 0) break;
        --depth;
      } else if (c == '<') {
        if (in_.substr(i, 4) == "<!--") {
          std::size_t close = in_.find("-->", i + 4);
          if (close == std::string_view::npos) {
            pos_ = in_.size();
            return fail("unexpected EOF");
          }
          i = close + 3;
          continue;
        }
        ++depth;
      }
      ++i;
    }
    doc_.appendChild(top, doc_.newDirective(in_.substr(start, i - start)));
    pos_ = i + 1;
    return true;
  }

  std::string_view in_;
  Tree& doc_;
  std::size_t pos_ = 0;
  std::string buf_;
  std::string_view text_;  // what text() read
  std::size_t mark_ = 0;   // where the input not yet in buf_ starts
  bool decoded_ = false;   // whether text_ is buf_
  // The start tag being read: its first nattrs_ attributes, values apart.
  std::vector<Attribute> attrs_;
  std::vector<std::string_view> values_;
  std::size_t nattrs_ = 0;
  std::unordered_map<std::string, std::size_t> byName_;  // once a tag has many
  bool selfClosed_ = false;
  Error err_;
};

}  // namespace

Result<std::unique_ptr<Tree>> Tree::read(std::string_view input) {
  auto doc = std::make_unique<Tree>();
  Reader r(input, *doc);
  if (Error e = r.run()) return e;
  return doc;
}

}  // namespace dq::xml
