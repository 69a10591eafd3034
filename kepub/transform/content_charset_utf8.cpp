#include "internal/mime/mediatype.h"
#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"
#include "internal/base/ascii.h"

namespace kepub {

using markup::Node;
namespace atom = markup::atom;

namespace {

bool equalUpperUTF8(std::string_view s) {
  if (s.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != "UTF-8"[i]) return false;
  }
  return true;
}


// Points the content value of an http-equiv="content-type" meta at utf-8.
void redeclareContent(markup::Document& doc, Node* meta) {
  std::size_t i = 0;
  for (const auto& a : meta->Attr) {
    if (a.Key != "content") {
      ++i;
      continue;
    }
    auto mt = dq::mime::ParseMediaType(a.Val);
    if (!mt.ok()) return;
    for (auto& [name, value] : mt->params) {
      if (name != "charset") continue;
      if (dq::ascii::equalFold(value, "utf-8")) return;
      value = "utf-8";
      std::string formatted = dq::mime::FormatMediaType(mt->type, mt->params);
      // A type that parsed always formats; never trade a value for nothing.
      if (!formatted.empty()) doc.setAttrVal(meta, i, formatted);
      return;
    }
    return;
  }
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The XML declaration that opened the document is written back as it was
// read, but the text is UTF-8 now: a declaration naming another encoding
// would have every XML reader decode the page wrongly, or refuse it outright
// when it names UTF-16. Only the name between the quotes changes.
void redeclareXML(markup::Document& doc) {
  const Node* first = doc.root()->FirstChild;
  if (!first || first->Type != markup::NodeType::Comment) return;
  std::string_view d = first->Data;
  if (d.size() < 6 || d.substr(0, 5) != "?xml " || d.back() != '?') return;
  constexpr std::string_view kEncoding = "encoding";
  for (std::size_t at = d.find(kEncoding); at != std::string_view::npos; at = d.find(kEncoding, at + 1)) {
    if (!isXMLSpace(d[at - 1])) continue;
    std::size_t i = at + kEncoding.size();
    while (i < d.size() && isXMLSpace(d[i])) ++i;
    if (i == d.size() || d[i] != '=') continue;
    ++i;
    while (i < d.size() && isXMLSpace(d[i])) ++i;
    if (i == d.size() || (d[i] != '"' && d[i] != '\'')) continue;
    std::size_t begin = i + 1;
    std::size_t end = d.find(d[i], begin);
    if (end == std::string_view::npos) return;
    if (dq::ascii::equalFold(d.substr(begin, end - begin), "utf-8")) return;
    std::string fixed(d.substr(0, begin));
    fixed += "UTF-8";
    fixed += d.substr(end);
    doc.root()->FirstChild->Data = doc.copy(fixed);
    return;
  }
}

}  // namespace

void transformContentCharsetUTF8(markup::Document& doc) {
  redeclareXML(doc);
  Node* head = findAtom(doc.root(), atom::Head);
  if (!head) return;
  walkTree(head, [&](Node* n) {
    if (n->Type != markup::NodeType::Element) return false;
    if (n->DataAtom != atom::Meta) return true;
    std::size_t i = 0;
    for (const auto& a : n->Attr) {
      if (a.Key == "charset") {
        if (!equalUpperUTF8(a.Val)) {
          doc.setAttrVal(n, i, "UTF-8");
          break;
        }
      } else if (a.Key == "http-equiv" && dq::ascii::equalFold(a.Val, "content-type")) {
        redeclareContent(doc, n);
        break;
      }
      ++i;
    }
    return true;
  });
}

}  // namespace kepub
