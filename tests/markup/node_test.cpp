// A child list keeps no link to its last child of its own (the first child's
// back link is it), so every change must leave both directions whole.
// Attribute lists are packed into the arena and read back through views, and
// lists are shared between elements: what is set must read back exactly, and
// a change to one element must never show through another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "markup/node.h"

namespace markup {
namespace {

std::vector<Attribute> read(const Node* n) { return {n->Attr.begin(), n->Attr.end()}; }

void expectSame(const std::vector<Attribute>& got, const std::vector<Attribute>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Namespace, want[i].Namespace);
    EXPECT_EQ(got[i].Key, want[i].Key);
    EXPECT_EQ(got[i].Val, want[i].Val);
  }
}

// The children of n as their names, read forwards and checked backwards.
std::string children(const Node* n) {
  std::string fwd, back;
  const Node* last = nullptr;
  for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
    EXPECT_EQ(c->Parent, n);
    EXPECT_EQ(c->PrevSibling(), last);
    fwd += c->Data.view();
    last = c;
  }
  EXPECT_EQ(n->LastChild(), last);
  // Bounded, so that a cycle in the back links fails instead of hanging.
  for (const Node* c = n->LastChild(); c && back.size() <= fwd.size(); c = c->PrevSibling()) {
    back.insert(0, c->Data.view());
  }
  EXPECT_EQ(back, fwd);
  return fwd;
}

TEST(Node, ChildLinksStayWhole) {
  struct Case {
    const char* name;
    void (*change)(Document& d, Node* p, Node* kid[4]);  // p starts with kid[0..2]: "abc"
    const char* want;
  };
  const Case rows[] = {
      {"append", [](Document&, Node* p, Node* k[4]) { p->AppendChild(k[3]); }, "abcd"},
      {"insert before the first", [](Document&, Node* p, Node* k[4]) { p->InsertBefore(k[3], k[0]); }, "dabc"},
      {"insert in the middle", [](Document&, Node* p, Node* k[4]) { p->InsertBefore(k[3], k[2]); }, "abdc"},
      {"insert before null", [](Document&, Node* p, Node* k[4]) { p->InsertBefore(k[3], nullptr); }, "abcd"},
      {"remove the first", [](Document&, Node* p, Node* k[4]) { p->RemoveChild(k[0]); }, "bc"},
      {"remove the middle", [](Document&, Node* p, Node* k[4]) { p->RemoveChild(k[1]); }, "ac"},
      {"remove the last", [](Document&, Node* p, Node* k[4]) { p->RemoveChild(k[2]); }, "ab"},
      {"remove all, then append",
       [](Document&, Node* p, Node* k[4]) {
         for (int i = 0; i < 3; ++i) p->RemoveChild(k[i]);
         p->AppendChild(k[1]);
       },
       "b"},
      {"remove the last, then append it",
       [](Document&, Node* p, Node* k[4]) {
         p->RemoveChild(k[2]);
         p->AppendChild(k[2]);
         p->InsertBefore(k[3], k[2]);
       },
       "abdc"},
      {"replace the only", [](Document& d, Node*, Node* k[4]) {
         Node* q = d.newElement("q", 0);
         Node* x = d.newText("x");
         q->AppendChild(k[3]);
         q->ReplaceChild(x, k[3]);
         EXPECT_EQ(children(q), "x");
       }, "abc"},
      {"replace the first", [](Document&, Node* p, Node* k[4]) { p->ReplaceChild(k[3], k[0]); }, "dbc"},
      {"replace the middle", [](Document&, Node* p, Node* k[4]) { p->ReplaceChild(k[3], k[1]); }, "adc"},
      {"replace the last, then append",
       [](Document&, Node* p, Node* k[4]) {
         p->ReplaceChild(k[3], k[2]);
         p->AppendChild(k[2]);
       },
       "abdc"},
      {"move into another",
       [](Document& d, Node* p, Node* k[4]) {
         Node* q = d.newElement("q", 0);
         q->TakeChildren(p);
         EXPECT_EQ(children(p), "");
         p->AppendChild(q);
         q->AppendChild(k[3]);
         EXPECT_EQ(children(q), "abcd");
       },
       "q"},
  };
  for (const Case& r : rows) {
    SCOPED_TRACE(r.name);
    Document doc;
    Node* p = doc.newElement("p", atom::P);
    Node* kid[4];
    for (int i = 0; i < 4; ++i) kid[i] = doc.newText(std::string_view("abcd").substr(i, 1));
    for (int i = 0; i < 3; ++i) p->AppendChild(kid[i]);
    r.change(doc, p, kid);
    EXPECT_EQ(children(p), r.want);
    for (Node* k : kid) {
      if (!k->Parent) {
        EXPECT_TRUE(!k->NextSibling && !k->PrevSibling());
      }
    }
  }
}

TEST(AttrList, ReadsBackWhatWasSet) {
  // Lengths on both sides of each step of the length encoding.
  const std::string l127(127, 'a'), l128(128, 'b'), l16383(16383, 'c'), l16384(16384, 'd'), big(3 << 20, 'e');
  // Every short length, each byte distinct, for the copies of short fields.
  const std::string_view digits = "0123456789abcdefghij";
  std::vector<Attribute> everyLength;
  for (std::size_t n = 0; n <= digits.size(); ++n) everyLength.push_back({"", digits.substr(0, n), digits.substr(n)});
  std::vector<Attribute> many(200, Attribute{"", "k", "v"});  // a count of two bytes
  std::vector<std::vector<Attribute>> rows = {
      everyLength,
      many,
      {},
      {{"", "", ""}},
      {{"", "class", "koboSpan"}, {"", "id", "kobo.1.1"}},
      {{"xlink", "href", "#a"}, {"xml", "lang", "en"}, {"xmlns", "xlink", "http://www.w3.org/1999/xlink"}},
      {{"", l127, l128}, {"", "k", l16383}, {l128, "v", l16384}, {"", "src", big}},
      {{"", "a", std::string_view("\0x\0", 3)}, {"", "a", "duplicate keys stay"}},
  };
  for (const auto& want : rows) {
    Document doc;
    Node* n = doc.newElement("p", atom::P);
    doc.setAttrs(n, want);
    EXPECT_EQ(n->Attr.size(), want.size());
    EXPECT_EQ(n->Attr.empty(), want.empty());
    expectSame(read(n), want);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(n->Attr[i].Val, want[i].Val);
  }
}

TEST(AttrList, ChangesLeaveSharersAlone) {
  Document doc;
  Node* a = doc.newElement("b", atom::B);
  std::string val = "x";
  doc.setAttrs(a, {{"", "class", val}, {"", "id", "one"}});
  val = "y";  // the list holds its own bytes
  Node* b = doc.newElement("b", atom::B);
  b->Attr = a->Attr;
  doc.addAttr(b, {"", "title", "t"});
  doc.setAttrVal(a, 1, "two");
  expectSame(read(a), {{"", "class", "x"}, {"", "id", "two"}});
  expectSame(read(b), {{"", "class", "x"}, {"", "id", "one"}, {"", "title", "t"}});
  doc.setAttrs(b, {});
  EXPECT_TRUE(b->Attr.empty());
  EXPECT_EQ(a->Attr.size(), 2u);
}

TEST(AttrPattern, ReadsBackWithItsLastValue) {
  Document doc;
  const AttrPattern one{{"", "id", "unused"}};
  const AttrPattern three{{"xml", "lang", "en"}, {"", std::string(200, 'k'), "v"}, {"", "id", {}}};
  Node* a = doc.newElement("p", atom::P);
  Node* b = doc.newElement("p", atom::P);
  Node* c = doc.newElement("p", atom::P);
  std::string val(300, 'x');  // a value longer than any short block
  doc.setAttrs(a, one, "");
  doc.setAttrs(b, three, "kobo.1.2");
  doc.setAttrs(c, three, val);
  val.assign(300, 'y');  // the list holds its own bytes
  expectSame(read(a), {{"", "id", ""}});
  expectSame(read(b), {{"xml", "lang", "en"}, {"", std::string(200, 'k'), "v"}, {"", "id", "kobo.1.2"}});
  expectSame(read(c), {{"xml", "lang", "en"}, {"", std::string(200, 'k'), "v"}, {"", "id", std::string(300, 'x')}});
  EXPECT_DEATH(AttrPattern(std::span<const Attribute>()), "attribute pattern of no attributes");
}

// A list from a pattern of plain attributes is held as a start tag holds it,
// and must read back the same as the packed one; any attribute that such a
// text could not carry keeps the list packed.
TEST(AttrPattern, HeldAsWrittenOnlyWhereItReadsBack) {
  struct Row {
    std::vector<Attribute> pattern;
    std::string lastVal;
    const char* written;  // null for a packed list
  };
  const std::string v254(254, 'v');
  const Row rows[] = {
      {{{"", "class", "koboSpan"}, {"", "id", {}}}, "kobo.1.2", R"( class="koboSpan" id="kobo.1.2")"},
      {{{"", "id", {}}}, "", R"( id="")"},
      {{{"", "a", ""}, {"", "b", {}}}, "x y", R"( a="" b="x y")"},
      {{{"", "id", {}}}, "a\"b", nullptr},
      {{{"", "id", {}}}, "a&b", nullptr},
      {{{"", "id", {}}}, "a'b<c>d", nullptr},
      {{{"", "id", {}}}, "line\rend", nullptr},
      {{{"", "t", "a<b"}, {"", "id", {}}}, "x", nullptr},
      {{{"", "=k", "v"}, {"", "id", {}}}, "x", nullptr},
      {{{"", "", "v"}, {"", "id", {}}}, "x", nullptr},
      {{{"xlink", "href", "#n"}, {"", "id", {}}}, "x", nullptr},
      {{{"", "id", {}}}, v254, nullptr},  // more than a byte's length
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lastVal);
    Document doc;
    Node* n = doc.newElement("span", atom::Span);
    doc.setAttrs(n, AttrPattern(r.pattern), r.lastVal);
    std::vector<Attribute> want = r.pattern;
    want.back().Val = r.lastVal;
    expectSame(read(n), want);
    EXPECT_EQ(n->Attr.size(), want.size());
    EXPECT_EQ(n->Attr[want.size() - 1].Val, r.lastVal);
    EXPECT_EQ(n->Attr.written(), r.written ? std::string_view(r.written) : std::string_view());
    // A list copied from it is packed again, whatever the first was.
    doc.addAttr(n, {"", "title", "t"});
    want.push_back({"", "title", "t"});
    expectSame(read(n), want);
    EXPECT_TRUE(n->Attr.written().empty());
  }
}

TEST(Document, KnowsTheClassNamesItWasGiven) {
  Document doc;
  EXPECT_FALSE(doc.mayHaveClass("noindent"));
  EXPECT_TRUE(doc.mayHaveClass(""));
  Node* n = doc.newElement("p", atom::P);
  doc.setAttrs(n, {{"", "id", "koboSpan"}, {"", "title", "class"}});  // neither is a class
  doc.setAttrs(n, {{"", "class", "\tnoindent  smcap\r\n"}});
  doc.addAttr(n, {"x", "class", "figure"});
  doc.setAttrVal(n, 0, "calibre1 calibre2");
  doc.setAttrs(n, AttrPattern{{"", "class", "a b"}, {"", "id", {}}}, "c");
  doc.setAttrs(n, AttrPattern{{"", "id", "d"}, {"", "class", {}}}, "e\ff");
  for (const char* name : {"noindent", "smcap", "figure", "calibre1", "calibre2", "a", "b", "e", "f"}) {
    EXPECT_TRUE(doc.mayHaveClass(name)) << name;
  }
  // The books of the corpus and the generated ones hold these names; the
  // converter's class must not look like any of them.
  for (const char* name : {"koboSpan", "class", "\tnoindent", "noindent smcap", "calibre"}) {
    EXPECT_FALSE(doc.mayHaveClass(name)) << name;
  }
  Document other;
  other.setAttrs(other.newElement("p", atom::P), {{"", "class", "koboSpan"}});
  EXPECT_TRUE(other.mayHaveClass("koboSpan"));
  EXPECT_FALSE(doc.mayHaveClass("koboSpan"));
}

TEST(Document, KeepsEveryNodeAndString) {
  // Enough of both to cross many blocks, of every short size and some long.
  Document doc;
  Node* p = doc.newElement("p", atom::P);
  std::vector<std::string> want;
  std::vector<std::string_view> got;
  for (std::size_t i = 0; i < 3000; ++i) {
    want.push_back(std::string(i % 300 + (i % 7 == 0 ? 700 : 0), static_cast<char>('a' + i % 26)) + std::to_string(i));
    got.push_back(doc.copy(want.back()));
    p->AppendChild(doc.newText(got.back()));
  }
  std::size_t i = 0;
  for (const Node* c = p->FirstChild; c; c = c->NextSibling, ++i) {
    ASSERT_LT(i, want.size());
    EXPECT_EQ(c->Data.view(), want[i]);
    EXPECT_EQ(got[i], want[i]);
  }
  EXPECT_EQ(i, want.size());
  EXPECT_NE(doc.allocate(0), doc.allocate(0));
}

// The arenas' blocks are kept from one Document to the next by the thread
// that frees them, whichever thread built the Document: documents built,
// ended and built again across two threads keep their own trees whole.
TEST(Document, EndsOnAnyThread) {
  auto build = [](int n) {
    auto doc = std::make_unique<Document>();
    Node* p = doc->newElement("p", atom::P);
    doc->root()->AppendChild(p);
    for (int i = 0; i < n; ++i) p->AppendChild(doc->newText(doc->copy(std::string(40, 'a' + i % 26))));
    return doc;
  };
  auto check = [](const Document& doc, int n) {
    int i = 0;
    for (const Node* c = doc.root()->FirstChild->FirstChild; c; c = c->NextSibling, ++i)
      EXPECT_EQ(c->Data.view(), std::string(40, 'a' + i % 26));
    EXPECT_EQ(i, n);
  };
  std::vector<std::unique_ptr<Document>> made;
  for (int k = 0; k < 8; ++k) made.push_back(build(50 + 300 * k));
  std::vector<std::unique_ptr<Document>> there;
  std::thread other([&] {
    for (int k = 0; k < 4; ++k) made[k].reset();  // given to this thread's cache
    for (int k = 0; k < 4; ++k) there.push_back(build(100 * k));
  });
  other.join();
  for (int k = 4; k < 8; ++k) check(*made[k], 50 + 300 * k);
  for (int k = 0; k < 4; ++k) check(*there[k], 100 * k);
  there.clear();  // built there, ended here
  for (int k = 0; k < 4; ++k) check(*build(200 * k), 200 * k);
}

#if defined(__SANITIZE_ADDRESS__)
// A block kept for the next Document is still freed memory to the sanitizer
// build: a node touched after its Document ended is caught.
TEST(DocumentDeathTest, ANodeTouchedAfterItsDocumentEndedIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto doc = std::make_unique<Document>();
        Node* p = doc->newElement("p", atom::P);
        doc.reset();
        *reinterpret_cast<volatile char*>(p) = 1;
      },
      "use-after-(poison|free)");
}
#endif

TEST(ElementNamespace, ReadsAsItsName) {
  for (std::string_view name : {"", "svg", "math"}) {
    Document doc;
    Node* n = doc.newElement("x", 0, name);
    EXPECT_EQ(std::string_view(n->Namespace), name);
    EXPECT_TRUE(n->Namespace == name);
    EXPECT_EQ(n->Namespace.empty(), name.empty());
  }
  EXPECT_DEATH(ElementNamespace("html"), "namespace is not svg or math");
}

}  // namespace
}  // namespace markup
