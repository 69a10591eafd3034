#include <cstring>

#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"

namespace kepub {

using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The text without any U+FFFD; other bytes, even invalid ones, stay.
std::string_view withoutReplacement(markup::Document& doc, std::string_view s, std::size_t first) {
  char* out = doc.allocate(s.size());
  std::size_t n = 0;
  std::size_t from = 0;
  for (std::size_t at = first; at != std::string_view::npos; at = s.find(kReplacement, from)) {
    std::memcpy(out + n, s.data() + from, at - from);
    n += at - from;
    from = at + kReplacement.size();
  }
  std::memcpy(out + n, s.data() + from, s.size() - from);
  n += s.size() - from;
  return {out, n};
}

bool isJunk(const Node* n) {
  if (n->DataAtom == atom::Meta &&
      (matchAttr(n, "name", "Adept.expected.resource") || matchAttr(n, "name", "Adept.resource"))) {
    return true;
  }
  std::string_view tag = n->Data;
  if (tag == "o:p" || (tag.size() >= 4 && tag.substr(0, 4) == "st1:")) return matchEmpty(n);
  return false;
}

}  // namespace

void transformContentClean(markup::Document& doc) {
  walkTree(doc.root(), [&](Node* n) {
    switch (n->Type) {
      case NodeType::Document:
        return true;
      case NodeType::Text: {
        std::size_t at = n->Data.view().find(kReplacement);
        if (at != std::string_view::npos) n->Data = withoutReplacement(doc, n->Data, at);
        return false;
      }
      case NodeType::Element:
        if (isJunk(n)) {
          n->Parent->RemoveChild(n);
          return false;
        }
        return true;
      default:
        return false;
    }
  });
}

}  // namespace kepub
