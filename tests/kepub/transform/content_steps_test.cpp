// The page wrappers, the style fix, the clean-up, the UTF-8 re-declaration and
// smart punctuation, each on a hand-built tree.
#include <gtest/gtest.h>

#include <functional>

#include "kepub/transform/content_steps.h"
#include "markup/parse.h"
#include "tests/kepub/transform/content_page.h"
#include "tests/kepub/transform/content_fixture.h"

namespace kepub {
namespace {

using fixture::inner;
using fixture::Tree;
using markup::Node;

using page::kHacks;

// Each call appends at the end of head, so the order of the calls is the order of the sheets, and
// of two equally specific CSS rules the later one wins. An empty sheet still gets its element.
TEST(KoboStyles, AppendsToHead) {
  Tree t;
  t.add(t.head, {t.el("title", {}, {t.text("T")})});
  transformContentKoboStyles(t.doc);
  transformContentAddStyle(t.doc, "extra1", "p { color: red; }");
  transformContentAddStyle(t.doc, "extra2", "");
  transformContentKoboStyles(t.doc);  // no check for an existing one
  EXPECT_EQ(inner(t.head), "<title>T</title>" + kHacks +
                               "<style type=\"text/css\" class=\"extra1\">p { color: red; }</style>"
                               "<style type=\"text/css\" class=\"extra2\"></style>" +
                               kHacks);
}

// The children of body move into two nested divs unless body already holds a book-columns div with
// a book-inner div as its direct child. White space beside either div does not matter. A
// book-inner alone, or one with a section between the two, does not count as wrapped, and the
// whole content is wrapped once more.
TEST(KoboDivs, Wraps) {
  const std::string open = "<div id=\"book-columns\"><div id=\"book-inner\">";
  const std::string close = "</div></div>";
  struct Row {
    const char* name;
    std::function<void(Tree&)> build;
    std::string want;
  };
  std::vector<Row> rows = {
      {"heading and paragraphs",
       [](Tree& t) {
         t.add(t.body, {t.el("h1", {}, {t.text("H")}), t.text("\n"), t.el("p", {}, {t.text("a")}), t.text("\n"),
                        t.comment("c"), t.el("p", {}, {t.text("b")})});
       },
       open + "<h1>H</h1>\n<p>a</p>\n<!--c--><p>b</p>" + close},
      {"empty body", [](Tree&) {}, open + close},
      {"wrapped already, in any position",
       [](Tree& t) {
         t.add(t.body, {t.text(" "), t.el("div", {{"", "id", "book-columns"}},
                                           {t.text(" "), t.el("div", {{"", "id", "book-inner"}})})});
       },
       " <div id=\"book-columns\"> <div id=\"book-inner\"></div></div>"},
      {"inner alone is wrapped again",
       [](Tree& t) { t.add(t.body, {t.el("div", {{"", "id", "book-inner"}})}); },
       open + "<div id=\"book-inner\"></div>" + close},
      {"inner too deep is wrapped again",
       [](Tree& t) {
         t.add(t.body, {t.el("div", {{"", "id", "book-columns"}},
                             {t.el("section", {}, {t.el("div", {{"", "id", "book-inner"}})})})});
       },
       open + "<div id=\"book-columns\"><section><div id=\"book-inner\"></div></section></div>" + close},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Tree t;
    // The wrap goes inside body, so body keeps its own attributes; the size check below would show
    // one lost or added.
    t.doc.setAttrs(t.body, {{"", "class", "b"}});
    r.build(t);
    transformContentKoboDivs(t.doc);
    EXPECT_EQ(inner(t.body), r.want);
    EXPECT_EQ(t.body->Attr.size(), 1u);
    // The links stay consistent: walking back gives the same children.
    for (Node* c = t.body->LastChild(); c; c = c->PrevSibling()) EXPECT_EQ(c->Parent, t.body);
  }
  Tree t;
  t.add(t.body, {t.el("p"), t.el("p")});
  transformContentKoboDivs(t.doc);
  // Moving children has to renew their links as well as their place: the first and the last
  // paragraph must both name the inner div as parent, and stepping back from the last must reach
  // the first.
  Node* innerDiv = t.body->FirstChild->FirstChild;
  EXPECT_EQ(innerDiv->FirstChild->Parent, innerDiv);
  EXPECT_EQ(innerDiv->LastChild()->Parent, innerDiv);
  EXPECT_EQ(innerDiv->LastChild()->PrevSibling(), innerDiv->FirstChild);
}

// The junk of every kind, in head and body.
void addJunk(Tree& t) {
  // The match on the name is case-sensitive: the two spelled with a capital "Adept." go, in head
  // and body alike, while "adept.resource" stays.
  t.add(t.head, {t.el("meta", {{"", "name", "Adept.expected.resource"}}), t.el("meta", {{"", "name", "adept.resource"}}),
                 t.el("title", {}, {t.text("T\xEF\xBF\xBD")})});
  Node* op = t.doc.newElement("o:p", 0);
  op->AppendChild(t.text("word"));
  // Junk stands beside near misses. U+FFFD is dropped only as its full three bytes, so the lone FF
  // and the cut-off EF BF survive. An o:p or st1: element goes when it holds nothing but white
  // space or comments; "word" or a child element such as b keeps it. The names must fit too: o:pp
  // and st1 without a colon stay. A div emptied by the clean-up is itself kept.
  t.add(t.body, {t.el("meta", {{"", "name", "Adept.resource"}}),
                 t.el("p", {}, {t.text("a\xEF\xBF\xBD\xEF\xBF\xBD b\xC2\xA0\xFF\xEF\xBF")}),
                 t.el("o:p"), t.el("o:p", {}, {t.text("\xC2\xA0")}), t.el("o:p", {}, {t.comment("x")}), op,
                 t.el("o:pp"), t.el("st1:place"), t.el("st1:"), t.el("st1"),
                 t.el("st1:city", {}, {t.el("b")}),
                 t.el("div", {}, {t.el("o:p", {}, {t.text(" ")}), t.text("\xEF\xBF\xBD")})});
}

TEST(Clean, RemovesJunk) {
  Tree t;
  addJunk(t);
  transformContentClean(t.doc);
  EXPECT_EQ(inner(t.head), "<meta name=\"adept.resource\"/><title>T</title>");
  EXPECT_EQ(inner(t.body),
            "<p>a b\xC2\xA0\xFF\xEF\xBF</p><o:p>word</o:p><o:pp></o:pp><st1></st1><st1:city><b></b></st1:city>"
            "<div></div>");
}

// An error is returned as text, so that a tree that cannot be rendered has to fail with the same
// message on both paths being compared.
std::string written(const Node* root, const markup::RenderSettings& settings) {
  dq::io::Buffer out;
  dq::Error err = markup::RenderWithSettings(out, root, settings);
  return err ? "error: " + err.message() : out.bytes();
}

// The clean-up done as the page is written writes what the step leaves:
// a U+FFFD between the two bytes of U+00A0, one that its neighbours make
// only once one is taken out, a line feed or a junk element at the start
// of pre, raw text, and a void element whose only child is junk.
TEST(Clean, AsWrittenSameAsTheStep) {
  // Taking EF BF BD out of EF EF BF BD BF BD leaves EF BF BD once more, and taking it out from
  // between C2 and A0 makes a no-break space. Such bytes tell whether both paths look at the text
  // before or after the removal, which matters for escaping as well.
  const std::string sources[] = {
      "<p>a\xC2\xEF\xBF\xBD\xA0" "b \xC2\xEF\xBF\xBD\xEF\xBF\xBD\xA0 \xC2\xEF\xBF\xBD</p><p>\xC2\xA0&amp;</p>",
      "<p>\xEF\xEF\xBF\xBD\xBF\xBD \xEF\xBF <b>\xEF\xBF\xBD</b>\xEF\xBF\xBD</p>",
      "<pre>\xEF\xBF\xBD\nx</pre><pre>\xEF\xBF\xBD</pre><textarea>\xEF\xBF\xBD\xEF\xBF\xBD\n</textarea>",
      "<pre><o:p></o:p>\nx</pre><listing><o:p> </o:p><o:p>y</o:p>\n</listing>",
      "<head><meta name=Adept.resource><script>a\xEF\xBF\xBD<b</script><style>\xEF\xBF\xBD</style></head>",
      "<svg><link><o:p></o:p></link><link><st1:x> </st1:x><o:p></o:p></link></svg>",
      "<svg><link><o:p></o:p><st1:x>t</st1:x></link></svg>",
  };
  for (const std::string& src : sources) {
    for (bool polyglot : {true, false}) {
      SCOPED_TRACE(src + (polyglot ? " polyglot" : ""));
      auto doc = markup::ParseBytes(src, markup::ParseSettings{true, true, true});
      markup::RenderSettings settings;
      settings.polyglot = polyglot;
      // This rendering has to come before the step, because transformContentClean changes the same
      // tree; afterwards a rendering with the plain settings must give identical bytes.
      const std::string asWritten = written(doc->root(), withContentClean(settings));
      transformContentClean(*doc);
      EXPECT_EQ(asWritten, written(doc->root(), settings));
    }
  }
  // The same comparison on the hand-built junk, whose expected result the test above spells out,
  // with default settings.
  Tree t;
  addJunk(t);
  const std::string asWritten = written(t.doc.root(), withContentClean({}));
  transformContentClean(t.doc);
  EXPECT_EQ(asWritten, written(t.doc.root(), {}));
}

// A charset attribute other than utf-8, compared without regard to case, becomes "UTF-8" and ends
// the work on that element. Otherwise an http-equiv of Content-Type, in any case, leads to the
// first content attribute, which is rewritten only if it parses as a media type with a charset
// parameter that is not utf-8 yet. Whatever needs no change keeps its exact spelling, down to a
// double space.
TEST(CharsetUTF8, Redeclares) {
  struct Row {
    const char* name;
    std::vector<markup::Attribute> attrs;
    std::vector<markup::Attribute> want;
  };
  // A rewritten content value is formatted afresh, not patched: Text/HTML;charset="latin1";A=b
  // gets its type and parameter names in lower case, its parameters in alphabetical order and its
  // quotes removed, giving text/html; a=b; charset=utf-8.
  std::vector<Row> rows = {
      {"charset other", {{"", "charset", "iso-8859-1"}}, {{"", "charset", "UTF-8"}}},
      {"charset utf-8 kept as written", {{"", "charset", "utf-8"}}, {{"", "charset", "utf-8"}}},
      {"content type",
       {{"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=ISO-8859-1"}},
       {{"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=utf-8"}}},
      {"content reformatted",
       {{"", "content", "Text/HTML;charset=\"latin1\";A=b"}, {"", "http-equiv", "CONTENT-TYPE"}},
       {{"", "content", "text/html; a=b; charset=utf-8"}, {"", "http-equiv", "CONTENT-TYPE"}}},
      {"no charset parameter",
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html"}},
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html"}}},
      {"not a media type",
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html; charset"}},
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html; charset"}}},
      {"utf-8 left exactly as written",
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html;  charset=UTF-8"}},
       {{"", "http-equiv", "content-type"}, {"", "content", "text/html;  charset=UTF-8"}}},
      {"charset utf-8 then http-equiv",
       {{"", "charset", "utf-8"}, {"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=koi8-r"}},
       {{"", "charset", "utf-8"}, {"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=utf-8"}}},
      {"other charset stops the element",
       {{"", "charset", "koi8-r"}, {"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=koi8-r"}},
       {{"", "charset", "UTF-8"}, {"", "http-equiv", "Content-Type"}, {"", "content", "text/html; charset=koi8-r"}}},
      {"first content only",
       {{"", "http-equiv", "content-type"}, {"", "content", "x"}, {"", "content", "text/html; charset=koi8-r"}},
       {{"", "http-equiv", "content-type"}, {"", "content", "x"}, {"", "content", "text/html; charset=koi8-r"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Tree t;
    Node* meta = t.el("meta", r.attrs);
    Node* bodyMeta = t.el("meta", r.attrs);
    // The meta sits inside noscript, so looking at the direct children of head would not find it.
    // Its twin in body has the same attributes and shows where the search has to end.
    t.add(t.head, {t.el("noscript", {}, {meta})});
    t.add(t.body, {bodyMeta});
    transformContentCharsetUTF8(t.doc);
    // The loop indexes the attributes by the rows of want, so a differing count has to stop the
    // test first. Values change in place, and attrs and want are equally long in each row, so one
    // index serves both metas.
    ASSERT_EQ(meta->Attr.size(), r.want.size());
    for (std::size_t i = 0; i < r.want.size(); ++i) {
      EXPECT_EQ(meta->Attr[i].Key, r.want[i].Key);
      EXPECT_EQ(meta->Attr[i].Val, r.want[i].Val);
      EXPECT_EQ(bodyMeta->Attr[i].Val, r.attrs[i].Val);  // outside the head: untouched
    }
  }
}

// The XML declaration is held in the tree as a comment whose text starts with "?xml". Only the
// value between the quotes is exchanged, so the kind of quote, the spacing around the equals sign
// and the other pseudo-attributes stay. The name must be exactly encoding, and a value without its
// closing quote is left alone.
TEST(CharsetUTF8, RedeclaresTheXMLDeclaration) {
  struct Row {
    std::string decl, want;  // the text of the document's first comment
  } rows[] = {
      {"?xml version=\"1.0\" encoding=\"iso-8859-1\"?", "?xml version=\"1.0\" encoding=\"UTF-8\"?"},
      {"?xml version='1.0'\n encoding = 'utf-16' standalone='no' ?",
       "?xml version='1.0'\n encoding = 'UTF-8' standalone='no' ?"},
      {"?xml version=\"1.0\" encoding=\"utf-8\"?", "?xml version=\"1.0\" encoding=\"utf-8\"?"},
      {"?xml version=\"1.0\" encoding=\"Utf-8\"?", "?xml version=\"1.0\" encoding=\"Utf-8\"?"},
      {"?xml version=\"1.0\"?", "?xml version=\"1.0\"?"},
      {"?xml version=\"1.0\" encoding=\"latin1?", "?xml version=\"1.0\" encoding=\"latin1?"},  // no closing quote
      {"?xml version=\"1.0\" xencoding=\"latin1\"?", "?xml version=\"1.0\" xencoding=\"latin1\"?"},
      {"?xml-stylesheet encoding=\"latin1\"?", "?xml-stylesheet encoding=\"latin1\"?"},  // not a declaration
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.decl);
    Tree t;
    Node* html = t.doc.root()->FirstChild;
    // Placed before html, this comment becomes the first child of the document; the identical one
    // appended below comes after html and must keep its old encoding.
    t.doc.root()->InsertBefore(t.comment(r.decl), html);
    Node* later = t.comment(r.decl);
    t.doc.root()->AppendChild(later);
    transformContentCharsetUTF8(t.doc);
    EXPECT_EQ(t.doc.root()->FirstChild->Data, r.want);
    EXPECT_EQ(later->Data, r.decl);  // only the one that opened the document
  }
}

// The output is escaped HTML with named entities. Exactly two hyphens make an en dash and three an
// em dash, while one or four stay; likewise only a run of three dots becomes an ellipsis. A quote
// opens after white space, an opening bracket or a dash and closes after a word. With spaces on
// both sides, as in the row with x, y and z, the first opens and the second closes.
TEST(Punctuation, Filter) {
  struct Row {
    std::string in, want;
  } rows[] = {
      {"a -- b --- c - d ---- e", "a &ndash; b &mdash; c - d ---- e"},
      {"\"Hello,\" she said. \"It's 'fine'...\"", "&ldquo;Hello,&rdquo; she said. &ldquo;It&rsquo;s &lsquo;fine&rsquo;&hellip;&rdquo;"},
      {"the '90s, rock 'n' roll", "the &rsquo;90s, rock &lsquo;n&rsquo; roll"},
      {"(\"a\") --\"b\"", "(&ldquo;a&rdquo;) &ndash;&ldquo;b&rdquo;"},
      {"x \" y \" z", "x &ldquo; y &rdquo; z"},
      {"1 < 2 & 3 > 2", "1 &lt; 2 &amp; 3 &gt; 2"},
      {"two.. four....", "two.. four...."},
      {"\xC2\xA0\"\xC3\xA9t\xC3\xA9\"", "\xC2\xA0&ldquo;\xC3\xA9t\xC3\xA9&rdquo;"},
  };
  for (const auto& r : rows) {
    std::string out;
    smartPunctuation(r.in, out);
    EXPECT_EQ(out, r.want) << r.in;
  }
}

TEST(Punctuation, BodyText) {
  Tree t;
  t.add(t.head, {t.el("title", {}, {t.text("a -- b")})});
  // The text holds the characters &amp; themselves, not an ampersand, so a correct page shows
  // &amp;amp; for them and &lt; for the bare sign. Escaping twice would turn the latter into
  // &amp;lt;, which is why the step must put characters, not entities, back into the tree.
  t.add(t.body, {t.el("p", {}, {t.text("Wait -- \"what\"? 1 < 2 &amp;"), t.el("code", {}, {t.text("x--")})}),
                 t.text("  \n"), t.el("pre", {}, {t.text("a -- b")}), t.el("script", {}, {t.text("i--")}),
                 t.el("style", {}, {t.text("a--b")}), t.el("div", {}, {t.el("b", {}, {t.text("'Hi'")})}),
                 t.el("noscript", {}, {t.text("<a title=\"x\">--</a>")})});
  // Only text under body is changed, and not inside code, pre, script, style or noscript. The text
  // of noscript is markup written out raw, so curling the quotes of title="x" would break the
  // attribute.
  transformContentPunctuation(t.doc);
  EXPECT_EQ(inner(t.head), "<title>a -- b</title>");
  EXPECT_EQ(inner(t.body),
            "<p>Wait \xE2\x80\x93 \xE2\x80\x9Cwhat\xE2\x80\x9D? 1 &lt; 2 &amp;amp;<code>x--</code></p>  \n<pre>a -- b</pre>"
            "<script>i--</script><style>a--b</style><div><b>\xE2\x80\x98Hi\xE2\x80\x99</b></div>"
            "<noscript><a title=\"x\">--</a></noscript>");
}

}  // namespace
}  // namespace kepub
