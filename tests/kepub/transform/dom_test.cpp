/*
 * Pins down the small tree helpers that look at, search and walk markup nodes. The string and
 * single-node checks are driven by tables of edge cases, while the searches and walks run on trees
 * built by hand for each test. Several walks change the tree from inside the callback, since a
 * step may insert, replace or drop the node it is handling, and the expected order string records
 * which nodes were visited. The last test makes the tree so deep that recursion per level would be
 * a danger.
 */
#include "kepub/transform/dom.h"

#include <gtest/gtest.h>

#include "tests/kepub/transform/content_fixture.h"

namespace kepub {
namespace {

using fixture::Tree;
using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

// The string is decoded as UTF-8 and each code point must be white space, so an empty string
// passes. Bytes that do not decode count as U+FFFD, which is not white space.
TEST(Dom, IsSpace) {
  struct Row {
    std::string s;
    bool want;
  } rows[] = {
      {"", true},
      {" \t\n\v\f\r", true},
      {"\xC2\xA0", true},                           // no-break space
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true},
      {"\xE2\x80\x8B", false},                      // zero-width space is not White_Space
      {" x ", false},
      {" \x08", false},                            // just below and above the ASCII run
      {"\x0E ", false},
      {std::string(1, '\0'), false},
      {"\xA0", false},                              // a lone continuation byte is U+FFFD
      {"\xC2", false},
      {"\xEF\xBF\xBD", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isSpace(r.s), r.want) << ::testing::PrintToString(r.s);
}

// Fields are split at space, tab, line feed, form feed and carriage return only, then compared
// whole and with case. A vertical tab or no-break space therefore stays part of its field, and "a
// b" splits into "a", "" and "b".
TEST(Dom, Includes) {
  struct Row {
    std::string s, token;
    bool want;
  } rows[] = {
      {"koboSpan", "koboSpan", true},
      {"a  koboSpan", "koboSpan", true},
      {"a\tb\nc\fkoboSpan\rd", "koboSpan", true},
      {"\xC2\xA0koboSpan", "koboSpan", false},
      {"a\vkoboSpan", "koboSpan", false},
      {std::string("a\0koboSpan", 10), "koboSpan", false},
      {"kobospan", "koboSpan", false},
      {"koboSpanX", "koboSpan", false},
      {"a  b", "", true},   // two separators make an empty field
      {"a ", "", false},    // a trailing separator adds none
      {"", "", true},
  };
  for (const auto& r : rows) EXPECT_EQ(includes(r.s, r.token), r.want) << ::testing::PrintToString(r.s);
}

// White-space text, comments and error nodes do not count as content. An element or a raw node
// does, even if it is empty itself.
TEST(Dom, MatchEmpty) {
  Tree t;
  struct Row {
    const char* name;
    Node* n;
    bool want;
  } rows[] = {
      {"no children", t.el("o:p"), true},
      {"comment and no-break space", t.el("o:p", {}, {t.comment("c"), t.text("\xC2\xA0")}), true},
      {"error node passed over", t.el("o:p", {}, {t.doc.newNode(NodeType::Error)}), true},
      {"a word", t.el("o:p", {}, {t.text(" x ")}), false},
      {"an empty element", t.el("o:p", {}, {t.el("b")}), false},
      {"a raw node", t.el("o:p", {}, {t.doc.newNode(NodeType::Raw, "")}), false},
  };
  for (const auto& r : rows) EXPECT_EQ(matchEmpty(r.n), r.want) << r.name;
}

TEST(Dom, MatchAttr) {
  Tree t;
  Node* n = t.el("meta", {{"x", "name", "Adept.resource"}, {"", "content", ""}});
  EXPECT_TRUE(matchAttr(n, "name", "Adept.resource"));  // namespace ignored
  EXPECT_TRUE(matchAttr(n, "content", ""));
  EXPECT_FALSE(matchAttr(n, "name", "adept.resource"));
  EXPECT_FALSE(matchAttr(n, "Name", "Adept.resource"));
  // A text node has no attributes, and its data must not be taken for one.
  EXPECT_FALSE(matchAttr(t.text("name"), "name", "name"));
}

TEST(Dom, FindAtomAndClass) {
  Tree t;
  // The token stands in the second of two class attributes, so the search may not stop at the
  // first.
  Node* known = t.el("p", {{"", "class", "x"}, {"", "class", "b  koboSpan"}});
  Node* unknown = t.doc.newElement("P", 0);  // atom zero: matched by lower-cased name
  Node* div = t.el("div", {}, {t.el("span", {{"", "class", "kobospan"}}), known});
  // unknown comes first in document order, so a search from the root must return it, although
  // known has the real atom.
  t.add(t.body, {unknown, div});

  EXPECT_EQ(findAtom(t.doc.root(), atom::P), unknown);
  EXPECT_EQ(findAtom(div, atom::P), known);
  EXPECT_EQ(findAtom(known, atom::P), nullptr);  // the node itself is not looked at
  EXPECT_EQ(findAtom(t.doc.root(), atom::Table), nullptr);
  EXPECT_EQ(findClass(t.doc.root(), "koboSpan"), known);
  EXPECT_EQ(findClass(known, "koboSpan"), nullptr);
}

TEST(Dom, WithText) {
  Tree t;
  Node* p = t.el("p", {}, {t.el("b")});
  // The text goes behind the existing children, and the element itself is returned, so a call can
  // stand where a node is expected.
  EXPECT_EQ(withText(t.doc, p, "tail"), p);
  ASSERT_EQ(p->LastChild()->Type, NodeType::Text);
  EXPECT_EQ(p->LastChild()->Data, "tail");
  EXPECT_DEATH(withText(t.doc, t.text("x"), "y"), "not an element node");
}

TEST(Dom, WalkIsDocumentOrderAndSkipsInsertedNodes) {
  Tree t;
  t.add(t.body, {t.el("h1", {}, {t.text("a")}), t.el("div", {}, {t.el("p", {}, {t.text("b")}), t.text("c")}),
                 t.text("d")});
  std::string order;
  // Returning true sends the walk down into the children, false passes over them: "b" is missing
  // from the order because p returns false.
  walkTree(t.body, [&](Node* n) {
    if (n->Type == NodeType::Text) {
      order += std::string(n->Data);
      // Siblings inserted before the node being handled are never visited.
      n->Parent->InsertBefore(t.text("X"), n);
      return false;
    }
    order += "<" + std::string(n->Data) + ">";
    return n->DataAtom != atom::P;  // p: its subtree is left out
  });
  EXPECT_EQ(order, "<body><h1>a<div><p>cd");
}

TEST(Dom, WalkGoesOnPastANodeItRemoves) {
  // The steps replace a text by what they make of it, or drop an element;
  // the walk carries on with what followed it, and ends with start's subtree.
  Tree t;
  Node* div =
      t.el("div", {}, {t.el("i", {}, {t.text("a")}), t.text("b"), t.el("b", {}, {t.text("c")}), t.text("d")});
  t.add(t.body, {div, t.text("after")});
  std::string order;
  walkTree(div, [&](Node* n) {
    if (n->Type == NodeType::Text) {
      order += std::string(n->Data);
      n->Parent->InsertBefore(t.text("new"), n);
      n->Parent->RemoveChild(n);
      return false;
    }
    order += "<" + std::string(n->Data) + ">";
    // The i element is dropped with its text "a" unvisited, so the order goes from <i> straight to
    // b. Removal takes the node out of its sibling list, yet the walk must still reach what
    // followed it. In the end div holds "new", the b element with its own "new", and "new"; the
    // text "after" lies outside the start node and is not visited.
    if (n->DataAtom == atom::I) {
      n->Parent->RemoveChild(n);
      return false;
    }
    return true;
  });
  EXPECT_EQ(order, "<div><i>b<b>cd");
  ASSERT_EQ(div->FirstChild->Type, NodeType::Text);
  EXPECT_EQ(div->FirstChild->Data, "new");
  EXPECT_EQ(div->FirstChild->NextSibling->FirstChild->Data, "new");
}

TEST(Dom, DeepTreesNeedNoDeepStack) {
  Tree t;
  Node* cur = t.body;
  // At 200000 levels, one stack frame per level could exhaust the stack, so the searches have to
  // follow the node links instead.
  for (int i = 0; i < 200000; ++i) {
    Node* c = t.el("div");
    cur->AppendChild(c);
    cur = c;
  }
  // The only match is at the very bottom, which forces both searches through the full depth.
  cur->AppendChild(t.el("p", {{"", "class", "koboSpan"}}));
  EXPECT_EQ(findAtom(t.doc.root(), atom::P), cur->FirstChild);
  EXPECT_EQ(findClass(t.doc.root(), "koboSpan"), cur->FirstChild);
}

}  // namespace
}  // namespace kepub
