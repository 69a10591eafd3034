// TransformContent from the stored bytes to the written page.
#include <gtest/gtest.h>

#include "kepub/converter.h"
#include "tests/kepub/transform/content_page.h"

namespace kepub {
namespace {

using page::kClose;
using page::kHacks;
using page::kOpen;
using page::S;

// Latin-1 text as UTF-16LE bytes.
std::string utf16le(std::string_view latin1) {
  // A Latin-1 byte equals its code point, which is below 256, so the low byte is the character and
  // the high byte is zero.
  std::string out;
  for (char c : latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string transform(const Converter& c, const std::string& in) {
  dq::io::Buffer out;
  dq::io::ViewReader r(in);
  dq::Error err = c.TransformContent(out, r);
  // A non-fatal check, because the fatal ASSERT macros need a function that returns void; after an
  // error the caller still compares whatever was written.
  EXPECT_TRUE(err.ok()) << err.message();
  return out.bytes();
}

TEST(TransformContent, Documents) {
  struct Row {
    const char* name;
    std::string in, want;
  };
  // Span ids count paragraphs, then segments: text outside a paragraph is 0.1, and an img takes a
  // paragraph number of its own, 2.1 after one p. White space behind body's end tag is moved into
  // body by HTML parsing, hence three line feeds after the comment in the first row. In the
  // replacement-character row the text is split before U+FFFD is dropped, so span 1.2 remains,
  // empty. The blank o:p takes no number, and "x" becomes 2.1.
  std::vector<Row> rows = {
      {"windows-1252 with its declarations",
       "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<!DOCTYPE html>\n"
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\"/>"
       "<meta charset=\"windows-1252\"/><title>T</title></head>\n"
       "<body>\n<p>Caf\xE9. Ol\xE9!</p>\n<!-- c -->\n</body>\n</html>\n<!-- after -->",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\">"
       "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/><meta charset=\"UTF-8\"/>"
       "<title>T</title>" +
           kHacks + "</head>\n<body>" + kOpen + "\n<p>" + S("1.1", "Caf\xC3\xA9. ") + S("1.2", "Ol\xC3\xA9!") +
           "</p>\n<!-- c -->\n\n\n" + kClose + "</body></html><!-- after -->"},
      {"a UTF-16 chapter stays readable as XML",
       "\xFF\xFE" + utf16le("<?xml v='1' encoding='UTF-16'?>\xE9"),
       "<?xml v='1' encoding='UTF-8'?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + kHacks + "</head><body>" +
           kOpen + S("0.1", "\xC3\xA9") + kClose + "</body></html>"},
      {"raw text in the body comes back as it was",
       "<body><noscript><p>Turn on <b>scripts</b>.</p></noscript><iframe src=\"a.html\">x &amp; y</iframe></body>",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + kHacks + "</head><body>" + kOpen +
           "<noscript><p>Turn on <b>scripts</b>.</p></noscript><iframe src=\"a.html\">x &amp; y</iframe>" + kClose +
           "</body></html>"},
      {"a single byte", "x",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + kHacks + "</head><body>" + kOpen + S("0.1", "x") +
           kClose + "</body></html>"},
      {"polyglot and escapes",
       "<html><head><script>if (a < b) {}</script></head><body><p>a&nbsp;&amp;&lt;</p>"
       "<svg><image xlink:href=\"a.png\"/></svg><img src=\"i.png\" alt=\"it's\"/></body></html>",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><script type=\"text/javascript\">if (a < b) {}</script>" +
           kHacks + "</head><body>" + kOpen + "<p>" + S("1.1", "a&#160;&amp;&lt;") + "</p>" +
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
           "<image xlink:href=\"a.png\"></image></svg>" +
           S("2.1", "<img src=\"i.png\" alt=\"it&#39;s\"/>") + kClose + "</body></html>"},
      {"a replacement-character sentence keeps an empty span",
       "<body><p>A. \xEF\xBF\xBD</p><o:p> </o:p><p>x</p></body>",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>" + kHacks + "</head><body>" + kOpen + "<p>" +
           S("1.1", "A. ") + S("1.2", "") + "</p><p>" + S("2.1", "x") + "</p>" + kClose + "</body></html>"},
      {"a frameset document keeps its frames",
       "<html><head><title>F</title></head><frameset><frame src=\"a.html\"/></frameset></html>",
       "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>F</title>" + kHacks +
           "</head><frameset><frame src=\"a.html\"></frame></frameset></html>"},  // frame is not void here
  };
  // One converter serves all the rows, so nothing may carry over from page to page; the paragraph
  // numbers, for one, start afresh each time.
  Converter c;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(transform(c, r.in), r.want);
  }
}

// The second pass finds the wrapper divs and the koboSpan spans in place and adds neither again.
// The style step makes no such check, so its element is appended once more.
TEST(TransformContent, ConvertingAgainAddsOnlyAStyle) {
  Converter c;
  std::string once = transform(c, "<html><head></head><body><p>One. Two.</p></body></html>");
  std::string twice = transform(c, once);
  std::size_t at = once.find("</head>");
  ASSERT_NE(at, std::string::npos);
  // The new style is the last child of head, so it stands directly before the end tag, behind the
  // first copy.
  EXPECT_EQ(twice, once.substr(0, at) + kHacks + once.substr(at));
}

TEST(TransformContent, Options) {
  Converter c;
  c.extraCSS = {"p { a: 1; }", "p { b: 2; }"};
  // Classes and sheets belong together by index: "one" names the first sheet and "two" the second.
  c.extraCSSClass = {"one", "two"};
  c.smartPunctuation = true;
  // The pairs run over the written page, markup included, so the class name inside the span tags
  // changes too. The empty find is left out together with its "ignored", and the later pairs
  // chain: x1 becomes x2, then x3.
  c.find = {"koboSpan", "", "x1", "x2"};
  c.replace = {"kSpan", "ignored", "x2", "x3"};
  std::string got = transform(c, "<head><style>a--b</style></head><body><p>\"x1 -- y\"</p><pre>--</pre></body>");
  EXPECT_EQ(got, "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><style type=\"text/css\">a--b</style>" + kHacks +
                     "<style type=\"text/css\" class=\"one\">p { a: 1; }</style>"
                     "<style type=\"text/css\" class=\"two\">p { b: 2; }</style></head><body>" +
                     kOpen +
                     "<p><span class=\"kSpan\" id=\"kobo.1.1\">\xE2\x80\x9Cx3 \xE2\x80\x93 y\xE2\x80\x9D</span></p>"
                     "<pre>--</pre>" +
                     kClose + "</body></html>");
}

TEST(TransformContent, Errors) {
  Converter c;
  dq::io::Buffer out;
  dq::io::ViewReader empty("");
  dq::Error err = c.TransformContent(out, empty);
  // The reader's end-of-file error must still be recognised by is() although the message has
  // gained a prefix that names the stage.
  EXPECT_TRUE(err.is(dq::io::eof()));
  EXPECT_EQ(err.message(), "parse html: " + dq::io::eof().message());
  EXPECT_EQ(out.size(), 0u);

  struct FailingReader : dq::io::Reader {
    dq::Error failure{"read failed"};
    // Returns no bytes along with the error, so the failure arrives before there is anything to
    // parse.
    dq::io::ReadResult read(std::span<char>) override { return {0, failure}; }
  } failingReader;
  err = c.TransformContent(out, failingReader);
  EXPECT_TRUE(err.is(failingReader.failure));
  EXPECT_EQ(err.message(), "parse html: read failed");

  // Takes `room` bytes, then fails. A find holds back the last bytes of the
  // page until the end, so a writer that takes all but the last byte fails
  // only when they are pushed out.
  struct FailingWriter : dq::io::Writer {
    explicit FailingWriter(std::size_t room) : room(room) {}
    dq::Error failure{"disk full"};
    std::size_t room;
    dq::Error write(std::string_view data) override {
      // A write that does not fit is refused whole and room stays as it was.
      if (data.size() > room) return failure;
      room -= data.size();
      return dq::Error();
    }
  };
  const std::string page = "<p>text</p>";
  Converter rc;
  rc.find = {"zzzz"};
  rc.replace = {"y"};
  // "zzzz" does not occur in the page, so the length is that of the unchanged output; measuring it
  // with rc itself makes whole - 1 exactly one byte too few.
  std::size_t whole = transform(rc, page).size();
  struct {
    bool replacing;
    std::size_t room;
  } cases[] = {{false, 0}, {true, 0}, {true, whole - 1}};
  // The last case lets the page through up to its held-back tail, so the error shows only in the
  // final push. It has to be reported with the same "render html" prefix as a failure on the first
  // write.
  for (auto [replacing, room] : cases) {
    FailingWriter failingWriter(room);
    dq::io::ViewReader r(page);
    err = (replacing ? rc : c).TransformContent(failingWriter, r);
    EXPECT_TRUE(err.is(failingWriter.failure)) << replacing << " " << room;
    EXPECT_EQ(err.message(), "render html: disk full");
  }
}

}  // namespace
}  // namespace kepub
