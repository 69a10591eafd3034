#include <cstring>
#include <memory>
#include <string>

#include "internal/xml/tree.h"
#include "internal/base/copy.h"
#include "internal/base/utf8.h"
#include "internal/xml/chars.h"

namespace dq::xml {

namespace {

constexpr std::size_t kFlushAt = 32 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Per byte, whether escaped() must look at it: the five escaped characters,
// control characters other than tab, line feed and carriage return, and every
// non-ASCII byte, whose sequence is checked.
struct EscapeTable {
  bool stop[256] = {};
  constexpr EscapeTable() {
    for (unsigned c = 0; c < 256; ++c) stop[c] = c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
    for (unsigned char c : {'&', '<', '>', '\'', '"'}) stop[c] = true;
  }
};
constexpr EscapeTable kEscapes{};

// Pieces are gathered in a fixed buffer and handed on about kFlushAt bytes at
// a time; a piece too long for the room left goes on by itself.
class Out {
 public:
  explicit Out(io::Writer& w) : w_(w), buf_(new char[kRoom]) {}

  void raw(std::string_view s) {
    if (s.empty()) return;
    if (s.size() > kRoom - len_) return spill(s);
    dq::copyBytes(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
    if (len_ >= kFlushAt) flush();
  }

  void escaped(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t start = i;
      while (i < s.size() && !kEscapes.stop[static_cast<unsigned char>(s[i])]) ++i;
      raw(s.substr(start, i - start));
      if (i >= s.size()) break;
      auto c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '&': raw("&amp;"); ++i; break;
        case '<': raw("&lt;"); ++i; break;
        case '>': raw("&gt;"); ++i; break;
        case '\'': raw("&apos;"); ++i; break;
        case '"': raw("&quot;"); ++i; break;
        default:
          if (c >= 0x80) {
            char32_t r;
            std::size_t n = dq::utf8::decodeStrict(s, i, r);
            if (n > 0) {
              raw(detail::isXmlChar(r) ? s.substr(i, n) : kReplacement);
              i += n;
              break;
            }
          }
          // A control character, or a byte that starts no valid sequence.
          raw(kReplacement);
          ++i;
      }
    }
  }

  Error finish() {
    flush();
    return err_;
  }

  bool failed() const { return static_cast<bool>(err_); }
  std::size_t written() const { return sent_ + len_; }

 private:
  static constexpr std::size_t kRoom = kFlushAt + 1024;

  void flush() {
    if (len_ > 0 && !err_) err_ = w_.write(std::string_view(buf_.get(), len_));
    sent_ += len_;
    len_ = 0;
  }
  void spill(std::string_view s) {
    flush();
    if (s.size() < kFlushAt) {
      std::memcpy(buf_.get(), s.data(), s.size());
      len_ = s.size();
    } else {
      if (!err_) err_ = w_.write(s);
      sent_ += s.size();
    }
  }

  io::Writer& w_;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
  std::size_t sent_ = 0;  // handed on so far
  Error err_;
};

void qname(Out& out, const Node* e) {
  if (!e->prefix().empty()) {
    out.raw(e->prefix());
    out.raw(":");
  }
  out.raw(e->local());
}

void open(Out& out, const Node* n) {
  switch (n->kind()) {
    case NodeKind::Element:
      out.raw("<");
      qname(out, n);
      for (const Attribute& a : n->attrs()) {
        out.raw(" ");
        if (!a.prefix.empty()) {
          out.raw(a.prefix);
          out.raw(":");
        }
        out.raw(a.local);
        out.raw("=\"");
        out.escaped(a.value);
        out.raw("\"");
      }
      out.raw(n->firstChild() ? ">" : "/>");
      break;
    case NodeKind::Text:
      out.escaped(n->data());
      break;
    case NodeKind::Comment:
      out.raw("<!--");
      out.raw(n->data());
      out.raw("-->");
      break;
    case NodeKind::Directive:
      out.raw("<!");
      out.raw(n->data());
      out.raw(">");
      break;
    case NodeKind::ProcInst:
      out.raw("<?");
      out.raw(n->target());
      if (!n->data().empty()) {
        out.raw(" ");
        out.raw(n->data());
      }
      out.raw("?>");
      break;
    case NodeKind::Document:
      break;
  }
}

void close(Out& out, const Node* e) {
  out.raw("</");
  qname(out, e);
  out.raw(">");
}

}  // namespace

namespace {

// Per byte, whether readsBack() must look at it: non-ASCII bytes, whose
// sequence is checked, and the control characters other than tab and line
// feed, which never read back as written.
struct RereadTable {
  bool stop[256] = {};
  constexpr RereadTable() {
    for (unsigned c = 0; c < 256; ++c) stop[c] = c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n');
  }
};
constexpr RereadTable kRereadStops{};

// Whether escaped() writes s so that reading it back gives s again.
bool readsBack(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && !kRereadStops.stop[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t r;
      std::size_t n = dq::utf8::decodeStrict(s, i, r);
      if (n == 0 || !detail::isXmlChar(r)) return false;
      i += n;
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    ++i;
  }
  return true;
}

}  // namespace

bool Tree::readsBackSame() const {
  const Node* n = doc_->firstChild();
  while (n) {
    if (n->isText()) {
      if (n->data().empty() || !readsBack(n->data())) return false;
      if (n->nextSibling() && n->nextSibling()->isText()) return false;
    } else if (n->isElement()) {
      for (const Attribute& a : n->attrs()) {
        if (!readsBack(a.value)) return false;
      }
      if (n->firstChild()) {
        n = n->firstChild();
        continue;
      }
    }
    while (n != doc_ && !n->nextSibling()) n = n->parent();
    n = n == doc_ ? nullptr : n->nextSibling();
  }
  return true;
}

Error Tree::write(io::Writer& w) const { return write(w, {}); }

Error Tree::write(io::Writer& w, std::span<Mark> marks) const {
  Out out(w);
  // Walks the links instead of a stack: the tree's depth costs nothing here.
  const Node* n = doc_->firstChild();
  while (n && !out.failed()) {
    open(out, n);
    for (Mark& m : marks) {
      if (m.element == n) m.afterStart = m.beforeEnd = out.written();
    }
    if (n->isElement() && n->firstChild()) {
      n = n->firstChild();
      continue;
    }
    while (n != doc_ && !n->nextSibling()) {
      n = n->parent();
      if (n == doc_) break;
      for (Mark& m : marks) {
        if (m.element == n) m.beforeEnd = out.written();
      }
      close(out, n);
    }
    n = n == doc_ ? nullptr : n->nextSibling();
  }
  return out.finish();
}

}  // namespace dq::xml
