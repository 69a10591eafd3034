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

// Judged on the element's own subtree only, which the clean-up's walk has
// not changed yet when it comes to the element: the writer may judge it on
// the tree before the clean-up.
bool isJunk(const Node* n) {
  if (n->DataAtom == atom::Meta) {
    return matchAttr(n, "name", "Adept.expected.resource") || matchAttr(n, "name", "Adept.resource");
  }
  // An element with an atom has the atom's name, and no atom is named o:p
  // or st1:*: most elements are told apart here.
  if (n->DataAtom != 0) return false;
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

markup::RenderSettings withContentClean(markup::RenderSettings s) {
  // Both are judged as the walk above judges them: an element before its
  // children, and each text once, whatever is dropped around it.
  s.dropReplacement = true;
  s.skip = isJunk;
  s.skipAtom = atom::Meta;  // and those without an atom: o:p and st1:*
  return s;
}

}  // namespace kepub
