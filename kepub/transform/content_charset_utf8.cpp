#include "internal/mime/mediatype.h"
#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"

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

bool equalLowerASCII(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Points the content value of an http-equiv="content-type" meta at utf-8.
void redeclareContent(markup::Document& doc, Node* meta) {
  for (auto& a : meta->Attr) {
    if (a.Key != "content") continue;
    auto mt = dq::mime::ParseMediaType(a.Val);
    if (!mt.ok()) return;
    for (auto& [name, value] : mt->params) {
      if (name != "charset") continue;
      if (equalLowerASCII(value, "utf-8")) return;
      value = "utf-8";
      std::string formatted = dq::mime::FormatMediaType(mt->type, mt->params);
      // A type that parsed always formats; never trade a value for nothing.
      if (!formatted.empty()) a.Val = doc.copy(formatted);
      return;
    }
    return;
  }
}

}  // namespace

void transformContentCharsetUTF8(markup::Document& doc) {
  Node* head = findAtom(doc.root(), atom::Head);
  if (!head) return;
  walkTree(head, [&](Node* n) {
    if (n->Type != markup::NodeType::Element) return false;
    if (n->DataAtom != atom::Meta) return true;
    for (auto& a : n->Attr) {
      if (a.Key == "charset") {
        if (!equalUpperUTF8(a.Val)) {
          a.Val = "UTF-8";
          break;
        }
      } else if (a.Key == "http-equiv" && equalLowerASCII(a.Val, "content-type")) {
        redeclareContent(doc, n);
        break;
      }
    }
    return true;
  });
}

}  // namespace kepub
