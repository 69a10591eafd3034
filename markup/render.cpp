#include "markup/render.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/copy.h"
#include "internal/base/scan.h"

namespace markup {

namespace {

constexpr std::string_view kXHTMLNamespace = "http://www.w3.org/1999/xhtml";
constexpr std::string_view kMathMLNamespace = "http://www.w3.org/1998/Math/MathML";
constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXLinkNamespace = "http://www.w3.org/1999/xlink";

bool isVoid(std::string_view name) {
  switch (name.size()) {
    case 2: return name == "br" || name == "hr";
    case 3: return name == "col" || name == "img" || name == "wbr";
    case 4: return name == "area" || name == "base" || name == "link" || name == "meta";
    case 5: return name == "embed" || name == "input" || name == "param" || name == "track";
    case 6: return name == "keygen" || name == "source";
    default: return false;
  }
}

bool doublesLeadingNewline(std::string_view name) {
  return name == "pre" || name == "listing" || name == "textarea";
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

// The destination, behind 4096 bytes of our own. A Buffer takes every byte
// that was produced, even from a failed writing; any other writer only gets
// what is left in the buffer once the whole writing has succeeded.
class Out {
 public:
  explicit Out(dq::io::Writer& w) : w_(w), direct_(w.contiguous()) {}

  bool failed() const { return !err_.ok(); }
  const dq::Error& error() const { return err_; }

  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() <= buf_.size() - len_) {
      // An empty view may have no data pointer: nothing reads it then.
      dq::copyBytes(buf_.data() + len_, s.data(), s.size());
      len_ += s.size();
      return;
    }
    putSlow(s);
  }
  void put(char c) {
    if (len_ == buf_.size()) drain();
    buf_[len_++] = c;
  }

  // The end of the writing: what is buffered goes out if it may.
  void finish() {
    if (direct_ || !failed()) drain();
  }

  void fail(dq::Error e) { err_ = std::move(e); }

 private:
  // Fills the buffer up, as a 4096-byte buffered writer does; a piece of a
  // whole buffer or more goes out directly once the buffer is empty.
  void putSlow(std::string_view s) {
    while (!s.empty()) {
      if (len_ == 0 && s.size() >= buf_.size()) {
        write(s);
        return;
      }
      std::size_t n = std::min(s.size(), buf_.size() - len_);
      std::memcpy(buf_.data() + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
      if (len_ == buf_.size()) drain();
    }
  }
  void drain() {
    if (len_ > 0) write(std::string_view(buf_.data(), len_));
    len_ = 0;
  }
  void write(std::string_view s) {
    if (direct_) {
      direct_->bytes().append(s);
    } else if (!failed()) {
      err_ = w_.write(s);
    }
  }

  dq::io::Writer& w_;
  dq::io::Buffer* direct_;
  std::array<char, 4096> buf_;
  std::size_t len_ = 0;
  dq::Error err_;
};

void escape(Out& out, std::string_view s, bool nbsp) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0;; ++i) {
    i = dq::scan::findAny<'&', '\'', '<', '>', '"', '\r', 0xC2>(p, i, n);
    if (i == n) break;
    std::string_view rep;
    std::size_t len = 1;
    switch (p[i]) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\r': rep = "&#13;"; break;
      default:  // the lead byte of U+00A0
        if (!nbsp || i + 1 >= n || static_cast<unsigned char>(p[i + 1]) != 0xA0) continue;
        rep = "&#160;";
        len = 2;
    }
    out.put(s.substr(last, i - last));
    out.put(rep);
    i += len - 1;
    last = i + 1;
  }
  out.put(s.substr(last));
}

void writeAttr(Out& out, std::string_view ns, std::string_view key, std::string_view val) {
  out.put(' ');
  if (!ns.empty()) {
    out.put(ns);
    out.put(':');
  }
  out.put(key);
  out.put("=\"");
  escape(out, val, false);
  out.put('"');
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

void writePolyglotDefaults(Out& out, const Node* n) {
  // Most elements have none: they return before any table is set up.
  switch (n->DataAtom) {
    case atom::Html: case atom::Script: case atom::Style: case atom::Math: case atom::Svg: break;
    default: return;
  }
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

// Writes what comes before n's children; true when n is an element whose
// children and end tag follow.
bool open(Out& out, const Node* n, const Node* root, const RenderSettings& settings) {
  switch (n->Type) {
    case NodeType::Error:
      out.fail(dq::Error(kRenderErrorNode));
      return false;
    case NodeType::Text: {
      const Node* p = n->Parent;
      if (n != root && p && p->Type == NodeType::Element && isRawTextElement(p->Data)) {
        out.put(n->Data);
      } else {
        escape(out, n->Data, settings.polyglot);
      }
      return false;
    }
    case NodeType::Document:
      return false;
    case NodeType::Element: {
      out.put('<');
      out.put(n->Data);
      for (const auto& a : n->Attr) writeAttr(out, a.Namespace, a.Key, a.Val);
      if (settings.polyglot) writePolyglotDefaults(out, n);
      if (isVoid(n->Data)) {
        if (n->FirstChild) {
          out.fail(dq::Error("html: void element <" + std::string(n->Data) + "> has child nodes"));
        } else {
          out.put("/>");
        }
        return false;
      }
      out.put('>');
      const Node* first = n->FirstChild;
      if (first && first->Type == NodeType::Text && !first->Data.empty() && first->Data[0] == '\n' &&
          doublesLeadingNewline(n->Data)) {
        out.put('\n');
      }
      return true;
    }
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
      return false;
    case NodeType::Doctype:
      writeDoctype(out, n);
      return false;
    case NodeType::Raw:
      out.put(n->Data);
      return false;
  }
  out.fail(dq::Error(kRenderUnknownNode));
  return false;
}

// Writes the end tag of an element whose children are written; false when
// the writing ends here (nothing follows plaintext).
bool close(Out& out, const Node* n) {
  if (n->Data == "plaintext") return false;
  out.put("</");
  out.put(n->Data);
  out.put('>');
  return true;
}

}  // namespace

bool isRawTextElement(std::string_view name) {
  return name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript" ||
         name == "plaintext" || name == "script" || name == "style" || name == "xmp";
}

// The walk follows the tree's own links down, across and back up, so it needs
// no stack at all, however deep the tree.
dq::Error RenderWithSettings(dq::io::Writer& w, const Node* root, const RenderSettings& settings) {
  Out out(w);
  const Node* n = root;
  for (;;) {
    bool element = open(out, n, root, settings);
    if (out.failed()) break;
    // The document node's children are written like an element's, without tags.
    if ((element || n->Type == NodeType::Document) && n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    if (element && !close(out, n)) break;
    bool stop = false;
    while (n != root && !n->NextSibling) {
      n = n->Parent;
      if (n->Type == NodeType::Element && !close(out, n)) {
        stop = true;
        break;
      }
    }
    if (stop || n == root) break;
    n = n->NextSibling;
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
