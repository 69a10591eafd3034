#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"

namespace kepub {

using markup::Node;
namespace atom = markup::atom;

namespace {

bool wrappedAlready(const Node* body) {
  for (const Node* c = body->FirstChild; c; c = c->NextSibling) {
    // A page's body may hold thousands of texts and bare paragraphs: those
    // are passed over without the attribute walk.
    if (c->Type != markup::NodeType::Element || c->Attr.empty() || !matchAttr(c, "id", "book-columns")) continue;
    for (const Node* g = c->FirstChild; g; g = g->NextSibling) {
      if (matchAttr(g, "id", "book-inner")) return true;
    }
  }
  return false;
}

// Moves every child of body into a new div#id, which becomes body's only child.
void wrap(markup::Document& doc, Node* body, std::string_view id) {
  Node* div = doc.newElement("div", atom::Div);
  doc.setAttrs(div, {{{}, "id", id}});
  div->TakeChildren(body);
  body->AppendChild(div);
}

}  // namespace

void transformContentKoboDivs(markup::Document& doc) {
  Node* body = findAtom(doc.root(), atom::Body);
  if (!body || wrappedAlready(body)) return;
  wrap(doc, body, "book-inner");
  wrap(doc, body, "book-columns");
}

}  // namespace kepub
