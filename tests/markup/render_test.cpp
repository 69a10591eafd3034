/*
 * Checks the markup writer by rendering small trees and comparing the output byte for byte. Most
 * trees are built by hand through Builder, which makes nodes in its own Document; the last test
 * parses source text instead and then writes it twice. Output goes either into an in-memory
 * Buffer, through the render helper, or into Recorder, which shows how the bytes were cut into
 * writes and can fail on request. Expected strings are spelled out in tables, so a change to
 * escaping, attribute order or buffering has to be matched here.
 */
#include "markup/render.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "markup/atom.h"
#include "markup/node.h"
#include "markup/parse.h"

namespace markup {
namespace {

// Builds trees by hand so that the writer is tested apart from the parser.
struct Builder {
  Document doc;
  // Looks the atom up from the tag, so a known name is treated just as one set by the parser would
  // be, while newElement with a hand-picked atom can part the two. Kids are appended in list order
  // and must not already have a parent.
  Node* el(std::string_view tag, std::vector<Attribute> attrs = {}, std::vector<Node*> kids = {}) {
    Node* n = doc.newElement(tag, lookupAtom(tag));
    doc.setAttrs(n, attrs);
    for (Node* k : kids) n->AppendChild(k);
    return n;
  }
  // Copies the bytes into the document first, because callers pass temporaries such as "a" + kNbsp
  // that die before the tree is rendered.
  Node* text(std::string_view s) { return doc.newText(doc.copy(s)); }
  Node* node(NodeType t, std::string_view data) { return doc.newNode(t, doc.copy(data)); }
  // The name is handed over without doc.copy, unlike in text and node; the callers here pass
  // literals, which live as long as the program. Public and system identifiers travel as
  // attributes of the node.
  Node* doctype(std::string_view name, std::vector<Attribute> attrs = {}) {
    Node* n = doc.newNode(NodeType::Doctype, name);
    doc.setAttrs(n, attrs);
    return n;
  }
};

// With err null, a failed render fails the test at once but still returns what was written. With
// err set, the result is stored there, success included, and the caller must check it. Either way
// the returned bytes may be partial output, which the Errors test relies on.
std::string render(const Node* n, std::initializer_list<RenderOption> opts, dq::Error* err = nullptr) {
  dq::io::Buffer out;
  dq::Error e = RenderWithOptions(out, n, opts);
  if (err) {
    *err = e;
  } else {
    EXPECT_TRUE(e.ok()) << e.message();
  }
  return out.bytes();
}

struct Case {
  const char* name;
  // A function and not a finished tree, so that each case is built in a fresh Builder inside the
  // loop.
  std::function<Node*(Builder&)> tree;
  const char* plain;     // both settings off
  const char* polyglot;  // both settings on; null when the same as plain
};

// U+00A0 in UTF-8. Kept as a std::string so that it can be joined to literals with +.
const std::string kNbsp = "\xC2\xA0";

TEST(Render, NodeKinds) {
  std::vector<Case> cases = {
      {"void without attributes", [](Builder& b) { return b.el("br"); }, "<br/>", nullptr},
      {"void with attribute", [](Builder& b) { return b.el("img", {{"", "src", "a.png"}}); },
       "<img src=\"a.png\"/>", nullptr},
      {"empty elements keep their end tag",
       [](Builder& b) {
         return b.el("div", {}, {b.el("p"), b.el("a", {{"", "id", "x"}}), b.el("title")});
       },
       "<div><p></p><a id=\"x\"></a><title></title></div>", nullptr},
      {"text escapes",
       [](Builder& b) { return b.el("p", {}, {b.text("a<b&c>d'e\"f\rg\n\th")}); },
       "<p>a&lt;b&amp;c&gt;d&#39;e&#34;f&#13;g\n\th</p>", nullptr},
      {"attribute escapes, empty value, namespace",
       [](Builder& b) {
         // The value holds both kinds of quote; each becomes a numeric reference, so double quotes
         // can delimit the value. A carriage return is written as &#13; because an HTML parser
         // would turn a bare one into a line feed; line feed and tab stay plain. The no-break
         // space stays as bytes even under polyglot, hence the null second string.
         return b.el("a", {{"", "title", "it's \"x\" <&>\r\n\t" + kNbsp}, {"", "alt", ""}, {"xlink", "href", "#"}});
       },
       "<a title=\"it&#39;s &#34;x&#34; &lt;&amp;&gt;&#13;\n\t\xC2\xA0\" alt=\"\" xlink:href=\"#\"></a>", nullptr},
      {"no-break space only in text under polyglot",
       [](Builder& b) {
         // Under polyglot the two no-break spaces in text become &#160;, while the one in the
         // comment stays, as references are not escaped into comments. The plain expected string
         // is split before "b" because a hex escape takes in each hex digit that follows: \xA0b
         // would be read as one number.
         return b.el("div", {}, {b.text("a" + kNbsp + "b" + kNbsp), b.node(NodeType::Comment, kNbsp)});
       },
       "<div>a\xC2\xA0"
       "b\xC2\xA0<!--\xC2\xA0--></div>",
       "<div>a&#160;b&#160;<!--\xC2\xA0--></div>"},
      {"raw text is written as it stands",
       [](Builder& b) {
         // Escaping here would change the script, since HTML does not decode references inside it.
         // Even the no-break space stays as bytes under polyglot; the one difference between the
         // two outputs is the type attribute added after src.
         return b.el("script", {{"", "src", "s.js"}}, {b.text("if (a < b && c) { x = '</p>' + \xC2\xA0; }")});
       },
       "<script src=\"s.js\">if (a < b && c) { x = '</p>' + \xC2\xA0; }</script>",
       "<script src=\"s.js\" type=\"text/javascript\">if (a < b && c) { x = '</p>' + \xC2\xA0; }</script>"},
      {"raw-text element with an element child",
       [](Builder& b) { return b.el("noscript", {}, {b.el("p", {}, {b.text("<")}), b.text("<")}); },
       "<noscript><p>&lt;</p><</noscript>", nullptr},
      {"text after a raw-text element is escaped again",
       [](Builder& b) {
         // The direct parent decides whether text is raw. The "<" in xmp stays, but the next one
         // belongs to p and becomes &lt;, as does the one in b. The case before shows the other
         // direction: noscript leaves its own "<" alone while its child p escapes.
         return b.el("p", {}, {b.el("xmp", {}, {b.text("<")}), b.text("<"), b.el("b", {}, {b.text("<")}), b.text("<")});
       },
       "<p><xmp><</xmp>&lt;<b>&lt;</b>&lt;</p>", nullptr},
      {"leading line feed doubled",
       [](Builder& b) {
         // An HTML parser drops one line feed right after these start tags, so the writer adds one
         // when the first child is text that starts with a line feed. "\nx" in pre comes out as
         // two line feeds and x. Nothing is added for "x\n", for a line feed inside a nested b, or
         // for a div.
         return b.el("div", {}, {b.el("pre", {}, {b.text("\nx")}), b.el("textarea", {}, {b.text("\n")}),
                                 b.el("listing", {}, {b.text("\n\n")}), b.el("pre", {}, {b.text("x\n")}),
                                 b.el("pre", {}, {b.el("b", {}, {b.text("\n")})}), b.el("div", {}, {b.text("\n")})});
       },
       "<div><pre>\n\nx</pre><textarea>\n\n</textarea><listing>\n\n\n</listing><pre>x\n</pre>"
       "<pre><b>\n</b></pre><div>\n</div></div>",
       nullptr},
      {"xml declaration comment",
       [](Builder& b) {
         // Uses the document node itself, which writes nothing of its own around its children.
         Node* d = b.doc.root();
         // The one comment here that turns into a declaration: it starts with "?xml" and a space
         // and ends with "?". Each of the next four misses a part of that, by a hyphen or tab in
         // place of the space or by lacking the final "?", and stays a comment. The last shows
         // that comment data is not escaped.
         d->AppendChild(b.node(NodeType::Comment, "?xml version=\"1.0\" encoding=\"iso-8859-1\"?"));
         d->AppendChild(b.node(NodeType::Comment, "?xml-stylesheet href=\"a.css\"?"));
         d->AppendChild(b.node(NodeType::Comment, "?xml version=\"1.0\""));
         d->AppendChild(b.node(NodeType::Comment, "?xml\tversion=\"1.0\"?"));
         d->AppendChild(b.node(NodeType::Comment, "?xml "));
         d->AppendChild(b.node(NodeType::Comment, " -- & "));
         return d;
       },
       "<!--?xml version=\"1.0\" encoding=\"iso-8859-1\"?--><!--?xml-stylesheet href=\"a.css\"?-->"
       "<!--?xml version=\"1.0\"--><!--?xml\tversion=\"1.0\"?--><!--?xml --><!-- -- & -->",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><!--?xml-stylesheet href=\"a.css\"?-->"
       "<!--?xml version=\"1.0\"--><!--?xml\tversion=\"1.0\"?--><!--?xml --><!-- -- & -->"},
      {"doctypes",
       [](Builder& b) {
         Node* d = b.el("div");
         d->AppendChild(b.doctype("html"));
         d->AppendChild(b.doctype("html", {{"", "public", "-//W3C//DTD XHTML 1.1//EN"},
                                           {"", "system", "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd"}}));
         d->AppendChild(b.doctype("html", {{"", "system", "about:legacy-compat"}}));
         // An empty public identifier counts as absent, so the output falls back to the SYSTEM
         // form.
         d->AppendChild(b.doctype("html", {{"", "public", ""}, {"", "system", "s"}}));
         // The later of two public entries wins, so a"b gives way to p, and the unknown key is
         // passed over.
         d->AppendChild(b.doctype("html", {{"", "public", "a\"b"}, {"", "other", "x"}, {"", "public", "p"}}));
         // An identifier holding a double quote is put in single quotes; one holding just an
         // apostrophe keeps double quotes.
         d->AppendChild(b.doctype("x", {{"", "public", "a\"b"}, {"", "system", "it's"}}));
         return d;
       },
       "<div><!DOCTYPE html>"
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">"
       "<!DOCTYPE html SYSTEM \"about:legacy-compat\">"
       "<!DOCTYPE html SYSTEM \"s\">"
       "<!DOCTYPE html PUBLIC \"p\">"
       "<!DOCTYPE x PUBLIC 'a\"b' \"it's\"></div>",
       nullptr},
      {"raw node",
       [](Builder& b) { return b.el("p", {}, {b.node(NodeType::Raw, "<&>")}); }, "<p><&></p>", nullptr},
      {"plaintext ends the output",
       [](Builder& b) {
         // HTML has no end tag for plaintext: a parser reads whatever follows as its text. So
         // writing stops once its children are out. The nested b still gets its end tag, but
         // plaintext, p, body and html do not, and the paragraph with "after" is dropped without
         // an error.
         Node* body = b.el("body", {}, {b.el("p", {}, {b.el("plaintext", {}, {b.text("<a>"), b.el("b")})}),
                                        b.el("p", {}, {b.text("after")})});
         // The xmlns is given here so that polyglot has nothing to add and one expected string
         // serves both settings.
         return b.el("html", {{"", "xmlns", "http://www.w3.org/1999/xhtml"}}, {body});
       },
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p><plaintext><a><b></b>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    Node* n = c.tree(b);
    EXPECT_EQ(render(n, {}), c.plain);
    // Renders the same nodes a second time, so the first pass must not have altered them. A null
    // polyglot string is a check too: it demands that the settings make no difference.
    EXPECT_EQ(render(n, {RenderOptionXMLDecl(true), RenderOptionPolyglot(true)}), c.polyglot ? c.polyglot : c.plain);
  }
}

// Each name the writer treats apart, and names that share a length and a
// first letter with one of them or miss one by a byte: all by exact name.
TEST(Render, NamesTreatedApart) {
  struct Row {
    const char* name;
    char kind;  // v void, r raw text, l leading line feed doubled, p plaintext, - none
  };
  // Near misses such as brr, scrip and PRE guard a lookup that might compare just length, first
  // letter or lower-cased names; they must be written as ordinary elements.
  const Row rows[] = {
      {"area", 'v'},     {"base", 'v'},     {"br", 'v'},        {"col", 'v'},       {"embed", 'v'},
      {"hr", 'v'},       {"img", 'v'},      {"input", 'v'},     {"keygen", 'v'},    {"link", 'v'},
      {"meta", 'v'},     {"param", 'v'},    {"source", 'v'},    {"track", 'v'},     {"wbr", 'v'},
      {"iframe", 'r'},   {"noembed", 'r'},  {"noframes", 'r'},  {"noscript", 'r'},  {"script", 'r'},
      {"style", 'r'},    {"xmp", 'r'},      {"plaintext", 'p'}, {"pre", 'l'},       {"listing", 'l'},
      {"textarea", 'l'}, {"b", '-'},        {"brr", '-'},       {"Br", '-'},        {"bR", '-'},
      {"body", '-'},     {"h1", '-'},       {"small", '-'},     {"strong", '-'},    {"scripts", '-'},
      {"scrip", '-'},    {"noframez", '-'}, {"plaintexz", '-'}, {"plaintexts", '-'}, {"PRE", '-'},
      {"textare", '-'},  {"imgs", '-'},     {"x", '-'},         {"\xC3\xA9", '-'},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Builder b;
    const std::string name = r.name;
    // One text tells the kinds apart: the line feed shows doubling and the "<" shows escaping.
    // Void elements get no child, since that is an error.
    Node* n = r.kind == 'v' ? b.el(name) : b.el(name, {}, {b.text("\n<")});
    std::string want;
    switch (r.kind) {
      case 'v': want = "<" + name + "/>"; break;
      case 'r': want = "<" + name + ">\n<</" + name + ">"; break;
      case 'l': want = "<" + name + ">\n\n&lt;</" + name + ">"; break;
      case 'p': want = "<" + name + ">\n<"; break;
      default: want = "<" + name + ">\n&lt;</" + name + ">";
    }
    // Rendered with no options because polyglot would add attributes to script and style.
    EXPECT_EQ(render(n, {}), want);
  }
}

// A list held as the tag holds it is written as the same list packed would
// be, among packed ones and with the defaults polyglot adds after it.
TEST(Render, PatternListsAsPacked) {
  // The entry with {} for a value is the slot that val fills: with "kobo.1.1" the span reads
  // class="koboSpan" id="kobo.1.1".
  const AttrPattern span{{"", "class", "koboSpan"}, {"", "id", {}}};
  const AttrPattern script{{"", "src", {}}};
  // Covers a plain value, an empty one, which must still be written as id="", and two that need
  // escaping.
  for (const char* val : {"kobo.1.1", "", "a&b", "x\"y"}) {
    SCOPED_TRACE(val);
    Builder b;
    Node* held = b.doc.newElement("span", atom::Span);
    b.doc.setAttrs(held, span, val);
    held->AppendChild(b.text("s"));
    Node* code = b.doc.newElement("script", atom::Script);
    b.doc.setAttrs(code, script, val);
    // Built with a text child of its own, as the one under held already has a parent. It stays
    // outside the tree until held has been rendered and removed.
    Node* packed = b.el("span", {{"", "class", "koboSpan"}, {"", "id", val}}, {b.text("s")});
    Node* p = b.el("p", {{"", "lang", "en"}}, {held, code});
    const std::string heldOut = render(p, {RenderOptionPolyglot(true)});
    p->RemoveChild(held);
    // Inserted before code so that it takes the place held had; appending would change the order
    // and the comparison would fail.
    p->InsertBefore(packed, code);
    EXPECT_EQ(heldOut, render(p, {RenderOptionPolyglot(true)}));
    // The two outputs would also be equal if neither had the default, so its presence is checked
    // separately.
    EXPECT_NE(heldOut.find("type=\"text/javascript\""), std::string::npos);
  }
}

// Polyglot adds missing attributes after the element's own, in the output but not in the tree.
TEST(Render, PolyglotDefaults) {
  struct Row {
    const char* name;
    std::function<Node*(Builder&)> tree;
    const char* want;
  };
  const char* svgNs = "http://www.w3.org/2000/svg";
  // An attribute already present holds its default back, and names are compared by Unicode case
  // folding: U+017F folds to s and U+212A, the Kelvin sign, to k. In the Kelvin row the key xmlns
  // holds back xmlns and the folded xlink namespace holds back xmlns:xlink, so nothing is added.
  // An attribute in the xmlns namespace holds back both.
  std::vector<Row> rows = {
      {"html gets xmlns last", [](Builder& b) { return b.el("html", {{"", "lang", "en"}}); },
       "<html lang=\"en\" xmlns=\"http://www.w3.org/1999/xhtml\"></html>"},
      {"html keeps its own in any case", [](Builder& b) { return b.el("html", {{"", "XMLNS", "u"}}); },
       "<html XMLNS=\"u\"></html>"},
      {"long s folds onto s", [](Builder& b) { return b.el("html", {{"", "xmln\xC5\xBF", "u"}}); },
       "<html xmln\xC5\xBF=\"u\"></html>"},
      {"script gets type", [](Builder& b) { return b.el("script", {{"", "src", "a.js"}}); },
       "<script src=\"a.js\" type=\"text/javascript\"></script>"},
      {"style with type keeps it",
       [](Builder& b) { return b.el("style", {{"", "type", "text/css"}, {"", "class", "k"}}); },
       "<style type=\"text/css\" class=\"k\"></style>"},
      {"svg style gets type",
       [](Builder& b) {
         // Sets the namespace by hand, as the parser does for foreign content, to show that the
         // type default does not depend on it.
         Node* s = b.el("style");
         s->Namespace = std::string_view("svg");
         return s;
       },
       "<style type=\"text/css\"></style>"},
      {"math gets xmlns", [](Builder& b) { return b.el("math"); },
       "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"></math>"},
      {"svg gets both", [](Builder& b) { return b.el("svg"); },
       "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"></svg>"},
      {"svg with xmlns:xlink gets neither",
       [](Builder& b) { return b.el("svg", {{"xmlns", "xlink", "L"}}); }, "<svg xmlns:xlink=\"L\"></svg>"},
      {"svg with xlink:href gets xmlns only",
       [](Builder& b) { return b.el("svg", {{"xlink", "href", "#a"}}); },
       "<svg xlink:href=\"#a\" xmlns=\"http://www.w3.org/2000/svg\"></svg>"},
      {"svg with Kelvin-sign xlink namespace counts",
       [svgNs](Builder& b) { return b.el("svg", {{"", "xmlns", svgNs}, {"XLIN\xE2\x84\xAA", "href", "#"}}); },
       "<svg xmlns=\"http://www.w3.org/2000/svg\" XLIN\xE2\x84\xAA:href=\"#\"></svg>"},
      {"by atom, not by name",
       [](Builder& b) {
         // Atom 0 with a name that differs from svg just in case: no default is added, because the
         // choice is made by atom.
         Node* n = b.doc.newElement("SVG", 0);
         return n;
       },
       "<SVG></SVG>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Builder b;
    Node* n = r.tree(b);
    // Taken before rendering, since a later look at n->Attr alone could not reveal an added, moved
    // or changed attribute.
    std::vector<Attribute> before(n->Attr.begin(), n->Attr.end());
    EXPECT_EQ(render(n, {RenderOptionPolyglot(true)}), r.want);
    // The tree reads the same afterwards.
    ASSERT_EQ(n->Attr.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(n->Attr[i].Namespace, before[i].Namespace);
      EXPECT_EQ(n->Attr[i].Key, before[i].Key);
      EXPECT_EQ(n->Attr[i].Val, before[i].Val);
    }
  }
}

// Options are applied left to right, so the last one for a setting wins. The no-break space shows
// which did: bytes when polyglot is off, &#160; when it is on.
TEST(Render, OptionsApplyInOrder) {
  Builder b;
  Node* p = b.el("p", {}, {b.text(kNbsp)});
  EXPECT_EQ(render(p, {RenderOptionPolyglot(true), RenderOptionPolyglot(false)}), "<p>\xC2\xA0</p>");
  EXPECT_EQ(render(p, {RenderOptionPolyglot(false), RenderOptionPolyglot(true)}), "<p>&#160;</p>");
}

TEST(Render, Errors) {
  struct Row {
    const char* name;
    std::function<Node*(Builder&)> tree;
    const char* message;
    // A Buffer keeps the bytes produced up to the error. For the void element that is "<p><br":
    // the child is noticed after the name is written but before "/>".
    const char* written;  // what reached a Buffer before the failure
  };
  std::vector<Row> rows = {
      {"void with child", [](Builder& b) { return b.el("p", {}, {b.el("br", {}, {b.text("x")})}); },
       "html: void element <br> has child nodes", "<p><br"},
      {"error node", [](Builder& b) { return b.el("p", {}, {b.text("a"), b.node(NodeType::Error, "")}); },
       "html: cannot render an ErrorNode node", "<p>a"},
      {"unknown kind", [](Builder& b) { return b.el("p", {}, {b.node(static_cast<NodeType>(9), "")}); },
       "html: unknown node type", "<p>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Builder b;
    dq::Error err;
    std::string got = render(r.tree(b), {}, &err);
    EXPECT_EQ(err.message(), r.message);
    EXPECT_EQ(got, r.written);
  }
}

// A writer that records every write and can fail at a chosen one.
class Recorder : public dq::io::Writer {
 public:
  // failAt counts writes from zero; the default of -1 never matches, so no write fails.
  explicit Recorder(int failAt = -1) : failAt_(failAt) {}
  dq::Error write(std::string_view data) override {
    // The call is counted even when it fails, but its bytes and size are not recorded. With failAt
    // 1 the first write is stored, the second is refused, and calls ends at 2.
    if (calls++ == failAt_) return failure;
    sizes.push_back(data.size());
    bytes.append(data);
    return {};
  }
  // Kept as a member so that a test can compare the returned error with this very one.
  dq::Error failure{"disk full"};
  int calls = 0;
  // One entry for each write that succeeded, in order, showing where the writer cut its output.
  std::vector<std::size_t> sizes;
  std::string bytes;

 private:
  int failAt_;
};

// Each paragraph comes out as 33 bytes, with & written as &amp;, so 500 of them plus the body tags
// make 16513 bytes: four pieces of 4096 and a rest of 129.
Node* longDocument(Builder& b, int paragraphs) {
  Node* body = b.el("body");
  for (int i = 0; i < paragraphs; ++i) body->AppendChild(b.el("p", {}, {b.text("Some text & more text.")}));
  return body;
}

TEST(Render, BufferedWriter) {
  Builder b;
  Node* body = longDocument(b, 500);
  std::string direct = render(body, {});

  Recorder rec;
  ASSERT_TRUE(RenderWithOptions(rec, body, {}).ok());
  EXPECT_EQ(rec.bytes, direct);
  // Without at least two writes the loop below would check nothing.
  ASSERT_GT(rec.sizes.size(), 1u);
  // The last write is left out, as it carries whatever remains. Writing i + 1 < size() instead of
  // subtracting keeps the unsigned bound from wrapping when there are no writes.
  for (std::size_t i = 0; i + 1 < rec.sizes.size(); ++i) EXPECT_EQ(rec.sizes[i], 4096u);

  // The destination's error comes back unchanged, and writing stops there.
  Recorder failing(1);
  dq::Error err = RenderWithOptions(failing, body, {});
  EXPECT_TRUE(err.is(failing.failure));
  // One accepted write and the refused one: a further call would mean the writer retried or
  // flushed after the error.
  EXPECT_EQ(failing.calls, 2);
  EXPECT_EQ(failing.bytes, direct.substr(0, 4096));
}

// Names, values and texts longer than any room the writer keeps at hand,
// with bytes to escape throughout, come out whole through either writer.
TEST(Render, LongParts) {
  auto repeat = [](std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  const std::string name = repeat("n", 1500), key = repeat("k", 1200);
  Builder b;
  // The first value grows from 2000 bytes to 6000, as each quote becomes five bytes, and the
  // second needs no escaping but is longer than 4096 by itself. So both the escaped and the plain
  // path have to cross the limit.
  Node* n = b.el(name, {{"", key, repeat("x\"", 1000)}, {"xlink", "href", repeat("y", 5000)}},
                 {b.text(repeat("ab&", 3000)), b.text(repeat("c", 9000))});
  const std::string want = "<" + name + " " + key + "=\"" + repeat("x&#34;", 1000) + "\" xlink:href=\"" +
                           repeat("y", 5000) + "\">" + repeat("ab&amp;", 3000) + repeat("c", 9000) + "</" + name + ">";
  EXPECT_EQ(render(n, {}), want);
  Recorder rec;
  ASSERT_TRUE(RenderWithOptions(rec, n, {}).ok());
  EXPECT_EQ(rec.bytes, want);
  // Whole pieces, or a part of a piece or more sent on its own, but the last.
  for (std::size_t i = 0; i + 1 < rec.sizes.size(); ++i) EXPECT_GE(rec.sizes[i], 4096u) << i;
}

// The output before the error node, "<div><p>short</p>", is 17 bytes, too few to fill a piece, so
// it is still held back when the error comes. The writer must then drop it: the destination sees
// no call at all, whereas a Buffer would keep the partial text.
TEST(Render, FailedWritingIsNotFlushed) {
  Builder b;
  Node* p = b.el("div", {}, {b.el("p", {}, {b.text("short")}), b.node(NodeType::Error, "")});
  Recorder rec;
  dq::Error err = RenderWithOptions(rec, p, {});
  EXPECT_EQ(err.message(), kRenderErrorNode);
  EXPECT_EQ(rec.calls, 0);
}

TEST(Render, DeepTreeNeedsNoDeepStack) {
  Builder b;
  Node* top = b.el("div");
  Node* cur = top;
  // Deep enough that a writer calling itself once per level would be likely to run out of stack.
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) {
    Node* c = b.el("b");
    cur->AppendChild(c);
    cur = c;
  }
  // Text at the very bottom marks the turn from start tags to end tags, so both runs are checked
  // in full.
  cur->AppendChild(b.text("x"));
  std::string got = render(top, {});
  std::string want = "<div>";
  for (int i = 0; i < depth; ++i) want += "<b>";
  want += "x";
  for (int i = 0; i < depth; ++i) want += "</b>";
  want += "</div>";
  EXPECT_EQ(got, want);
}

// Sources as the parser reads them, written as content documents are.
TEST(Render, ParsedSources) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // The start tag as polyglot writes it, shared by the expected strings whether or not the source
  // has an html tag.
  const std::string html = "<html xmlns=\"http://www.w3.org/1999/xhtml\">";
  // White space after the body's end tag is parsed into body, which is why the first row ends with
  // four line feeds: one each after p, body, the first comment and html. Comment a lands in html
  // and b in the document. In the pre row the parser drops a line feed and the writer restores it;
  // textarea's text is then just "t", so none comes back. The svg image written with "/>" gets an
  // explicit end tag.
  std::vector<Row> rows = {
      {"declaration, doctype and html on one line; white space and comments after the end tags",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<!DOCTYPE html>\n<html>\n<head><title>x</title></head>\n"
       "<body>\n<p>a</p>\n</body>\n<!--a-->\n</html>\n<!--b-->",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><!DOCTYPE html>" + html +
           "<head><title>x</title></head>\n<body>\n<p>a</p>\n\n\n\n</body><!--a--></html><!--b-->"},
      {"ends with the end tags and no line break", "<body><p>a</p></body>\n</html>\n",
       html + "<head></head><body><p>a</p>\n\n</body></html>"},
      {"processing instructions that are not a declaration stay comments",
       "<?xml-stylesheet href=\"a.css\"?><?xml\tversion=\"1.0\"?><p>x</p>",
       "<!--?xml-stylesheet href=\"a.css\"?--><!--?xml\tversion=\"1.0\"?-->" + html +
           "<head></head><body><p>x</p></body></html>"},
      {"character references come out escaped or plain",
       "<p title=\"a&#9;b&#13;\">&#13;&lt;&#39;&nbsp;</p><!-- &amp; -->",
       html + "<head></head><body><p title=\"a\tb&#13;\">&#13;&lt;&#39;&#160;</p><!-- & --></body></html>"},
      {"leading line feeds of pre and textarea", "<pre>\n\nx</pre><textarea>\nt</textarea><pre>y</pre>",
       html + "<head></head><body><pre>\n\nx</pre><textarea>t</textarea><pre>y</pre></body></html>"},
      {"foreign elements", "<svg><image xlink:href=\"a.png\"/></svg><math><mi>x</mi></math>",
       html + "<head></head><body><svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
              "<image xlink:href=\"a.png\"></image></svg><math xmlns=\"http://www.w3.org/1998/Math/MathML\"><mi>x</mi>"
              "</math></body></html>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto doc = ParseBytes(r.in, ParseSettings{true, true, true});
    std::string once = render(doc->root(), {RenderOptionXMLDecl(true), RenderOptionPolyglot(true)});
    EXPECT_EQ(once, r.want);
    // Written again after a second parse, the bytes are the same.
    auto again = ParseBytes(once, ParseSettings{true, true, true});
    // Added attributes must not pile up: the second parse sees xmlns as the source's own, so it is
    // not added again. Likewise the written XML declaration is read back as a comment and turned
    // into a declaration once more.
    EXPECT_EQ(render(again->root(), {RenderOptionXMLDecl(true), RenderOptionPolyglot(true)}), once);
  }
}

}  // namespace
}  // namespace markup
