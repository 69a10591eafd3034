// The tree must not point into the parser's input buffer, which is gone once
// ParseWithOptions returns; the sanitizer build turns a stray view into a
// failure here.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/io.h"
#include "markup/parse.h"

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
    for (Node* c = n->LastChild; c; c = c->PrevSibling) stack.push_back(c);
  }
  EXPECT_EQ(seen, "xlink|href;xml|lang;xml|space;xmlns|xlink;|definitionURL;");
}

}  // namespace
}  // namespace markup
