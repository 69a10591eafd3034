// The parser's own settings and readings, its reader entry point, and
// documents deep enough that anything recursive would overflow.
#include "markup/parse.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cctype>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "markup/tree_builder_dump.h"

namespace markup {
namespace {

// The flags stand for scripting, dropping a leading byte-order mark, and lenient self-closing
// tags, in that order. The LaterOptionsWin test pairs them with their options.
constexpr ParseSettings kContent{true, true, true};    // how content documents are read
constexpr ParseSettings kStandard{true, false, false};  // the standard's parser

std::string dump(std::string_view html, const ParseSettings& s) {
  // The temporary document lives until the end of the full expression, so its root is still valid
  // while the dump is made.
  return DumpTree(ParseBytes(html, s)->root());
}

// One input, the settings to read it with, and the dump expected. In a dump, two spaces of indent
// stand for one level, and attributes are listed one level below their element, ahead of its
// children. Foreign elements carry their namespace before the name.
struct Case {
  const char* name;
  const char* html;
  ParseSettings settings;
  const char* tree;
};

// Several inputs appear twice, under the content settings and under the standard's, to show what a
// setting changes. The slash in "<title/>" is one: the lenient reading closes the title at once,
// while the standard one ignores the slash and, as no end tag for title follows, takes the rest of
// the input as its text.
const Case kCases[] = {
    // Byte-order mark.
    {"bom dropped", "\xEF\xBB\xBF<!DOCTYPE html><title>t</title>", kContent,
     "| <!DOCTYPE html>\n| <html>\n|   <head>\n|     <title>\n|       \"t\"\n|   <body>\n"},
    {"bom is text under the standard", "\xEF\xBB\xBF<!DOCTYPE html><title>t</title>", kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     \"\xEF\xBB\xBF\"\n|     <title>\n|       \"t\"\n"},
    {"bom after a space stays text", " \xEF\xBB\xBF<!DOCTYPE html><head><title>t</title></head>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     \"\xEF\xBB\xBF\"\n|     <title>\n|       \"t\"\n"},
    {"only the first bom goes", "\xEF\xBB\xBF\xEF\xBB\xBFx", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     \"\xEF\xBB\xBFx\"\n"},
    {"bom, declaration and doctype",
     "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html><body></body></html>",
     kContent,
     "| <!-- ?xml version=\"1.0\" encoding=\"utf-8\"? -->\n| <!DOCTYPE html>\n| <html>\n|   <head>\n"
     "|   <body>\n"},
    {"only spaces", " \n\t ", kContent, "| <html>\n|   <head>\n|   <body>\n"},

    // Self-closing title and script are empty and leave what follows as markup.
    {"self-closing title", "<head><title/></head><body><p>x</p></body>", kContent,
     "| <html>\n|   <head>\n|     <title>\n|   <body>\n|     <p>\n|       \"x\"\n"},
    {"self-closing title, standard", "<head><title/></head><body><p>x</p>", kStandard,
     "| <html>\n|   <head>\n|     <title>\n|       \"</head><body><p>x</p>\"\n|   <body>\n"},
    {"self-closing script", "<head><script src=\"a.js\"/><link rel=x></head>", kContent,
     "| <html>\n|   <head>\n|     <script>\n|       src=\"a.js\"\n|     <link>\n|       rel=\"x\"\n"
     "|   <body>\n"},
    {"self-closing title in the body", "<body><title/><i>x</i>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <title>\n|     <i>\n|       \"x\"\n"},
    {"self-closing script in a table", "<table><script/><tr><td>x</td></tr></table>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <table>\n|       <script>\n|       <tbody>\n|         <tr>\n"
     "|           <td>\n|             \"x\"\n"},
    {"self-closing script after the head", "<head></head><script/>x", kContent,
     "| <html>\n|   <head>\n|     <script>\n|   <body>\n|     \"x\"\n"},

    // p, div and a.
    {"self-closing p", "<p/>text", kContent, "| <html>\n|   <head>\n|   <body>\n|     <p>\n|     \"text\"\n"},
    {"self-closing p, standard", "<p/>text", kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       \"text\"\n"},
    {"self-closing p closes an open p", "<p>a<p/>b", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       \"a\"\n|     <p>\n|     \"b\"\n"},
    {"self-closing div", "<div/>x", kContent, "| <html>\n|   <head>\n|   <body>\n|     <div>\n|     \"x\"\n"},
    {"self-closing a", "<a id=\"n1\"/>text", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <a>\n|       id=\"n1\"\n|     \"text\"\n"},
    {"self-closing a is not reopened", "<a id=\"n1\"/>x<p>y", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <a>\n|       id=\"n1\"\n|     \"x\"\n|     <p>\n|       \"y\"\n"},
    {"self-closing a closes an open a", "<a href=\"1\">x<a id=\"2\"/>y", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <a>\n|       href=\"1\"\n|       \"x\"\n|     <a>\n"
     "|       id=\"2\"\n|     \"y\"\n"},
    {"self-closing a, standard", "<a id=\"n1\"/>text", kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     <a>\n|       id=\"n1\"\n|       \"text\"\n"},

    // span does not reconstruct the formatting elements; an ordinary span does.
    {"self-closing span", "<body><p><b>x</p><span/>y", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       <b>\n|         \"x\"\n|     <span>\n|     <b>\n"
     "|       \"y\"\n"},
    {"ordinary span", "<body><p><b>x</p><span>y", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       <b>\n|         \"x\"\n|     <b>\n|       <span>\n"
     "|         \"y\"\n"},

    // Every other self-closing HTML tag keeps the standard's meaning.
    {"self-closing section", "<section/><p>x", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <section>\n|       <p>\n|         \"x\"\n"},
    {"self-closing i, h1, li", "<i/>a<h1/>b<li/>c", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <i>\n|       \"a\"\n|       <h1>\n|         \"b\"\n"
     "|         <li>\n|           \"c\"\n"},
    {"self-closing textarea is RCDATA", "<textarea/><p>x</p></textarea>y", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <textarea>\n|       \"<p>x</p>\"\n|     \"y\"\n"},
    {"self-closing style is raw text", "<style/>a<b></style>", kContent,
     "| <html>\n|   <head>\n|     <style>\n|       \"a<b>\"\n|   <body>\n"},
    {"self-closing svg content closes", "<svg><g/><circle/></svg>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <svg svg>\n|       <svg g>\n|       <svg circle>\n"},

    // Readings of the tokenizer that reach the tree.
    {"duplicate attributes stay", "<p class=\"a\" class=\"b\">x", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       class=\"a\"\n|       class=\"b\"\n|       \"x\"\n"},
    {"references in comments", "<!-- &lt;&amp; --><p>", kContent,
     "| <!--  <&  -->\n| <html>\n|   <head>\n|   <body>\n|     <p>\n"},
    {"empty end tag is a comment", "<p>a</>b", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       \"a\"\n|       <!--  -->\n|       \"b\"\n"},
    {"CDATA only in foreign content", "<svg><![CDATA[a<b]]></svg><![CDATA[x]]>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <svg svg>\n|       \"a<b\"\n|     <!-- [CDATA[x]] -->\n"},
    {"template contents are children", "<template><tr><td>a</td></tr></template>", kContent,
     "| <html>\n|   <head>\n|     <template>\n|       content\n|         <tr>\n|           <td>\n"
     "|             \"a\"\n|   <body>\n"},
    {"frameset documents have no body", "<frameset><frame src=\"a\"/></frameset>", kContent,
     "| <html>\n|   <head>\n|   <frameset>\n|     <frame>\n|       src=\"a\"\n"},
    {"doctype in capitals",
     "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">",
     kContent,
     "| <!DOCTYPE html \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
     "| <html>\n|   <head>\n|   <body>\n"},
    {"empty public identifier", "<!DOCTYPE html PUBLIC \"\" \"\">", kStandard,
     "| <!DOCTYPE html \"\" \"\">\n| <html>\n|   <head>\n|   <body>\n"},
    {"empty system identifier", "<!DOCTYPE html SYSTEM ''>", kStandard,
     "| <!DOCTYPE html \"\" \"\">\n| <html>\n|   <head>\n|   <body>\n"},
    {"a second body tag adds only new attributes", "<body id=\"a\"><body id=\"b\" class=\"c\" class=\"d\">", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     class=\"c\"\n|     id=\"a\"\n"},

    // Scripting.
    {"noscript is raw text with scripting", "<body><noscript><p>x</p></noscript>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <noscript>\n|       \"<p>x</p>\"\n"},
    {"noscript is markup without scripting", "<body><noscript><p>x</p></noscript>", {false, true, true},
     "| <html>\n|   <head>\n|   <body>\n|     <noscript>\n|       <p>\n|         \"x\"\n"},
    {"noscript in the head without scripting", "<head><noscript><link rel=a><p>x", {false, true, true},
     "| <html>\n|   <head>\n|     <noscript>\n|       <link>\n|         rel=\"a\"\n|   <body>\n|     <p>\n"
     "|       \"x\"\n"},

    // End tags in SVG after the stack of open elements changed in the middle:
    // the adoption agency took foreign elements off it, a form element left it.
    {"svg end tags after misnested formatting", "<b><svg><g><foreignObject></b><svg><x><g></g></x></g>y",
     kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     <b>\n|       <svg svg>\n|         <svg g>\n"
     "|           <svg foreignObject>\n|             <svg svg>\n|               <svg x>\n|                 <svg g>\n"
     "|         \"y\"\n"},
    {"svg end tag under html that a form end tag changed", "<svg><x><foreignObject><form><div><svg><g></form><g></x>q",
     kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     <svg svg>\n|       <svg x>\n|         <svg foreignObject>\n"
     "|           <form>\n|             <div>\n|               <svg svg>\n|                 <svg g>\n"
     "|                   <svg g>\n|                     \"q\"\n"},
    {"svg end tag above a cloned formatting element", "<svg><x><foreignObject><b><p><svg><x></b></x>k</svg>m",
     kStandard,
     "| <html>\n|   <head>\n|   <body>\n|     <svg svg>\n|       <svg x>\n|         <svg foreignObject>\n"
     "|           <b>\n|           <p>\n|             <b>\n|               <svg svg>\n|                 <svg x>\n"
     "|             \"km\"\n"},

    // Quirks mode keeps a table inside an open p.
    {"table in p, quirks", "<p><table></table>", kContent,
     "| <html>\n|   <head>\n|   <body>\n|     <p>\n|       <table>\n"},
    {"table in p, no quirks", "<!DOCTYPE html><p><table></table>", kContent,
     "| <!DOCTYPE html>\n| <html>\n|   <head>\n|   <body>\n|     <p>\n|     <table>\n"},
};

class Settings : public ::testing::TestWithParam<Case> {};

TEST_P(Settings, Tree) {
  const Case& c = GetParam();
  // The input is added to the message because the two trees alone do not show what was parsed.
  EXPECT_EQ(dump(c.html, c.settings), c.tree) << c.html;
}

// The test framework accepts only letters, digits and underscores in these names, and they must be
// unique. "bom dropped" becomes bom_dropped, so two case names that differ only in punctuation or
// spaces would clash.
INSTANTIATE_TEST_SUITE_P(Parse, Settings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             // The cast matters for plain char that is signed: a negative value
                             // other than EOF is outside what isalnum accepts.
                             n.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return n;
                         });

TEST(Parse, ForeignNamesAndNamespaces) {
  auto doc = ParseBytes(
      "<svg viewbox=\"0 0 1 1\" xmlns:xlink=\"http://www.w3.org/1999/xlink\"><foreignobject>"
      "<p>x</p></foreignobject><image xlink:href=\"c.jpg\"/></svg>"
      "<math definitionurl=\"u\"><mi>y</mi></math><p xml:lang=\"en\" epub:type=\"z\">",
      kContent);
  // The last child of the document is html, and the last child of html is body.
  const Node* body = doc->root()->LastChild()->LastChild();
  const Node* svg = body->FirstChild;
  ASSERT_EQ(svg->Data, "svg");
  EXPECT_EQ(svg->Namespace, "svg");
  EXPECT_EQ(svg->DataAtom, atom::Svg);
  ASSERT_EQ(svg->Attr.size(), 2u);
  // The source has "viewbox": on SVG elements the parser restores the capitals that the SVG name
  // has.
  EXPECT_EQ(svg->Attr[0].Key, "viewBox");
  // On a foreign element a known prefix is split off into the attribute's namespace, so
  // "xmlns:xlink" is stored as "xmlns" and "xlink".
  EXPECT_EQ(svg->Attr[1].Namespace, "xmlns");
  EXPECT_EQ(svg->Attr[1].Key, "xlink");

  const Node* fo = svg->FirstChild;
  EXPECT_EQ(fo->Data, "foreignObject");
  EXPECT_EQ(fo->DataAtom, atom::ForeignObject);
  // Content of foreignObject is read by the HTML rules again, so this p has an empty namespace
  // although it has SVG ancestors.
  EXPECT_EQ(fo->FirstChild->Data, "p");
  EXPECT_EQ(fo->FirstChild->Namespace, "");

  const Node* image = fo->NextSibling;
  // Under the HTML rules of the standard an image tag turns into img, so the name also shows that
  // the parser was back in SVG after the end tag of foreignObject.
  EXPECT_EQ(image->Data, "image");
  EXPECT_EQ(image->Namespace, "svg");
  ASSERT_EQ(image->Attr.size(), 1u);
  EXPECT_EQ(image->Attr[0].Namespace, "xlink");
  EXPECT_EQ(image->Attr[0].Key, "href");
  EXPECT_EQ(image->Attr[0].Val, "c.jpg");

  const Node* math = svg->NextSibling;
  EXPECT_EQ(math->Namespace, "math");
  EXPECT_EQ(math->Attr[0].Key, "definitionURL");
  EXPECT_EQ(math->FirstChild->Namespace, "math");

  const Node* p = math->NextSibling;
  ASSERT_EQ(p->Attr.size(), 2u);
  // On an HTML element the prefix is not split off: the whole "xml:lang" is the key and the
  // namespace stays empty.
  EXPECT_EQ(p->Attr[0].Namespace, "");
  EXPECT_EQ(p->Attr[0].Key, "xml:lang");
  EXPECT_EQ(p->Attr[1].Key, "epub:type");
}

TEST(Parse, DoctypeIdentifiersAreAttributes) {
  auto doc = ParseBytes("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://x/Y.dtd\">", kContent);
  const Node* d = doc->root()->FirstChild;
  ASSERT_EQ(d->Type, NodeType::Doctype);
  // The name is stored in lower case, while the identifiers below keep the case they were written
  // in.
  EXPECT_EQ(d->Data, "html");
  ASSERT_EQ(d->Attr.size(), 2u);
  EXPECT_EQ(d->Attr[0].Key, "public");
  EXPECT_EQ(d->Attr[0].Val, "-//W3C//DTD XHTML 1.1//EN");
  EXPECT_EQ(d->Attr[1].Key, "system");
  EXPECT_EQ(d->Attr[1].Val, "http://x/Y.dtd");
  EXPECT_TRUE(d->Attr[0].Namespace.empty());

  // Without identifiers the node has no attributes at all, which keeps it apart from a doctype
  // whose identifiers are present but empty.
  auto bare = ParseBytes("<!DOCTYPE html>", kContent);
  EXPECT_TRUE(bare->root()->FirstChild->Attr.empty());
}

TEST(Parse, TextRunsAreOneNode) {
  // Text split by the tokenizer, by a NUL and by foster parenting still makes
  // one node per run.
  static const char kHtml[] = "<p>a&amp;b\0c&lt;d</p><table>x<tr>y</table>";
  // The length is given because the text holds a NUL, at which a plain C string would end. The 1
  // taken off is the literal's own terminator.
  auto doc = ParseBytes(std::string_view(kHtml, sizeof kHtml - 1), kStandard);
  const Node* body = doc->root()->LastChild()->LastChild();
  const Node* p = body->FirstChild;
  ASSERT_NE(p->FirstChild, nullptr);
  // First and last child being the same node proves that the pieces were joined, which the text
  // alone would not. The NUL is dropped, so "b" and "c" meet.
  EXPECT_EQ(p->FirstChild, p->LastChild());
  EXPECT_EQ(p->FirstChild->Data, "a&bc<d");
  const Node* fostered = p->NextSibling;
  ASSERT_EQ(fostered->Type, NodeType::Text);
  // The "x" stands directly in the table and the "y" in a row. Both are moved out in front of the
  // table, and the second must join the text node made by the first.
  EXPECT_EQ(fostered->Data, "xy");
  EXPECT_EQ(fostered->NextSibling->Data, "table");

  std::string many;
  // The reference ends a piece of plain text each time, so this one node has to grow through
  // thousands of small additions.
  for (int i = 0; i < 2000; ++i) many += "w&amp;";
  auto big = ParseBytes("<p>" + many, kStandard);
  const Node* t = big->root()->LastChild()->LastChild()->FirstChild->FirstChild;
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "w&";
  EXPECT_EQ(t->Data, want);
  EXPECT_EQ(t->NextSibling, nullptr);
}

TEST(Parse, BookChaptersKeepEveryElement) {
  // Well-formed XHTML chapters: the tree must hold one element for every
  // start tag in the source, with the attributes written on it.
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(DQ_SOURCE_DIR) / "bench/data/parse";
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code argument a missing directory gives an empty range instead of an exception,
  // and the test is then skipped.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".xhtml") files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no chapters in bench/data/parse";
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string src = ss.str();
    // Counts by element name, from a plain scan of the source and from the tree. The maps are
    // compared whole, so an element that the parser adds on its own, such as a tbody left out of
    // the source, would count as a difference. The chapters must therefore write such tags out.
    std::map<std::string, int> written, attrsWritten, built, attrsBuilt;
    for (std::size_t i = src.find('<'); i != std::string::npos; i = src.find('<', i + 1)) {
      std::size_t j = i + 1;
      while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '-')) ++j;
      // No name follows the "<", as in "</p>", "<!--" and "<?xml", so this is not a start tag. The
      // scan does not know about comments or CDATA, so a tag inside one would be counted as
      // written.
      if (j == i + 1) continue;
      std::string name = src.substr(i + 1, j - i - 1);
      ++written[name];
      // Taking the reference creates the entry even for a tag without attributes. The tree side
      // does the same by adding a size of zero, so both maps end up with the same keys.
      int& attrs = attrsWritten[name];
      char quote = 0;
      // Counts the "=" signs outside quotes up to the ">" that ends the tag. For <a href="x?y=1"
      // id="z"> that is 2, since the one inside the first value is passed over. A ">" inside
      // quotes does not end the tag either.
      for (std::size_t k = j; k < src.size() && (quote || src[k] != '>'); ++k) {
        if (quote) {
          // Only the character that opened the value closes it, so an apostrophe inside double
          // quotes is plain text.
          quote = src[k] == quote ? 0 : quote;
        } else if (src[k] == '"' || src[k] == '\'') {
          quote = src[k];
        } else {
          attrs += src[k] == '=';
        }
      }
    }
    auto doc = ParseBytes(src, kContent);
    // Visits the tree in document order without recursion or a stack: down to the first child if
    // there is one, else up until a node has a next sibling. Climbing past the root leaves n null,
    // which ends the loop.
    for (const Node* n = doc->root(); n;) {
      if (n->Type == NodeType::Element) {
        ++built[std::string(n->Data)];
        attrsBuilt[std::string(n->Data)] += static_cast<int>(n->Attr.size());
      }
      if (n->FirstChild) {
        n = n->FirstChild;
        continue;
      }
      while (n && !n->NextSibling) n = n->Parent;
      if (n) n = n->NextSibling;
    }
    EXPECT_EQ(built, written) << f.filename();
    EXPECT_EQ(attrsBuilt, attrsWritten) << f.filename();
  }
}

// ---- the reader entry point

class ChunkReader : public dq::io::Reader {
 public:
  // A source that first returns emptyReads reads of nothing, then data in pieces of at most chunk
  // bytes, and at the end either fail or, if no error was given, the normal end of input.
  ChunkReader(std::string data, std::size_t chunk, int emptyReads = 0, dq::Error fail = {})
      : data_(std::move(data)), chunk_(chunk), empty_(emptyReads), fail_(std::move(fail)) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    if (empty_ > 0) {
      --empty_;
      return {0, {}};
    }
    // The closing result carries no bytes, so data and error never arrive in the same read.
    if (pos_ >= data_.size()) return {0, fail_ ? fail_ : dq::io::eof()};
    // The smallest of the room offered, the piece size and what is left. With 10015 bytes, pieces
    // of 7 and a large enough buffer, that makes 1430 full reads and a last one of 5.
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  std::size_t chunk_, pos_ = 0;
  int empty_;
  dq::Error fail_;
};

TEST(ParseWithOptions, ReadsTheWholeSource) {
  std::string html = "<title/><p>" + std::string(10000, 'x') + "</p>";
  ChunkReader r(html, 7, 99);  // 99 empty reads are still patience
  auto res = ParseWithOptions(r, {ParseOptionLenientSelfClosing(true)});
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The single option given turns on lenient self-closing tags. The other two settings keep their
  // defaults: scripting on, byte-order mark kept.
  EXPECT_EQ(DumpTree((*res)->root()), dump(html, {true, false, true}));
}

TEST(ParseWithOptions, LaterOptionsWin) {
  // Holds one construct for each setting: a leading byte-order mark, a self-closing p, and a
  // noscript with markup inside.
  std::string html = "\xEF\xBB\xBF<p/>x<noscript><i>y</i></noscript>";
  // Pairs a list of options with the settings that must give the same tree. Options apply in order
  // on top of the defaults, so turning IgnoreBOM on and then off ends with it off.
  struct {
    std::initializer_list<ParseOption> options;
    ParseSettings same;
  } cases[] = {
      {{}, {true, false, false}},
      {{ParseOptionIgnoreBOM(true), ParseOptionLenientSelfClosing(true)}, {true, true, true}},
      {{ParseOptionIgnoreBOM(true), ParseOptionIgnoreBOM(false)}, {true, false, false}},
      {{ParseOptionEnableScripting(false), ParseOptionLenientSelfClosing(true)}, {false, false, true}},
  };
  for (const auto& c : cases) {
    // Made anew for each row, because a parse reads its source to the end.
    dq::io::ViewReader r(html);
    auto res = ParseWithOptions(r, c.options);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(DumpTree((*res)->root()), dump(html, c.same));
  }
  // The settings above do tell these documents apart.
  EXPECT_NE(dump(html, {true, false, false}), dump(html, {true, true, false}));
  // If a setting had no effect on this input, the rows above would pass whatever the options did.
  EXPECT_NE(dump(html, {true, false, false}), dump(html, {true, false, true}));
  EXPECT_NE(dump(html, {true, false, false}), dump(html, {false, false, false}));
}

TEST(ParseWithOptions, SourceErrors) {
  dq::Error broken("disk on fire");
  ChunkReader failing("<p>some", 3, 0, broken);
  auto res = ParseWithOptions(failing, {});
  // Some of the input was delivered before the error, yet the result is the error and not a
  // partial tree.
  ASSERT_FALSE(res.ok());
  // The source's own error must come through, still recognizable by is() and with its message
  // unchanged.
  EXPECT_TRUE(res.error().is(broken));
  EXPECT_EQ(res.error().message(), "disk on fire");

  // One empty read more than ReadsTheWholeSource gets away with. Together the two tests fix the
  // limit: the hundredth empty read in a row is the error, even though data would have followed.
  ChunkReader stuck("<p>", 3, 100);
  auto res2 = ParseWithOptions(stuck, {});
  ASSERT_FALSE(res2.ok());
  EXPECT_EQ(res2.error().message(), "multiple Read calls return no data or error");
}

// ---- depth

// Runs fn on a thread with a small stack, so that recursion on depth fails
// loudly rather than passing on a big main stack.
template <class F>
void onSmallStack(F fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t th;
  // pthread_create takes a plain function pointer, to which a lambda without captures converts.
  // The callable itself travels through the void pointer.
  auto tramp = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  // Passes the address of the local fn, which stays valid because the join below comes before this
  // function returns.
  ASSERT_EQ(pthread_create(&th, &attr, tramp, &fn), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, MillionNestedElements) {
  constexpr int kDepth = 1000000;
  std::string html;
  // Five characters for each "<div>" and a little room for the rest, so the string does not
  // reallocate as it grows.
  html.reserve(kDepth * 5 + 16);
  for (int i = 0; i < kDepth; ++i) html += "<div>";
  html += "x";
  // The document is a local of this lambda, so freeing the million levels also happens on the
  // small stack, not just building and walking them.
  onSmallStack([&] {
    auto doc = ParseBytes(html, kContent);
    // Walk down the only path and back up by parent links.
    const Node* n = doc->root()->LastChild()->LastChild();  // body
    int depth = 0;
    // Stops at the innermost div, whose first child is the text node.
    while (n->FirstChild && n->FirstChild->Type == NodeType::Element) {
      // A single child at each level shows that no div was closed early or placed beside another.
      EXPECT_EQ(n->FirstChild, n->LastChild());
      n = n->FirstChild;
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    ASSERT_NE(n->FirstChild, nullptr);
    EXPECT_EQ(n->FirstChild->Data, "x");
    int up = 0;
    // Counts the nodes that have a parent, starting from the innermost div. The document node has
    // none, so it ends the climb uncounted.
    for (; n->Parent; n = n->Parent) ++up;
    EXPECT_EQ(up, kDepth + 2);  // divs, body, html
  });
}

TEST(Parse, HostileDeepStacksLeaveTheTextInPlace) {
  // Shapes where a walk over the stack of open elements per tag would take
  // minutes (their pace is watched by the hostile-shape benchmark); the text
  // at the end shows where each shape leaves the parser.
  struct Shape {
    const char* name;
    const char* head;
    const char* open;   // written n times, a "#" in it as the count so far
    const char* close;  // written `closes` times
    int n, closes;
    int depth;  // of the final text below the document
    const char* parent;
  };
  constexpr int kSvg = 200000, kDivs = 400000;
  // The depths follow from the trees. In the first, html, body, svg, x, foreignObject, div and svg
  // make 7, then come the g elements and the text: kSvg + 8. In the second, html, body, the divs
  // and the text use up kDivs + 3, so no b or a is left around the text. In the third, the
  // adoption agency keeps the three nearest i elements and drops the rest, giving html, body,
  // three i, div and the text: 7.
  const Shape shapes[] = {
      // The SVG x sits below an HTML div under which a deep SVG run is open:
      // every </x> passes to the div's rules and is dropped.
      {"end tags in deep svg whose match is below html", "<svg><x><foreignObject><div><svg>", "<g>", "</x>", kSvg,
       kSvg, kSvg + 8, "g"},
      // Each end tag moves its formatting element further down the divs, so
      // the adoption agency finds it ever deeper in the stack.
      {"misnested formatting elements walking down divs", "<b><a>", "<div>", "</a></b>", kDivs, kDivs / 2,
       kDivs + 3, "div"},
      // One end tag takes a long run of distinct formatting elements off the
      // stack and the list of active formatting elements.
      {"misnested formatting element over distinct ones", "<b>", "<i id=#>", "<div></b>", kDivs, 1, 7, "div"},
  };
  for (const Shape& sh : shapes) {
    std::string html = sh.head;
    for (int i = 0; i < sh.n; ++i) {
      std::string piece = sh.open;
      // The count makes each id differ. The standard keeps at most three identical elements in the
      // list of active formatting elements, so without distinct attributes the list would stay
      // short and the shape would test nothing.
      if (std::size_t at = piece.find('#'); at != std::string::npos) piece.replace(at, 1, std::to_string(i));
      html += piece;
    }
    for (int i = 0; i < sh.closes; ++i) html += sh.close;
    auto doc = ParseBytes(html + "q", kContent);
    const Node* n = doc->root();
    int depth = 0;
    // Following last children leads to the node added last, which must be the "q" written after
    // the final tag.
    for (; n->LastChild(); n = n->LastChild()) ++depth;
    EXPECT_EQ(n->Data, "q") << sh.name;
    EXPECT_EQ(n->Parent->Data, sh.parent) << sh.name;
    EXPECT_EQ(depth, sh.depth) << sh.name;
  }
}

TEST(Parse, DeepTreesDumpWithoutRecursion) {
  // The dump's output grows with the square of the depth, so a few thousand
  // levels on a small stack show the walk is iterative.
  constexpr int kDepth = 5000;
  std::string html;
  // Alternates formatting and ordinary elements, both of which nest inside each other without
  // closing anything.
  for (int i = 0; i < kDepth; ++i) html += i % 2 ? "<span>" : "<b>";
  onSmallStack([&] {
    auto doc = ParseBytes(html + "<p>z", kContent);
    std::string out = DumpTree(doc->root());
    // The html element has no indent and body has one level, so the 5000 elements take levels 2 to
    // 5001, the p is at 5002 and its text at 5003. At two spaces a level that is 10006 spaces.
    std::string last = "| " + std::string(2 * (kDepth + 3), ' ') + "\"z\"\n";
    // Must stop the check here: with a shorter output the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
  });
}

}  // namespace
}  // namespace markup
