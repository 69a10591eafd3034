/*
 * Takes an XML tree through reading, editing, re-indenting, selecting by path and writing. Many
 * tests share one route: mustRead parses the input, render writes the tree to memory, and the
 * bytes are compared with the expected text. Malformed input, bad paths and broken preconditions
 * are checked by their error or abort instead, and a failing sink by the error that write hands
 * back. Other tests use a tag with very many attributes, long values and a million nested
 * elements, where a slow or recursive step would show.
 */
#include "internal/xml/tree.h"

#include <gtest/gtest.h>

#include "internal/base/quote.h"

#include <string>
#include <vector>

namespace {

using dq::xml::Node;
using dq::xml::Path;
using dq::xml::Tree;

// A failed read is recorded without ending the test and gives null, so a caller has to check the
// pointer before it uses the tree.
std::unique_ptr<Tree> mustRead(std::string_view in) {
  auto doc = Tree::read(in);
  EXPECT_TRUE(doc.ok()) << doc.error().message() << "\ninput: " << in;
  return doc.ok() ? std::move(doc).value() : nullptr;
}

std::string render(const Tree& doc) {
  dq::io::Buffer b;
  dq::Error e = doc.write(b);
  EXPECT_FALSE(e) << e.message();
  return b.bytes();
}

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// Reading then writing without re-indentation shows the reading rules alone.
TEST(TreeRead, RoundTripRules) {
  // References are decoded on reading and escaped afresh on writing, so &#65; comes back as a
  // plain A. CR LF and a lone CR become one line feed in text and values, while comments and
  // directives keep their bytes. An element without children is written in the short form even if
  // it was read with an end tag, as the case on spaces in tags shows.
  const std::vector<Case> cases = {
      {"repeated attribute keeps first place, last value", R"(<a x="1" y="2" x="3"/>)", R"(<a x="3" y="2"/>)"},
      {"same local name, other prefix is another attribute", R"(<a x="1" p:x="2"/>)", R"(<a x="1" p:x="2"/>)"},
      {"CR LF and lone CR in text and values", "<a b=\"x\r\ny\rz\">p\r\nq\rr\r</a>", "<a b=\"x\ny\nz\">p\nq\nr\n</a>"},
      {"tabs and line feeds in values stay", "<a b=\"x\ty\nz\"/>", "<a b=\"x\ty\nz\"/>"},
      {"comments, directives, PIs byte for byte", "<!--a\r\nb--><!DOCTYPE x\r\n[<!ENTITY e \"v\">]><?p q\r\n?><a/>",
       "<!--a\r\nb--><!DOCTYPE x\r\n[<!ENTITY e \"v\">]><?p q\r\n?><a/>"},
      {"predefined and numeric references", "<a v=\"&#x26;&#60;\">&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;</a>",
       "<a v=\"&amp;&lt;\">&lt;&gt;&amp;&apos;&quot;AB\xC3\xA9</a>"},
      {"decoded and plain values side by side", "<a x=\"1&amp;2\" y=\"3\" z=\"&lt;4\r\"><b c=\"\"/>t&#x41;u\rv</a>",
       "<a x=\"1&amp;2\" y=\"3\" z=\"&lt;4\n\"><b c=\"\"/>tAu\nv</a>"},
      {"CDATA becomes escaped text", "<a><![CDATA[<b>&x']]></a>", "<a>&lt;b&gt;&amp;x&apos;</a>"},
      {"quotes in text are escaped", R"(<a b='x"y'>it's "so"</a>)", R"(<a b="x&quot;y">it&apos;s &quot;so&quot;</a>)"},
      {"the other quote inside a value", R"(<a b="it's" c='"'/>)", R"(<a b="it&apos;s" c="&quot;"/>)"},
      {"names with digits, dots, hyphens and non-ASCII letters",
       "<\xC3\xA9.a-1 x_2.b\xC2\xB7=\"1\" _:\xE4\xB8\x80=\"2\"/>",
       "<\xC3\xA9.a-1 x_2.b\xC2\xB7=\"1\" _:\xE4\xB8\x80=\"2\"/>"},
      {"end tags close the innermost element whatever their name", "<a><b>t</c></d>", "<a><b>t</b></a>"},
      {"elements open at the end are closed", "<a><b>text", "<a><b>text</b></a>"},
      {"surplus end tag at the very end is ignored", "<a/></x>", "<a/>"},
      {"prefixes kept as written, never resolved", R"(<opf:package xmlns:opf="u"><dc:x opf:role="r"/></opf:package>)",
       R"(<opf:package xmlns:opf="u"><dc:x opf:role="r"/></opf:package>)"},
      {"name split at the first colon only", "<a:b:c d:e:f=\"1\"/>", "<a:b:c d:e:f=\"1\"/>"},
      {"names with a colon at an end kept whole", "<:a b:=\"1\" :=\"2\"><:/></a:>", "<:a b:=\"1\" :=\"2\"><:/></:a>"},
      {"spaces after the PI target collapse to one", "<?xml   version=\"1.0\" ?><?pi?>",
       "<?xml version=\"1.0\" ?><?pi?>"},
      {"declared encoding is not acted on", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>"},
      {"byte-order mark is document text", "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>"},
      {"spaces in tags", "<a  b = \"1\"\n c='2' ></a >", "<a b=\"1\" c=\"2\"/>"},
      {"brackets and lone ] in text", "<a>]x]]</a>", "<a>]x]]</a>"},
      {"directive with quoted > and a comment inside", "<!DOCTYPE a [<!-- > --> <!ATTLIST a b CDATA \">\">]><a/>",
       "<!DOCTYPE a [<!-- > --> <!ATTLIST a b CDATA \">\">]><a/>"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    auto doc = mustRead(c.in);
    if (!doc) continue;
    EXPECT_EQ(render(*doc), c.want) << c.name;
  }
}

TEST(TreeRead, NodesAndFlags) {
  auto doc = mustRead("<a>x<![CDATA[y]]> \n<b/>\t<![CDATA[]]></a>");
  ASSERT_TRUE(doc);
  Node* a = doc->root();
  ASSERT_TRUE(a);
  struct Want {
    dq::xml::NodeKind kind;
    std::string data;
    bool ws;
  };
  // A CDATA section stays a text node of its own beside plain text, so x and y are not joined. An
  // empty section still makes a node, and counts as white space because it holds nothing else.
  const std::vector<Want> want = {
      {dq::xml::NodeKind::Text, "x", false},    {dq::xml::NodeKind::Text, "y", false},
      {dq::xml::NodeKind::Text, " \n", true},   {dq::xml::NodeKind::Element, "", false},
      {dq::xml::NodeKind::Text, "\t", true},    {dq::xml::NodeKind::Text, "", true},
  };
  std::size_t i = 0;
  for (Node* c = a->firstChild(); c; c = c->nextSibling(), ++i) {
    // Stops before want is read past its end if there are too many children; the count after the
    // loop catches too few.
    ASSERT_LT(i, want.size());
    EXPECT_EQ(c->kind(), want[i].kind) << i;
    EXPECT_EQ(c->data(), want[i].data) << i;
    if (c->isText()) {
      EXPECT_EQ(c->whitespace(), want[i].ws) << i;
    }
    EXPECT_EQ(c->parent(), a);
  }
  EXPECT_EQ(i, want.size());

  auto pi = mustRead("<?xml version=\"1.0\"?><x:y p:q=\"v\" r=\"w\"/>");
  ASSERT_TRUE(pi);
  // The document node holds the declaration as its first child, and root() goes past it to the
  // element.
  Node* decl = pi->node()->firstChild();
  EXPECT_EQ(decl->kind(), dq::xml::NodeKind::ProcInst);
  EXPECT_EQ(decl->target(), "xml");
  EXPECT_EQ(decl->data(), "version=\"1.0\"");
  Node* y = pi->root();
  EXPECT_EQ(y->prefix(), "x");
  EXPECT_EQ(y->local(), "y");
  ASSERT_EQ(y->attrs().size(), 2u);
  EXPECT_EQ(y->attrs()[0].prefix, "p");
  // Looked up by local name alone, so q finds the attribute written with the prefix p.
  EXPECT_EQ(y->attrValue("q"), "v");
  EXPECT_EQ(y->attrValue("missing", "def"), "def");
}

// A tag with very many attributes: the repeated-attribute rule still holds,
// and reading stays linear.
TEST(TreeRead, ManyAttributes) {
  constexpr int kAttrs = 50000;
  std::string in = "<a";
  for (int i = 0; i < kAttrs; ++i) in += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  in += " n5=\"last\" p:n5=\"other\" n" + std::to_string(kAttrs - 1) + "=\"end\" n3=\"x\" n3=\"y\"/>";
  auto t = mustRead(in);
  ASSERT_TRUE(t);
  auto attrs = t->root()->attrs();
  // Of the names added at the end only p:n5 is new; the repeats of n5, n49999 and n3 change values
  // in place. That makes 50000 + 1, with p:n5 last at index 50000.
  ASSERT_EQ(attrs.size(), std::size_t{kAttrs + 1});
  EXPECT_EQ(attrs[0].value, "0");
  EXPECT_EQ(attrs[3].value, "y");
  EXPECT_EQ(attrs[5].value, "last");
  EXPECT_EQ(attrs[kAttrs - 1].value, "end");
  EXPECT_EQ(attrs[kAttrs].prefix, "p");
  EXPECT_EQ(attrs[kAttrs].value, "other");
}

TEST(TreeRead, Errors) {
  struct Bad {
    std::string in;
    std::string want;  // a part of the message
  };
  const std::vector<Bad> cases = {
      {"<a b=c/>", "line 1: unquoted or missing attribute value"},
      {"<a b/>", "attribute name without ="},
      {"<a b=\"<\"/>", "unescaped < inside quoted string"},
      {"<a>&</a>", "invalid character entity &"},
      {"<a>a & b</a>", "invalid character entity &"},
      {"<a>&nbsp;</a>", "invalid character entity &nbsp;"},
      {"<a b=\"&foo;\"/>", "invalid character entity &foo;"},
      {"<a>&#0;</a>", "invalid character entity &#0;"},
      {"<a>&#xD800;</a>", "invalid character entity"},
      {"<a>&#x110000;</a>", "invalid character entity"},
      {"<a>&#;</a>", "invalid character entity"},
      {"<a>&#X41;</a>", "invalid character entity"},
      {"<!-- a -- b --><a/>", "\"--\" not allowed in comments"},
      {"<!-- a ---><a/>", "\"--\" not allowed in comments"},
      {"<!-a/>", "<!- not part of <!--"},
      {"<![x[y]]><a/>", "invalid <![ sequence"},
      {"<?xml version=\"1.1\"?><a/>", "unsupported version \"1.1\""},
      {"<?xml version='2.0'?><a/>", "unsupported version"},
      {"<a/></b>\n", "unexpected end element </b>"},
      {"</b> ", "unexpected end element </b>"},
      {"<a>\x01</a>", "illegal character code U+0001"},
      {"<a b=\"\x0b\"/>", "illegal character code U+000B"},
      {"<a>\xEF\xBF\xBE</a>", "illegal character code U+FFFE"},
      {"<a>\xff</a>", "invalid UTF-8"},
      {"<a b=\"\xc3\"/>", "invalid UTF-8"},
      {"<a>\xed\xa0\x80</a>", "invalid UTF-8"},
      {"<a><![CDATA[\xc0\x80]]></a>", "invalid UTF-8"},
      {"<a>]]></a>", "unescaped ]]> not in CDATA section"},
      {"<a><![CDATA[x</a>", "unexpected EOF"},
      {"<a", "unexpected EOF"},
      {"<a b=\"x", "unexpected EOF"},
      {"<!--x", "unexpected EOF"},
      {"<!DOCTYPE a", "unexpected EOF"},
      {"<?pi x", "unexpected EOF"},
      {"<", "unexpected EOF"},
      {"< a/>", "expected element name after <"},
      {"<1a/>", "expected element name after <"},
      {"<-a/>", "expected element name after <"},
      {"<\xC2\xB7" "a/>", "expected element name after <"},
      {"<a .b=\"1\"/>", "expected attribute name"},
      {"<a></ a>", "expected element name after </"},
      {"<a></a b>", "invalid characters between </a and >"},
      {"<a/ >", "expected /> in element"},
      {"<a \"b\"/>", "expected attribute name"},
      {"<? x?>", "expected target name after <?"},
      {"<a b=\"1\"c=\"2\"/>", "expected white space after attribute value"},
      {"<a b='1'c='2'></a>", "expected white space after attribute value"},
      {"<?pi\"x\"?><a/>", "expected white space after target name"},
      {"<?pi/x?><a/>", "expected white space after target name"},
      {"<?pi?x?><a/>", "expected white space after target name"},
      {"\n\n<a>\r\n<b c=d/>", "XML syntax error on line 4: "},
  };
  for (const Bad& c : cases) {
    auto doc = Tree::read(c.in);
    ASSERT_FALSE(doc.ok()) << dq::quote(c.in);
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos)
        << dq::quote(c.in) << " gave " << doc.error().message();
    // Searching backwards from position 0 can match only there, so this tests that the message
    // starts with the prefix.
    EXPECT_EQ(doc.error().message().rfind("XML syntax error on line ", 0), 0u) << doc.error().message();
  }
}

// Re-indentation with its exact placement rules, then writing.
TEST(TreeIndent, Shapes) {
  // White space between elements is replaced, and an element holding nothing else becomes empty,
  // but text with content is kept to the byte. In the mixed case b and i each get a new line with
  // 8 spaces, being two levels down, while v follows b directly because no line break is put
  // before text.
  const std::vector<Case> cases = {
      {"typical package",
       "<?xml version=\"1.0\"?>\r\n<package>\n  <metadata><dc:title>T</dc:title>  <meta a=\"b\"/></metadata>"
       "<manifest>\n<item id=\"x\"/>\n</manifest>\n  <spine>  \n  </spine></package>\n\n",
       "<?xml version=\"1.0\"?>\n<package>\n    <metadata>\n        <dc:title>T</dc:title>\n        <meta a=\"b\"/>\n"
       "    </metadata>\n    <manifest>\n        <item id=\"x\"/>\n    </manifest>\n    <spine/>\n</package>\n"},
      {"byte-order mark keeps the declaration on its line", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a> </a>",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a/>\n"},
      {"text-only elements get nothing inserted", "<a><b>  x  </b><c>\n y \n</c></a>",
       "<a>\n    <b>  x  </b>\n    <c>\n y \n</c>\n</a>\n"},
      {"mixed content: a child after text is still indented", "<a><p>t<b>u</b>v<i/></p></a>",
       "<a>\n    <p>t\n        <b>u</b>v\n        <i/>\n    </p>\n</a>\n"},
      {"comments, directives and PIs on lines of their own",
       "<!DOCTYPE a><!--top--><a><!--in--><?pi x?><b><!--deep--></b></a><!--after-->",
       "<!DOCTYPE a>\n<!--top-->\n<a>\n    <!--in-->\n    <?pi x?>\n    <b>\n        <!--deep-->\n    </b>\n</a>\n"
       "<!--after-->\n"},
      {"text at document level ends the document without a line feed", "<a/>tail", "<a/>tail"},
      {"several levels", "<a><b><c><d/></c></b></a>",
       "<a>\n    <b>\n        <c>\n            <d/>\n        </c>\n    </b>\n</a>\n"},
  };
  for (const Case& c : cases) {
    auto doc = mustRead(c.in);
    if (!doc) continue;
    doc->indent(4);
    EXPECT_EQ(render(*doc), c.want) << c.name;
    // A second pass over the same tree changes nothing.
    doc->indent(4);
    EXPECT_EQ(render(*doc), c.want) << c.name << " (twice)";
  }
  auto two = mustRead("<a><b><c/></b></a>");
  ASSERT_TRUE(two);
  two->indent(2);
  EXPECT_EQ(render(*two), "<a>\n  <b>\n    <c/>\n  </b>\n</a>\n");
}

// Matches come nearer the root first, then in document order.
TEST(TreePath, SelectionOrder) {
  const char* doc =
      "<package id=\"r\" name=\"n\">"
      "<metadata><meta id=\"m1\" name=\"cover\"/><x><meta id=\"deep\" name=\"cover\"/></x>"
      "<opf:meta id=\"m2\" opf:name=\"cover\"/><meta id=\"m3\" name=\"Cover\"/><meta id=\"m4\" name=\"cover \"/></metadata>"
      "<meta id=\"m0\" name=\"cover\"><meta id=\"inner\" name=\"cover\"/></meta>"
      "<manifest id=\"man\"/><spine id=\"sp1\"/><spine id=\"sp2\"/>"
      "</package><other><manifest id=\"stray\"/></other><p:package><p:manifest id=\"man2\"/></p:package>";
  auto t = mustRead(doc);
  ASSERT_TRUE(t);
  struct Sel {
    std::string path;
    std::vector<std::string> ids;
  };
  // Names go by their local part, so opf:meta with opf:name counts as m2, while values must match
  // exactly, which leaves out m3 and m4. The first path finds m0 directly under package, then m1,
  // m2 and inner one level down in document order, and deep below x last. Either top-level package
  // can start a path, hence man and man2 but not stray. The empty id stands for the x element,
  // which has none.
  const std::vector<Sel> cases = {
      {"//meta[@name='cover']", {"m0", "m1", "m2", "inner", "deep"}},
      {"//meta[@name=\"Cover\"]", {"m3"}},
      {"/package/manifest", {"man", "man2"}},
      {"/package/spine", {"sp1", "sp2"}},
      {"//package[@name='n']", {"r"}},
      {"/manifest", {}},
      {"//x//meta", {"deep"}},
      {"//metadata/*", {"m1", "", "m2", "m3", "m4"}},
      {"//*[@id='inner']", {"inner"}},
  };
  for (const Sel& s : cases) {
    auto p = Path::compile(s.path);
    ASSERT_TRUE(p.ok()) << s.path << ": " << p.error().message();
    std::vector<std::string> got;
    for (Node* e : dq::xml::selectAll(*t, *p)) got.emplace_back(e->attrValue("id"));
    EXPECT_EQ(got, s.ids) << s.path;
    Node* first = dq::xml::selectFirst(*t, *p);
    if (s.ids.empty()) {
      EXPECT_EQ(first, nullptr) << s.path;
    } else {
      ASSERT_NE(first, nullptr) << s.path;
      EXPECT_EQ(first->attrValue("id"), s.ids.front()) << s.path;
    }
  }

  for (const char* bad : {"", "a/b", "/", "//", "/a[", "/a[name='x']", "/a[@n='x'", "/a[@n=x]", "/a[@n='x"}) {
    EXPECT_FALSE(Path::compile(bad).ok()) << bad;
  }
}

TEST(TreePath, FindById) {
  auto t = mustRead(
      "<r><m><i xml:id=\"c\" n=\"meta\"/></m><man><i id=\"c\" n=\"item\"/><i id=\"c\" n=\"later\"/></man>"
      "<i id=\"it's [1]\" n=\"odd\"/></r>");
  ASSERT_TRUE(t);
  // The three elements with the id c are equally deep, and the first in the document wins although
  // its attribute is xml:id. The id with an apostrophe and brackets must match literally, even
  // though these characters mean something in a path. An id in other case, or an empty one, finds
  // nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c", "meta"}, {"it's [1]", "odd"}, {"C", ""}, {"", ""}};
  for (const auto& [id, want] : cases) {
    Node* e = dq::xml::findById(*t, id);
    EXPECT_EQ(e ? std::string(e->attrValue("n")) : std::string(), want) << id;
  }
  auto root = mustRead("<r id=\"top\"><i id=\"top\"/></r>");
  ASSERT_TRUE(root);
  EXPECT_EQ(dq::xml::findById(*root, "top"), root->root());
}

TEST(TreeEdit, Operations) {
  auto t = mustRead("<r><a x=\"1\" p:y=\"2\"/><b/></r>");
  ASSERT_TRUE(t);
  Node* r = t->root();
  Node* a = r->firstChild();
  t->setAttr(a, "", "x", "one");      // replaced in place
  t->setAttr(a, "", "y", "two");      // other prefix: appended
  t->setAttr(a, "q", "z", "three");   // new: appended
  for (int i = 0; i < 10; ++i) t->setAttr(a, "", "n" + std::to_string(i), "v");  // grows past the first block
  // Two attributes from the input, then y, q:z and n0 to n9, make 2 + 2 + 10 = 14. Setting x adds
  // none, as the same prefix and local name already exist.
  EXPECT_EQ(a->attrs().size(), 14u);
  EXPECT_EQ(a->attrs()[0].value, "one");
  EXPECT_EQ(a->attrs()[1].prefix, "p");
  EXPECT_EQ(a->attrs()[2].value, "two");
  EXPECT_EQ(a->attrs()[13].local, "n9");

  auto fresh = mustRead("<r><a/><b/></r>");
  ASSERT_TRUE(fresh);
  Node* fr = fresh->root();
  // createElement attaches the element as the last child at once, while the nodes made by
  // newElement, newComment and newText belong nowhere until inserted.
  Node* c = fresh->createElement(fr, "", "c");
  fresh->setAttr(c, "", "k", "v");
  // Positions count the children present at that moment. From a, b, c the inserts give first, a,
  // b, c, then first, a, mid, b, c; 99 is past the end, so the text goes last. Removing the second
  // child then takes out a.
  fresh->insertChild(fr, 0, fresh->newElement("", "first"));
  fresh->insertChild(fr, 2, fresh->newComment("mid"));
  fresh->insertChild(fr, 99, fresh->newText("end"));
  fresh->setPrefix(c, "opf");
  fresh->removeChild(fr, fr->firstChild()->nextSibling());  // a
  EXPECT_EQ(render(*fresh), "<r><first/><!--mid--><b/><opf:c k=\"v\"/>end</r>");
  fresh->removeChild(fr, fr->lastChild());
  fresh->removeChild(fr, fr->firstChild());
  EXPECT_EQ(render(*fresh), "<r><!--mid--><b/><opf:c k=\"v\"/></r>");
  // Added to the document node, so it is written after the root element; with empty data no space
  // follows the target.
  fresh->appendChild(fresh->node(), fresh->newProcInst("pi", ""));
  EXPECT_EQ(render(*fresh), "<r><!--mid--><b/><opf:c k=\"v\"/></r><?pi?>");
}

TEST(TreeEditDeath, BrokenPreconditionsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t = mustRead("<r><a/></r><s/>");
  ASSERT_TRUE(t);
  Node* a = t->root()->firstChild();
  Node* s = t->root()->nextSibling();
  // The node a still hangs under r; it would have to be removed from there before it could be
  // added elsewhere.
  EXPECT_DEATH(t->appendChild(s, a), "already attached");
  EXPECT_DEATH(t->removeChild(s, a), "not a child");
  EXPECT_DEATH(Path::mustCompile("nope"), "bad path");
}

TEST(TreeWrite, EscapingAndReplacement) {
  Tree t;
  Node* e = t.createElement(t.node(), "", "e");
  // Control characters, non-characters and bytes that form no UTF-8 become
  // U+FFFD, one per byte; tab, LF and CR pass through.
  std::string bad = std::string("a\x01") + "\t\n\r" + "\xff" + "\xed\xa0\x80" + "\xef\xbf\xbf" + "\xc3" +
                    std::string(1, '\0') + "\xf0\x9f\x98\x80<&>'\"";
  // Seven replacements follow the CR: one for ff, three for the surrogate bytes ed a0 80, one for
  // the three bytes of U+FFFF, which are well-formed but name a non-character, one for the c3 that
  // lacks its second byte and one for the zero byte.
  t.setAttr(e, "", "v", bad);
  t.appendChild(e, t.newText(bad));
  const std::string rep = "\xEF\xBF\xBD";
  std::string want = "a" + rep + "\t\n\r" + rep + rep + rep + rep + rep + rep + rep +
                     "\xf0\x9f\x98\x80&lt;&amp;&gt;&apos;&quot;";
  EXPECT_EQ(render(t), "<e v=\"" + want + "\">" + want + "</e>");
}

// Pieces longer than the writer's buffer, and the escapes around them, come
// out whole and in order.
TEST(TreeWrite, LongPieces) {
  // Ten bytes, the opening of the tag and the escape, come before the first run, so although it is
  // 3 short of 32 KiB the output passes that mark inside it. The other lengths are past the mark
  // by themselves.
  for (std::size_t n : {std::size_t{32 * 1024 - 3}, std::size_t{32 * 1024 + 1000}, std::size_t{100000}}) {
    const std::string run(n, 'x');
    Tree t;
    Node* e = t.createElement(t.node(), "", "e");
    t.setAttr(e, "", "v", "<" + run + ">");
    t.appendChild(e, t.newText("&" + run + "&"));
    t.createElement(e, "", "f");
    EXPECT_EQ(render(t), "<e v=\"&lt;" + run + "&gt;\">&amp;" + run + "&amp;<f/></e>") << n;
  }
}

// A tree said to read back the same must write the same bytes once read back.
TEST(TreeWrite, ReadsBackSame) {
  struct Same {
    const char* name;
    std::string value;  // of an attribute, and of a text
    bool want;
  };
  // The false ones change on the way: a CR is written as it is and read as a line feed, and the
  // other three are written as U+FFFD.
  const std::vector<Same> cases = {
      {"plain, escaped and non-ASCII", "a&<>'\"\t\n\xC3\xA9\xF0\x9F\x98\x80", true},
      {"carriage return", "a\rb", false},
      {"control character", "a\x01", false},
      {"byte that starts no sequence", "a\xff", false},
      {"non-character", "\xEF\xBF\xBF", false},
  };
  for (const Same& c : cases) {
    for (bool inText : {false, true}) {
      Tree t;
      Node* e = t.createElement(t.node(), "", "e");
      if (inText) {
        t.appendChild(e, t.newText(c.value));
      } else {
        t.setAttr(e, "", "v", c.value);
      }
      EXPECT_EQ(t.readsBackSame(), c.want) << c.name << (inText ? " in text" : " in a value");
      if (!c.want) continue;
      auto again = mustRead(render(t));
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(render(*again), render(t)) << c.name;
    }
  }
  Tree empty;
  empty.appendChild(empty.createElement(empty.node(), "", "e"), empty.newText(""));
  // Empty text writes no bytes, so the node would be gone after reading.
  EXPECT_FALSE(empty.readsBackSame());
  Tree adjacent;
  Node* e = adjacent.createElement(adjacent.node(), "", "e");
  adjacent.appendChild(e, adjacent.newText("a"));
  adjacent.appendChild(e, adjacent.newText("b"));
  // Written as ab, which reads back as one text node instead of two.
  EXPECT_FALSE(adjacent.readsBackSame());
}

// Takes each write whole or refuses it whole. A refused write leaves the remaining count as it is,
// so a smaller one after it could still succeed.
class FailingWriter : public dq::io::Writer {
 public:
  explicit FailingWriter(std::size_t okBytes) : left_(okBytes) {}
  dq::Error write(std::string_view data) override {
    if (data.size() > left_) return dq::Error("disk full");
    left_ -= data.size();
    return dq::Error();
  }

 private:
  std::size_t left_;
};

TEST(TreeWrite, SinkErrorReturned) {
  std::string big = "<r>";
  // Each item is 14 bytes, 280007 in all with the root's tags, so a sink that takes 100000 fails
  // in the middle of writing and one that takes 0 at the first bytes.
  for (int i = 0; i < 20000; ++i) big += "<item id=\"x\"/>";
  big += "</r>";
  auto t = mustRead(big);
  ASSERT_TRUE(t);
  for (std::size_t ok : {std::size_t{0}, std::size_t{100000}}) {
    FailingWriter w(ok);
    dq::Error e = t->write(w);
    ASSERT_TRUE(e) << ok;
    EXPECT_EQ(e.message(), "disk full");
  }
}

// Depth comes from the input and must never reach the call stack.
TEST(TreeDeep, MillionNestedElements) {
  constexpr std::size_t kDepth = 1000000;
  std::string in;
  // Seven bytes a level is what the output needs, an opening and a closing tag; the input has no
  // closing tags, as reading closes what is open at the end.
  in.reserve(kDepth * 7);
  for (std::size_t i = 0; i < kDepth; ++i) in += "<a>";
  auto t = mustRead(in);
  ASSERT_TRUE(t);
  std::string want;
  want.reserve(kDepth * 7);
  for (std::size_t i = 1; i < kDepth; ++i) want += "<a>";
  want += "<a/>";
  for (std::size_t i = 1; i < kDepth; ++i) want += "</a>";
  // Compared inside EXPECT_TRUE, so a failure does not print two strings of about 7 MB.
  EXPECT_TRUE(render(*t) == want);
  EXPECT_TRUE(dq::xml::selectFirst(*t, Path::mustCompile("//b")) == nullptr);

  // Re-indentation of a deep tree: the innermost element sits after one line
  // feed and 4 spaces per level above it.
  t->indent(4);
  // Only walked, not rendered: the indents before the elements alone add up to about 4 * n * n / 2
  // bytes, or 2 TB for a million levels.
  Node* n = t->root();
  std::size_t level = 1;
  while (n->firstChild()) {
    // Each element but the innermost holds the inserted text first and its one child element
    // second, so the way down is the second child.
    Node* next = n->firstChild()->nextSibling();
    ASSERT_TRUE(n->firstChild()->isText());
    ASSERT_EQ(n->firstChild()->data().size(), 1 + 4 * level);
    n = next;
    ++level;
  }
  EXPECT_EQ(level, kDepth);
}

}  // namespace
