/*
 * Style elements go at the end of the head, so rules added by a later call win over equally
 * specific earlier ones; a document without a head is left as it is.
 */
#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"

namespace kepub {

namespace atom = markup::atom;

void transformContentAddStyle(markup::Document& doc, std::string_view cls, std::string_view css) {
  markup::Node* head = findAtom(doc.root(), atom::Head);
  if (!head) return;
  markup::Node* style = doc.newElement("style", atom::Style);
  doc.setAttrs(style, {{{}, "type", "text/css"}, {{}, "class", cls}});
  head->AppendChild(withText(doc, style, doc.copy(css)));
}

void transformContentKoboStyles(markup::Document& doc) {
  transformContentAddStyle(doc, "kobostylehacks", "div#book-inner { margin-top: 0; margin-bottom: 0;}");
}

}  // namespace kepub
