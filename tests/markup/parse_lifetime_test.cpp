// The tree must not point into bytes that are gone before it: the caller's
// source once ParseWithOptions returns, the caller's string once ParseOwned
// has taken it over. The sanitizer build turns a stray view into a failure
// here.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/io.h"
#include "markup/parse.h"
#include "markup/tree_builder_dump.h"

namespace markup {
namespace {

TEST(ParseLifetime, ForeignAttributesOutliveTheInput) {
  auto input = std::make_unique<std::string>(
      "<body><svg><image xlink:href=\"a.png\" xml:lang=\"en\" xml:space=\"keep\" "
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\"/></svg><math definitionurl=\"u\"></math></body>");
  dq::io::ViewReader r(*input);
  auto doc = ParseWithOptions(r, {});
  input.reset();  // poison the source bytes before the tree is read
  ASSERT_TRUE(doc.ok());
  std::string seen;
  std::vector<Node*> stack{(*doc)->root()};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (const Attribute& a : n->Attr) seen += std::string(a.Namespace) + "|" + std::string(a.Key) + ";";
    for (Node* c = n->LastChild(); c; c = c->PrevSibling()) stack.push_back(c);
  }
  EXPECT_EQ(seen, "xlink|href;xml|lang;xml|space;xmlns|xlink;|definitionURL;");
}

// The first node below n of the given type, in document order.
const Node* first(const Node* n, NodeType type) {
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    if (c->Type == type) return c;
    if (const Node* f = first(c, type)) return f;
  }
  return nullptr;
}

TEST(ParseLifetime, OwnedInputBuildsTheSameTree) {
  const ParseSettings settings{true, true, true};
  struct Case {
    const char* input;
    bool textHeld;  // the first text node points into the input, not a copy
  };
  for (const Case& c : {
           Case{"<p>hi</p>", true},  // short enough for the string's own storage
           Case{"<p class=\"x\">a plain run of text, long enough for the heap</p><!--note-->", true},
           Case{"<p>a &amp; b, decoded, so not a view of the input</p>", false},
           Case{"<p>CR\r\nLF made one</p>", false},
           Case{"<table>foster<tr><td>cell</td></tr></table>", false},  // via the table text buffer
           Case{"<b>one<p>two</b>three</p>", true},
       }) {
    SCOPED_TRACE(c.input);
    std::string want = DumpTree(ParseBytes(c.input, settings)->root());
    auto owned = std::make_unique<std::string>(c.input);
    std::unique_ptr<Document> doc = ParseOwned(std::move(*owned), settings);
    owned.reset();
    EXPECT_EQ(DumpTree(doc->root()), want);
    const Node* text = first(doc->root(), NodeType::Text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(doc->own(text->Data).data() == text->Data.data(), c.textHeld);
  }
}

}  // namespace
}  // namespace markup
