#include "markup/render.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

bool isRawText(std::string_view name) {
  return name == "iframe" || name == "noembed" || name == "noframes" || name == "noscript" ||
         name == "plaintext" || name == "script" || name == "style" || name == "xmp";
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

// 1 for the bytes that the escape table replaces, 2 for the lead byte of
// U+00A0, 0 for every byte written as it is.
constexpr std::array<unsigned char, 256> kEscapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view("&'<>\"\r")) t[c] = 1;
  t[0xC2] = 2;
  return t;
}();

// The destination: straight into a Buffer, or through 4096 bytes of our own.
class Out {
 public:
  explicit Out(dq::io::Writer& w) : w_(w), direct_(dynamic_cast<dq::io::Buffer*>(&w)) {}

  bool failed() const { return !err_.ok(); }
  const dq::Error& error() const { return err_; }

  void put(std::string_view s) {
    if (direct_) {
      direct_->bytes().append(s);
      return;
    }
    while (!s.empty() && !failed()) {
      std::size_t room = buf_.size() - len_;
      if (len_ == 0 && s.size() >= buf_.size()) {
        err_ = w_.write(s);
        return;
      }
      std::size_t n = s.size() < room ? s.size() : room;
      std::memcpy(buf_.data() + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
      if (len_ == buf_.size()) flush();
    }
  }
  void put(char c) {
    if (direct_) {
      direct_->bytes().push_back(c);
      return;
    }
    if (failed()) return;
    buf_[len_++] = c;
    if (len_ == buf_.size()) flush();
  }

  void flush() {
    if (direct_ || failed() || len_ == 0) return;
    err_ = w_.write(std::string_view(buf_.data(), len_));
    len_ = 0;
  }

  void fail(dq::Error e) { err_ = std::move(e); }

 private:
  dq::io::Writer& w_;
  dq::io::Buffer* direct_;
  std::array<char, 4096> buf_;
  std::size_t len_ = 0;
  dq::Error err_;
};

void escape(Out& out, std::string_view s, bool nbsp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char cls = kEscapeClass[p[i]];
    if (cls == 0) continue;
    std::string_view rep;
    std::size_t len = 1;
    if (cls == 2) {
      if (!nbsp || i + 1 >= n || p[i + 1] != 0xA0) continue;
      rep = "&#160;";
      len = 2;
    } else {
      switch (p[i]) {
        case '&': rep = "&amp;"; break;
        case '\'': rep = "&#39;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&#34;"; break;
        default: rep = "&#13;"; break;
      }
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

enum class Step : std::uint8_t {
  Open,     // write the node (and queue its children)
  RawText,  // a text child of a raw-text element: written as it stands
  Close,    // the end tag of an element whose children are written
};

struct Frame {
  const Node* n;
  Step step;
};

}  // namespace

dq::Error RenderWithSettings(dq::io::Writer& w, const Node* root, const RenderSettings& settings) {
  Out out(w);
  std::vector<Frame> stack;
  stack.push_back({root, Step::Open});
  while (!stack.empty() && !out.failed()) {
    Frame f = stack.back();
    stack.pop_back();
    const Node* n = f.n;
    if (f.step == Step::Close) {
      // Nothing follows plaintext: not its end tag, nor anything after it.
      if (n->Data == "plaintext") {
        stack.clear();
        break;
      }
      out.put("</");
      out.put(n->Data);
      out.put('>');
      continue;
    }
    switch (n->Type) {
      case NodeType::Error:
        out.fail(dq::Error(kRenderErrorNode));
        break;
      case NodeType::Text:
        if (f.step == Step::RawText) {
          out.put(n->Data);
        } else {
          escape(out, n->Data, settings.polyglot);
        }
        break;
      case NodeType::Document:
        for (const Node* c = n->LastChild; c; c = c->PrevSibling) stack.push_back({c, Step::Open});
        break;
      case NodeType::Element: {
        out.put('<');
        out.put(n->Data);
        for (const auto& a : n->Attr) writeAttr(out, a.Namespace, a.Key, a.Val);
        if (settings.polyglot) writePolyglotDefaults(out, n);
        if (isVoid(n->Data)) {
          if (n->FirstChild) {
            out.fail(dq::Error("html: void element <" + std::string(n->Data) + "> has child nodes"));
            break;
          }
          out.put("/>");
          break;
        }
        out.put('>');
        const Node* first = n->FirstChild;
        if (first && first->Type == NodeType::Text && !first->Data.empty() && first->Data[0] == '\n' &&
            doublesLeadingNewline(n->Data)) {
          out.put('\n');
        }
        stack.push_back({n, Step::Close});
        Step textStep = isRawText(n->Data) ? Step::RawText : Step::Open;
        for (const Node* c = n->LastChild; c; c = c->PrevSibling) {
          stack.push_back({c, c->Type == NodeType::Text ? textStep : Step::Open});
        }
        break;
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
        break;
      case NodeType::Doctype:
        writeDoctype(out, n);
        break;
      case NodeType::Raw:
        out.put(n->Data);
        break;
      default:
        out.fail(dq::Error(kRenderUnknownNode));
        break;
    }
  }
  out.flush();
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
