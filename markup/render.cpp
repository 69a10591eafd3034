#include "markup/render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/copy.h"
#include "internal/base/scan.h"
#include "markup/escaped.h"

namespace markup {

namespace {

constexpr std::string_view kXHTMLNamespace = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kMathMLNamespace = "http://www.w3.org/1998/Math/MathML";
constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";

// What an element's name makes of its writing.
enum Kind : unsigned {
  kVoid = 1,            // no end tag, no children
  kRawText = 2,         // its text children are written as they stand
  kLeadingNewline = 4,  // a leading line feed of its text is doubled
  kOpen = 8,            // (not of a name) its children and end tag follow
};

struct Named {
  std::string_view name;
  unsigned kind;
};
constexpr Named kNamed[] = {
    {"area", kVoid},        {"base", kVoid},          {"br", kVoid},           {"col", kVoid},
    {"embed", kVoid},       {"hr", kVoid},            {"img", kVoid},          {"input", kVoid},
    {"keygen", kVoid},      {"link", kVoid},          {"meta", kVoid},         {"param", kVoid},
    {"source", kVoid},      {"track", kVoid},         {"wbr", kVoid},          {"iframe", kRawText},
    {"noembed", kRawText},  {"noframes", kRawText},   {"noscript", kRawText},  {"script", kRawText},
    {"style", kRawText},    {"xmp", kRawText},        {"plaintext", kRawText},
    {"pre", kLeadingNewline}, {"listing", kLeadingNewline}, {"textarea", kLeadingNewline},
};

// The names above by length and first letter, each held as its first eight
// bytes in an integer, so that a name is found with a lookup and a compare
// or two, and most names of a page (p, span, div, em, a) with the lookup.
constexpr std::size_t kShortestNamed = 2, kLongestNamed = 9;

constexpr std::uint64_t headOf(std::string_view name) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < name.size() && i < 8; ++i) {
    const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 56 - 8 * i;
    h |= std::uint64_t{static_cast<unsigned char>(name[i])} << shift;
  }
  return h;
}

struct NamedTable {
  static constexpr std::size_t kCount = std::size(kNamed);
  // 1 + the index of the first name of each length and first letter, and of
  // the next one of both; 0 for none.
  std::uint8_t first[kLongestNamed - kShortestNamed + 1][26] = {};
  std::uint8_t next[kCount] = {};
  std::uint64_t head[kCount] = {};
  constexpr NamedTable() {
    for (std::size_t i = kCount; i-- > 0;) {
      const std::string_view name = kNamed[i].name;
      std::uint8_t& slot = first[name.size() - kShortestNamed][name[0] - 'a'];
      next[i] = slot;
      slot = static_cast<std::uint8_t>(i + 1);
      head[i] = headOf(name);
    }
  }
};
constexpr NamedTable kNamedTable;

[[gnu::always_inline]] inline unsigned kindOf(std::string_view name) {
  const std::size_t n = name.size();
  if (n - kShortestNamed > kLongestNamed - kShortestNamed) return 0;  // wraps for the shorter names
  const unsigned c = static_cast<unsigned char>(name[0]) - 'a';
  if (c >= 26) return 0;
  unsigned e = kNamedTable.first[n - kShortestNamed][c];
  if (!e) return 0;
  std::uint64_t h = 0;
  dq::copyBytes(&h, name.data(), n < 8 ? n : 8);
  do {
    const Named& named = kNamed[e - 1];
    if (kNamedTable.head[e - 1] == h && (n < 9 || named.name[8] == name[8])) return named.kind;
    e = kNamedTable.next[e - 1];
  } while (e);
  return 0;
}

// Case-insensitive comparison with an ASCII lower-case name under Unicode
// simple case folding. Only two non-ASCII characters fold onto ASCII letters
// (U+017F onto s, U+212A onto k); every other non-ASCII character differs.
bool equalFoldASCII(std::string_view s, std::string_view lower) {
  std::size_t j = 0;
  for (std::size_t i = 0; i < s.size(); ++j) {
    if (j >= lower.size()) return false;
    auto c = static_cast<unsigned char>(s[i]);
    char want = lower[j];
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      if (want != 's') return false;
      i += 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      if (want != 'k') return false;
      i += 3;
    } else {
      return false;
    }
  }
  return j == lower.size();
}

// The destination, behind 4096 bytes of our own and some room past them. A
// Buffer takes every byte that was produced, even from a failed writing; any
// other writer gets whole 4096-byte pieces as they fill, and what is left
// only once the whole writing has succeeded.
class Out {
 public:
  static constexpr std::size_t kPiece = 4096;
  // Room that is always free past the piece: a tag or a short text is
  // written with one test for room, however many parts it has.
  static constexpr std::size_t kSlack = 1024;

  explicit Out(dq::io::Writer& w) : w_(w), direct_(w.contiguous()) {}

  bool failed() const { return !err_.ok(); }
  const dq::Error& error() const { return err_; }

  // Where the next n bytes go (n at most kSlack); the caller writes them
  // there and hands the end of what it wrote to advance().
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(buf_.data() + buf_.size() - p_) < n) spill();
    return p_;
  }
  void advance(char* p) { p_ = p; }

  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() <= static_cast<std::size_t>(buf_.data() + buf_.size() - p_)) {
      // An empty view may have no data pointer: nothing reads it then.
      dq::copyBytes(p_, s.data(), s.size());
      p_ += s.size();
      return;
    }
    putLong(s);
  }
  void put(char c) { *room(1) = c, ++p_; }

  // The end of the writing: what is buffered goes out if it may.
  void finish() {
    if (direct_ || !failed()) write(std::string_view(buf_.data(), static_cast<std::size_t>(p_ - buf_.data())));
    p_ = buf_.data();
  }

  void fail(dq::Error e) { err_ = std::move(e); }

 private:
  // Sends the whole piece and keeps what lies past it (a Buffer takes all);
  // called only when something lies past it, so that the room after is the
  // piece at least.
  void spill() {
    if (direct_) {
      write(std::string_view(buf_.data(), static_cast<std::size_t>(p_ - buf_.data())));
      p_ = buf_.data();
      return;
    }
    write(std::string_view(buf_.data(), kPiece));
    const auto over = static_cast<std::size_t>(p_ - buf_.data()) - kPiece;
    std::memmove(buf_.data(), buf_.data() + kPiece, over);
    p_ = buf_.data() + over;
  }
  // Fills the piece up, as a 4096-byte buffered writer does; a part of a
  // whole piece or more goes out directly once the buffer is empty.
  void putLong(std::string_view s) {
    while (!s.empty()) {
      if (p_ >= buf_.data() + kPiece) spill();
      if (p_ == buf_.data() && s.size() >= kPiece) {
        write(s);
        return;
      }
      const std::size_t n = std::min(s.size(), static_cast<std::size_t>(buf_.data() + kPiece - p_));
      std::memcpy(p_, s.data(), n);
      p_ += n;
      s.remove_prefix(n);
    }
  }
  void write(std::string_view s) {
    if (s.empty()) return;
    if (direct_) {
      direct_->bytes().append(s);
    } else if (!failed()) {
      err_ = w_.write(s);
    }
  }

  dq::io::Writer& w_;
  dq::io::Buffer* direct_;
  std::array<char, kPiece + kSlack> buf_;
  char* p_ = buf_.data();
  dq::Error err_;
};

// Writes a and then b, with one test for room when they are short.
[[gnu::always_inline]] inline void put2(Out& out, std::string_view a, std::string_view b) {
  // Tested apart, so that no sum of sizes can wrap round to a short one.
  if (a.size() <= Out::kSlack && b.size() <= Out::kSlack - a.size()) {
    char* p = out.room(a.size() + b.size());
    dq::copyBytes(p, a.data(), a.size());
    dq::copyBytes(p + a.size(), b.data(), b.size());
    out.advance(p + a.size() + b.size());
  } else {
    out.put(a);
    out.put(b);
  }
}

using Plain = Escaped<>;
using WithNbsp = Escaped<0xC2>;
using PlainDropping = Escaped<0xEF>;
using WithNbspDropping = Escaped<0xC2, 0xEF>;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The first position from i on in p[0, n) that does not start a U+FFFD, for
// a text that drops them: the byte the one before i comes to stand next to.
std::size_t pastReplacements(const char* p, std::size_t i, std::size_t n) {
  while (n - i >= 3 && std::string_view(p + i, 3) == kReplacement) i += 3;
  return i;
}

// Writes s from its first byte to replace, at i, on; then the bytes after.
template <typename Set>
[[gnu::noinline]] void escapeFrom(Out& out, std::string_view s, std::size_t i, std::string_view after) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t last = 0;
  while (i < n) {
    std::string_view rep;
    std::size_t len = 1;
    bool drop = false;
    switch (p[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\r': rep = "&#13;"; break;
      default: {
        if constexpr (Set::kDrops) {
          if (static_cast<unsigned char>(p[i]) == 0xEF) {
            drop = pastReplacements(p, i, n) != i;
            len = drop ? 3 : 1;
            break;
          }
        }
        // The lead byte of U+00A0, its second byte after any U+FFFD dropped.
        std::size_t j = i + 1;
        if constexpr (Set::kDrops) j = pastReplacements(p, j, n);
        if (j < n && static_cast<unsigned char>(p[j]) == 0xA0) {
          rep = "&#160;";
          len = j + 1 - i;
        }
      }
    }
    if (!rep.empty() || drop) {
      put2(out, std::string_view(p + last, i - last), rep);
      last = i + len;
    }
    i = Set::find(p, i + len, n);
  }
  put2(out, std::string_view(p + last, n - last), after);
}

// Writes s with every byte of Set replaced by a reference, then the bytes
// after. Most texts and values have nothing to replace: they take one scan
// and one copy.
template <typename Set>
[[gnu::always_inline]] inline void escape(Out& out, std::string_view s, std::string_view after) {
  const std::size_t i = Set::findShort(s.data(), s.size());
  if (i != s.size()) {
    escapeFrom<Set>(out, s, i, after);
  } else if (after.empty()) {
    out.put(s);
  } else {
    put2(out, s, after);
  }
}

[[gnu::noinline]] void writeAttr(Out& out, std::string_view ns, std::string_view key, std::string_view val) {
  out.put(' ');
  put2(out, ns, ns.empty() ? "" : ":");
  put2(out, key, "=\"");
  escape<Plain>(out, val, "\"");
}

// The common attribute, a short key and value without namespace and with
// nothing to replace, goes with one test for room.
constexpr std::size_t kShortAttr = 256;
[[gnu::always_inline]] inline void writeAttrFast(Out& out, const Attribute& a) {
  const std::string_view key = a.Key, val = a.Val;
  if (a.Namespace.empty() && (key.size() | val.size()) < kShortAttr &&
      Plain::findShort(val.data(), val.size()) == val.size()) {
    char* p = out.room(key.size() + val.size() + 4);
    *p = ' ';
    dq::copyBytes(p + 1, key.data(), key.size());
    p += key.size() + 1;
    p[0] = '=', p[1] = '"';
    dq::copyBytes(p + 2, val.data(), val.size());
    p[val.size() + 2] = '"';
    out.advance(p + val.size() + 3);
  } else {
    writeAttr(out, a.Namespace, key, val);
  }
}

struct Default {
  std::string_view ns, key, val;
};

// An attribute already on the element stands for the default when its
// namespace and key are the default's, or its namespace is the default's key.
bool hasDefault(const Node* n, const Default* appended, std::size_t nAppended, const Default& d) {
  auto counts = [&](std::string_view ns, std::string_view key) {
    return (equalFoldASCII(ns, d.ns) && equalFoldASCII(key, d.key)) || equalFoldASCII(ns, d.key);
  };
  for (const auto& a : n->Attr) {
    if (counts(a.Namespace, a.Key)) return true;
  }
  for (std::size_t i = 0; i < nAppended; ++i) {
    if (counts(appended[i].ns, appended[i].key)) return true;
  }
  return false;
}

// For html, svg, math, script and style elements only; by atom, not by name.
void writePolyglotDefaults(Out& out, const Node* n) {
  Default defaults[2];
  std::size_t count = 0;
  switch (n->DataAtom) {
    case atom::Html: defaults[count++] = {"", "xmlns", kXHTMLNamespace}; break;
    case atom::Script: defaults[count++] = {"", "type", "text/javascript"}; break;
    case atom::Style: defaults[count++] = {"", "type", "text/css"}; break;
    case atom::Math: defaults[count++] = {"", "xmlns", kMathMLNamespace}; break;
    case atom::Svg:
      defaults[count++] = {"", "xmlns", kSVGNamespace};
      defaults[count++] = {"xmlns", "xlink", kXLinkNamespace};
      break;
    default: return;
  }
  Default appended[2];
  std::size_t nAppended = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!hasDefault(n, appended, nAppended, defaults[i])) appended[nAppended++] = defaults[i];
  }
  for (std::size_t i = 0; i < nAppended; ++i) writeAttr(out, appended[i].ns, appended[i].key, appended[i].val);
}

// The atoms writePolyglotDefaults() has defaults for, one bit each.
constexpr Atom kWithDefaults[] = {atom::Html, atom::Script, atom::Style, atom::Math, atom::Svg};
struct DefaultsTable {
  std::uint64_t bits[std::ranges::max(kWithDefaults) / 64 + 1] = {};
  constexpr DefaultsTable() {
    for (Atom a : kWithDefaults) bits[a / 64] |= std::uint64_t{1} << a % 64;
  }
};
constexpr DefaultsTable kDefaultsTable;

bool hasPolyglotDefaults(Atom a) {
  return a / 64 < std::size(kDefaultsTable.bits) && (kDefaultsTable.bits[a / 64] >> a % 64 & 1);
}

void writeQuoted(Out& out, std::string_view id) {
  char q = id.find('"') == std::string_view::npos ? '"' : '\'';
  out.put(q);
  out.put(id);
  out.put(q);
}

void writeDoctype(Out& out, const Node* n) {
  out.put("<!DOCTYPE ");
  out.put(n->Data);
  std::string_view pub, sys;
  for (const auto& a : n->Attr) {
    if (a.Key == "public") {
      pub = a.Val;
    } else if (a.Key == "system") {
      sys = a.Val;
    }
  }
  if (!pub.empty()) {
    out.put(" PUBLIC ");
    writeQuoted(out, pub);
    if (!sys.empty()) {
      out.put(' ');
      writeQuoted(out, sys);
    }
  } else if (!sys.empty()) {
    out.put(" SYSTEM ");
    writeQuoted(out, sys);
  }
  out.put('>');
}

bool isXMLDeclComment(std::string_view s) {
  return s.size() >= 5 && s.substr(0, 5) == "?xml " && s.back() == '?';
}

// Writes s less each U+FFFD, found from its start on.
void putDropping(Out& out, std::string_view s) {
  for (std::size_t at = s.find(kReplacement); at != std::string_view::npos; at = s.find(kReplacement)) {
    out.put(s.substr(0, at));
    s.remove_prefix(at + kReplacement.size());
  }
  out.put(s);
}

// Whether n is written as though it had been taken out.
[[gnu::always_inline]] inline bool skipped(const Node* n, const RenderSettings& settings) {
  return n->Type == NodeType::Element && (n->DataAtom == 0 || n->DataAtom == settings.skipAtom) && settings.skip &&
         settings.skip(n);
}

// n's first child that is written.
template <bool clean>
const Node* firstShown(const Node* n, const RenderSettings& settings) {
  const Node* c = n->FirstChild;
  if constexpr (clean) {
    while (c && skipped(c, settings)) c = c->NextSibling;
  }
  return c;
}

// Writes the start tag of an element; returns its kind, with kOpen when its
// children and end tag follow.
template <bool polyglot, bool clean>
[[gnu::always_inline]] inline unsigned openElement(Out& out, const Node* n, const RenderSettings& settings) {
  const std::string_view name = n->Data;
  if (name.size() < Out::kSlack) {
    char* p = out.room(name.size() + 1);
    *p = '<';
    dq::copyBytes(p + 1, name.data(), name.size());
    out.advance(p + 1 + name.size());
  } else {
    put2(out, "<", name);
  }
  if (!n->Attr.empty()) {
    // A list held as the tag holds it (the span step's) is one copy.
    if (const std::string_view written = n->Attr.written(); !written.empty()) {
      char* p = out.room(written.size());
      dq::copyBytes(p, written.data(), written.size());
      out.advance(p + written.size());
    } else {
      for (const auto& a : n->Attr) writeAttrFast(out, a);
    }
  }
  if (polyglot && hasPolyglotDefaults(n->DataAtom)) writePolyglotDefaults(out, n);
  const unsigned kind = kindOf(name);
  if (kind & kVoid) {
    if (firstShown<clean>(n, settings)) {
      out.fail(dq::Error("html: void element <" + std::string(name) + "> has child nodes"));
    } else {
      out.put("/>");
    }
    return kind;
  }
  const Node* first = kind & kLeadingNewline ? firstShown<clean>(n, settings) : nullptr;
  std::size_t lead = 0;
  if (clean && first && first->Type == NodeType::Text && settings.dropReplacement) {
    lead = pastReplacements(first->Data.data(), 0, first->Data.size());
  }
  if (first && first->Type == NodeType::Text && first->Data.size() > lead && first->Data[lead] == '\n') {
    out.put(">\n");
  } else {
    out.put('>');
  }
  return kind | kOpen;
}

// Writes what comes before n's children; returns, for an element, its kind
// (with kOpen when its children and end tag follow), else 0. parentKind is
// the kind of n's parent when it is an element, 0 for none or another node,
// and -1 when not known.
template <bool polyglot, bool clean>
[[gnu::always_inline]] inline unsigned open(Out& out, const Node* n, const Node* root, const RenderSettings& settings,
                                            int parentKind) {
  // Most nodes are elements and texts: two tests, where the table for the
  // rest would take an indirect jump.
  if (n->Type == NodeType::Element) return openElement<polyglot, clean>(out, n, settings);
  if (n->Type == NodeType::Text) {
    if (parentKind < 0) {
      const Node* p = n->Parent;
      parentKind = n != root && p && p->Type == NodeType::Element ? static_cast<int>(kindOf(p->Data)) : 0;
    }
    if (clean && settings.dropReplacement) {
      if (parentKind & kRawText) {
        putDropping(out, n->Data);
      } else {
        escape<std::conditional_t<polyglot, WithNbspDropping, PlainDropping>>(out, n->Data, {});
      }
    } else if (parentKind & kRawText) {
      out.put(n->Data);
    } else {
      escape<std::conditional_t<polyglot, WithNbsp, Plain>>(out, n->Data, {});
    }
    return 0;
  }
  switch (n->Type) {
    case NodeType::Error:
      out.fail(dq::Error(kRenderErrorNode));
      return 0;
    case NodeType::Document:
      return 0;
    case NodeType::Comment:
      if (settings.xmlDecl && isXMLDeclComment(n->Data)) {
        out.put('<');
        out.put(n->Data);
        out.put('>');
      } else {
        out.put("<!--");
        out.put(n->Data);
        out.put("-->");
      }
      return 0;
    case NodeType::Doctype:
      writeDoctype(out, n);
      return 0;
    case NodeType::Raw:
      out.put(n->Data);
      return 0;
    default:  // elements and texts are written above
      break;
  }
  out.fail(dq::Error(kRenderUnknownNode));
  return 0;
}

// Writes the end tag of an element whose children are written; false when
// the writing ends here (nothing follows plaintext).
[[gnu::always_inline]] inline bool close(Out& out, const Node* n) {
  const std::string_view name = n->Data;
  if (name.size() == 9 && name == "plaintext") return false;
  if (name.size() + 3 <= Out::kSlack) {
    char* p = out.room(name.size() + 3);
    p[0] = '<', p[1] = '/';
    dq::copyBytes(p + 2, name.data(), name.size());
    p[name.size() + 2] = '>';
    out.advance(p + name.size() + 3);
    return true;
  }
  put2(out, "</", name);
  out.put('>');
  return true;
}

// The walk follows the tree's own links down, across and back up, so it needs
// no stack at all, however deep the tree.
template <bool polyglot, bool clean>
void walk(Out& out, const Node* root, const RenderSettings& settings) {
  const Node* n = root;
  // The kind of n's parent as open() takes it: known on the way down, where
  // the parent's start tag was just written, and found again only for a
  // text met after the way back up.
  int parentKind = 0;
  for (;;) {
    if (clean && skipped(n, settings)) {
      if (n == root) return;
    } else {
      const unsigned kind = open<polyglot, clean>(out, n, root, settings, parentKind);
      if (out.failed()) return;
      const bool element = kind & kOpen;
      // The document node's children are written like an element's, without tags.
      if ((element || n->Type == NodeType::Document) && n->FirstChild) {
        parentKind = static_cast<int>(kind);
        n = n->FirstChild;
        continue;
      }
      if (element && !close(out, n)) return;
    }
    while (n != root && !n->NextSibling) {
      n = n->Parent;
      parentKind = -1;
      if (n->Type == NodeType::Element && !close(out, n)) return;
    }
    if (n == root) return;
    n = n->NextSibling;
  }
}

}  // namespace

bool isRawTextElement(std::string_view name) { return kindOf(name) & kRawText; }

dq::Error RenderWithSettings(dq::io::Writer& w, const Node* root, const RenderSettings& settings) {
  Out out(w);
  // Each set of settings gets its own walk, so that the common ones test
  // nothing for the others per node.
  const bool clean = settings.dropReplacement || settings.skip;
  if (settings.polyglot) {
    clean ? walk<true, true>(out, root, settings) : walk<true, false>(out, root, settings);
  } else {
    clean ? walk<false, true>(out, root, settings) : walk<false, false>(out, root, settings);
  }
  out.finish();
  return out.error();
}

dq::Error RenderWithOptions(dq::io::Writer& w, const Node* n, std::initializer_list<RenderOption> options) {
  RenderSettings s;
  for (const auto& o : options) {
    switch (o.which) {
      case RenderOption::XMLDecl: s.xmlDecl = o.value; break;
      case RenderOption::Polyglot: s.polyglot = o.value; break;
    }
  }
  return RenderWithSettings(w, n, s);
}

}  // namespace markup
