// Hand-built trees for the content-step tests, so each step is tested apart
// from the parser.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "markup/atom.h"
#include "markup/node.h"
#include "markup/render.h"

namespace kepub::fixture {

using markup::Attribute;
using markup::Node;
using markup::NodeType;

struct Tree {
  markup::Document doc;
  Node* head = nullptr;
  Node* body = nullptr;

  // document > html > head + body
  Tree() {
    Node* html = el("html");
    head = el("head");
    body = el("body");
    html->AppendChild(head);
    html->AppendChild(body);
    doc.root()->AppendChild(html);
  }

  Node* el(std::string_view tag, std::vector<Attribute> attrs = {}, std::vector<Node*> kids = {}) {
    Node* n = doc.newElement(doc.copy(tag), markup::lookupAtom(tag));
    doc.setAttrs(n, attrs);
    for (Node* k : kids) n->AppendChild(k);
    return n;
  }
  Node* text(std::string_view s) { return doc.newText(doc.copy(s)); }
  Node* comment(std::string_view s) { return doc.newNode(NodeType::Comment, doc.copy(s)); }
  Node* add(Node* parent, std::vector<Node*> kids) {
    for (Node* k : kids) parent->AppendChild(k);
    return parent;
  }
};

// The markup of n's children (n's own tags left out), settings off.
inline std::string inner(const Node* n) {
  dq::io::Buffer out;
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    dq::Error err = markup::RenderWithOptions(out, c, {});
    EXPECT_TRUE(err.ok()) << err.message();
  }
  return out.bytes();
}

}  // namespace kepub::fixture
