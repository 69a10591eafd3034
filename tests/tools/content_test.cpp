// lumquist-dev content and render, run as a program over small documents of
// their own: the exact bytes on stdout, and nothing there when a document fails.
#include <string>
#include <vector>

#include "tests/kepub/transform/content_page.h"
#include "tests/tools/devtool_run.h"

namespace {

using devtool_test::Result;

// Feeds whole documents to the content and render commands and compares stdout byte for byte. The
// rows carry the command name, so one loop serves both: content applies the converter's transform,
// which adds the wrapper and numbers the sentences, while the render rows show the parsed document
// written back with neither. Each run first writes the document to the scratch folder and then
// passes its path.
class DevTool : public devtool_test::DevToolTest {
 protected:
  // Runs `lumquist-dev COMMAND FILE` over doc.
  Result run(const std::string& command, const std::string& doc) {
    // The same name serves each row; opening the file for writing empties it, so nothing of a
    // longer earlier document is left.
    return DevToolTest::run({command, file("in.xhtml", doc)});
  }
};

// The html start tag expected in the output. The inputs of the content rows have no namespace, or
// no html tag at all, and still come out with this one.
const std::string kHtml = "<html xmlns=\"http://www.w3.org/1999/xhtml\">";
using kepub::page::kClose;
using kepub::page::kHacks;
using kepub::page::kOpen;
using kepub::page::S;

struct Row {
  const char* name;
  const char* command;
  std::string in, want;
};

// In the first row the line feeds after the body and html end tags move into the body, so three in
// a row follow the div. Only the meta in the head is changed to utf-8; the one inside the div
// keeps iso-8859-1.
TEST_F(DevTool, WritesDocuments) {
  // In the sentence row, text ahead of the first paragraph counts as paragraph 0 (0.1, 0.2). The p
  // with the image starts paragraph 1, and the div after it goes on as 1.3, since a div starts no
  // new one. The list item is 2.1 and the next p 3.1; pre gets no numbers, so the last p is 4.1.
  // There "A." and "B" stay one sentence because a no-break space, not a plain one, follows the
  // full stop.
  std::vector<Row> rows = {
      {"a windows-1252 chapter comes out as UTF-8 that says so, declaration included", "content",
       "<?xml version='1.0' encoding='iso-8859-1'?>\r\n"
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=ISO-8859-1\"/>"
       "<title>Caf\xE9</title></head>\n<body>\n<p>Na\xEFve? Yes.</p><div><meta charset=\"iso-8859-1\"/>\xA0</div>\n"
       "</body>\n</html>\n",
       "<?xml version='1.0' encoding='UTF-8'?>"
       "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">" +
           kHtml + "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>" +
           "<title>Caf\xC3\xA9</title>" + kHacks + "</head>\n<body>" + kOpen + "\n<p>" + S("1.1", "Na\xC3\xAFve? ") +
           S("1.2", "Yes.") + "</p><div><meta charset=\"iso-8859-1\"/>&#160;</div>\n\n\n" + kClose +
           "</body></html>"},
      {"sentences and images numbered", "content",
       "<body>Lead. In<p><img src=\"a.png\" alt=\"A&amp;B\"> Caption.</p><div>More. </div>"
       "<ul><li><p>Item</p></li></ul>\n <p>\xE2\x80\x9CStop!\xE2\x80\x9D Then <b>bold. x</b></p>"
       "<pre>no. spans</pre><p>A.\xC2\xA0"
       "B</p></body>",
       kHtml + "<head>" + kHacks + "</head><body>" + kOpen + S("0.1", "Lead. ") + S("0.2", "In") + "<p>" +
           S("1.1", "<img src=\"a.png\" alt=\"A&amp;B\"/>") + S("1.2", " Caption.") + "</p><div>" +
           S("1.3", "More. ") + "</div><ul><li><p>" + S("2.1", "Item") + "</p></li></ul>\n <p>" +
           S("3.1", "\xE2\x80\x9CStop!\xE2\x80\x9D ") + S("3.2", "Then ") + "<b>" + S("3.3", "bold. ") + S("3.4", "x") +
           "</b></p><pre>no. spans</pre><p>" + S("4.1", "A.&#160;B") + "</p>" + kClose + "</body></html>"},
      {"junk cleaned out of a page wrapped already", "content",
       "<html><head><meta name=\"Adept.expected.resource\" content=\"urn:x\"/><meta name=\"adept.resource\" content=\"y\"/>"
       "</head><body><div id=\"book-columns\"><div id=\"book-inner\"><p>Bad\xEF\xBF\xBD char.</p><o:p> </o:p>"
       "<o:p>kept</o:p><st1:place><!--c--></st1:place><st1>x</st1><p>\xEF\xBF\xBD</p></div></div></body></html>",
       kHtml + "<head><meta name=\"adept.resource\" content=\"y\"/>" + kHacks + "</head><body>" + kOpen + "<p>" +
           S("1.1", "Bad char.") + "</p><o:p>" + S("1.2", "kept") + "</o:p><st1>" + S("1.3", "x") + "</st1><p>" +
           S("2.1", "") + "</p>" + kClose + "</body></html>"},
      {"escapes, raw text, void elements, polyglot defaults and plaintext", "render",
       "<!DOCTYPE html SYSTEM 'about:\"legacy\"'><html XMLNS=\"urn:x\"><head>"
       "<script>if (a < b && c) document.write(\"</p>\")</script><style>p{}</style></head><body>"
       "<p title=\"it's &quot;x&quot; &#13;\xC2\xA0\">&lt;&amp;&gt;'\"&#13;\xC2\xA0</p><pre>\n\nx</pre>"
       "<br/><img src=\"i.png\"/><svg xlink:href=\"#a\"></svg><svg xmlns:xlink=\"urn:l\"><style>s{}</style></svg>"
       "<math></math><plaintext>a<b>&amp;",
       "<!DOCTYPE html SYSTEM 'about:\"legacy\"'><html xmlns=\"urn:x\"><head>"
       "<script type=\"text/javascript\">if (a < b && c) document.write(\"</p>\")</script>"
       "<style type=\"text/css\">p{}</style></head><body>"
       "<p title=\"it&#39;s &#34;x&#34; &#13;\xC2\xA0\">&lt;&amp;&gt;&#39;&#34;&#13;&#160;</p><pre>\n\nx</pre>"
       "<br/><img src=\"i.png\"/><svg xlink:href=\"#a\" xmlns=\"http://www.w3.org/2000/svg\"></svg>"
       "<svg xmlns:xlink=\"urn:l\"><style type=\"text/css\">s{}</style></svg>"
       "<math xmlns=\"http://www.w3.org/1998/Math/MathML\"></math><plaintext>a<b>&amp;"},
      {"declarations, processing instructions and comments", "render",
       "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n<?xml-stylesheet href=\"a.css\"?>"
       "<!DOCTYPE html><html><body><!-- a &amp; b --><p></p><a id=\"x\"></a><title></title></body></html>\n"
       "<!--end-->",
       "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?><!--?xml-stylesheet href=\"a.css\"?-->"
       "<!DOCTYPE html>" +
           kHtml + "<head></head><body><!-- a & b --><p></p><a id=\"x\"></a><title></title>\n</body></html><!--end-->"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result got = run(r.command, r.in);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, r.want);
  }
}

// An existing file of no bytes is read without trouble, and the failure comes from the parser. The
// transform fills a buffer that goes to stdout only on success, so stdout stays empty, and the
// message is printed without a program name in front.
TEST_F(DevTool, AnEmptyDocumentFailsWithNothingWritten) {
  Result got = run("content", "");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "parse html: EOF\n");
}

}  // namespace
