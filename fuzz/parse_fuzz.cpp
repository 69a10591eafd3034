// Parses arbitrary bytes under every combination of the three settings and
// checks that the tree is whole: every link agrees with its counterpart and
// the document has the html, head and body (or frameset) it must have.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "markup/parse.h"
#include "markup/tree_builder_dump.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken tree: %s\n", what);
    std::abort();
  }
}

// Checks the children of every node, walking the tree without recursion.
void checkLinks(const markup::Node* root) {
  check(!root->Parent && !root->PrevSibling() && !root->NextSibling, "root is attached");
  const markup::Node* n = root;
  for (;;) {
    const markup::Node* prev = nullptr;
    for (const markup::Node* c = n->FirstChild; c; c = c->NextSibling) {
      check(c->Parent == n, "child's parent");
      check(c->PrevSibling() == prev, "previous sibling");
      check(c != root, "root as a child");
      prev = c;
    }
    check(n->LastChild() == prev, "last child");
    check((n->FirstChild == nullptr) == (n->LastChild() == nullptr), "first and last child");
    if (n->Type != markup::NodeType::Element && n->Type != markup::NodeType::Document) {
      check(!n->FirstChild, "children of a leaf");
    }
    // Next node in document order.
    if (n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n != root && !n->NextSibling) n = n->Parent;
    if (n == root) return;
    n = n->NextSibling;
  }
}

void checkShape(const markup::Node* root) {
  const markup::Node* html = nullptr;
  for (const markup::Node* c = root->FirstChild; c; c = c->NextSibling) {
    check(c->Type == markup::NodeType::Comment || c->Type == markup::NodeType::Doctype ||
              c->Type == markup::NodeType::Element,
          "kind of a document child");
    if (c->Type == markup::NodeType::Element) {
      check(!html, "two document elements");
      html = c;
    }
  }
  check(html && html->Data == "html", "no html element");
  bool head = false, body = false;
  for (const markup::Node* c = html->FirstChild; c; c = c->NextSibling) {
    if (c->Type != markup::NodeType::Element) continue;
    if (c->Data == "head") head = true;
    if (c->Data == "body" || c->Data == "frameset") body = true;
  }
  check(head && body, "html without head and body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int bits = 0; bits < 8; ++bits) {
    markup::ParseSettings s;
    s.scripting = bits & 1;
    s.ignoreBOM = bits & 2;
    s.lenientSelfClosing = bits & 4;
    std::unique_ptr<markup::Document> doc = markup::ParseBytes(input, s);
    checkLinks(doc->root());
    checkShape(doc->root());
    if (size < 4096) markup::DumpTree(doc->root());
  }
  return 0;
}
