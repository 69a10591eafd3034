/*
 * Checks reading a media type with its parameters from text, writing one back, and that the two
 * agree. The tables pair an input with the full result, so a parameter that is dropped, added or
 * renamed shows up as a difference. A failed parse is an error result, while a failed format is an
 * empty string.
 */
#include "internal/mime/mediatype.h"

#include <gtest/gtest.h>

#include "internal/base/quote.h"

namespace dq::mime {
namespace {

struct ParseCase {
  const char* in;
  const char* type;
  Params params;
};

TEST(ParseMediaType, Valid) {
  // Each numbered piece is decoded or not by its own name: t*0* and t*1* end in a star, so %41 and
  // %42 become A and B, while t*2 has none and its %43 stays as written. Only the first piece
  // names the charset.
  const ParseCase cases[] = {
      {"text/html", "text/html", {}},
      {" Text/HTML ; ", "text/html", {}},
      {"text/html;charset=ISO-8859-1", "text/html", {{"charset", "ISO-8859-1"}}},
      {"text/html; CHARSET = \"utf-8\"", "text/html", {{"charset", "utf-8"}}},
      {"application/xhtml+xml; z=1; a=\"x \\\"y\\\\\"", "application/xhtml+xml",
       {{"a", "x \"y\\"}, {"z", "1"}}},
      {"text/plain; title=\"\"", "text/plain", {{"title", ""}}},
      // RFC 2231: extended value, continuations, mixed pieces.
      {"text/plain; title*=utf-8''%E2%82%AC%20rates", "text/plain", {{"title", "\u20ac rates"}}},
      {"text/plain; title*=us-ascii'en-us'This%20is", "text/plain", {{"title", "This is"}}},
      {"text/plain; t*0=\"a b\"; t*1=c; t*2=\"d\"", "text/plain", {{"t", "a bcd"}}},
      {"text/plain; t*0*=utf-8''%41; t*1*=%42; t*2=%43", "text/plain", {{"t", "AB%43"}}},
      // The extended form wins over the plain one.
      {"text/plain; t=plain; t*=utf-8''ext", "text/plain", {{"t", "ext"}}},
      // Extended values in other charsets, or broken, are dropped.
      {"text/plain; t*=iso-8859-1''%E9", "text/plain", {}},
      {"text/plain; t*=utf-8''%E", "text/plain", {}},
      {"text/plain; t*=noquotes", "text/plain", {}},
      // A continuation that does not start at 0 gives nothing.
      {"text/plain; t*1=x", "text/plain", {}},
  };
  // A parameter that gets dropped is no error, so those inputs must still parse and give an empty
  // list.
  for (const auto& c : cases) {
    auto r = ParseMediaType(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->type, c.type) << c.in;
    EXPECT_EQ(r->params, c.params) << c.in;
  }
}

TEST(ParseMediaType, Invalid) {
  const char* cases[] = {
      "",
      "text",
      "text/",
      "/html",
      "te xt/html",
      "text/html; charset",
      "text/html; charset=",
      "text/html; charset=\"utf-8",
      "text/html; charset=\"a\nb\"",
      "text/html; =utf-8",
      "text/html charset=utf-8",
      "text/html; charset=utf-8 junk",
      "text/html; charset=utf-8; CharSet=latin1",
  };
  for (const char* c : cases) EXPECT_FALSE(ParseMediaType(c).ok()) << dq::quote(c);
  EXPECT_EQ(ParseMediaType("text/html; a=1; A=2").error().message(), "mime: duplicate parameter name");
}

TEST(ParseMediaType, ParamLookup) {
  auto r = ParseMediaType("text/html; b=2; charset=koi8-r; a=1");
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->param("charset"), nullptr);
  EXPECT_EQ(*r->param("charset"), "koi8-r");
  // "c" begins "charset" but is no name of its own, so the lookup has to compare whole names.
  EXPECT_EQ(r->param("c"), nullptr);
}

struct FormatCase {
  const char* type;
  Params params;
  const char* want;
};

TEST(FormatMediaType, Forms) {
  // The value decides the form. A token is written bare; spaces, separators, a tab or nothing at
  // all call for quotes, with a backslash before each quote and backslash. A line feed, DEL or
  // non-ASCII character moves the whole value to the percent form, where even the space and '
  // become %20 and %27.
  const FormatCase cases[] = {
      {"Text/HTML", {{"charset", "utf-8"}}, "text/html; charset=utf-8"},
      {"text/html", {{"z", "1"}, {"B", "2"}, {"a", "3"}}, "text/html; a=3; b=2; z=1"},
      {"text/plain", {{"t", "a b"}}, "text/plain; t=\"a b\""},
      {"text/plain", {{"t", "x/y=z"}}, "text/plain; t=\"x/y=z\""},
      {"text/plain", {{"t", "say \"hi\" \\o/"}}, "text/plain; t=\"say \\\"hi\\\" \\\\o/\""},
      {"text/plain", {{"t", "tab\there"}}, "text/plain; t=\"tab\there\""},
      {"text/plain", {{"t", ""}}, "text/plain; t=\"\""},
      {"text/plain", {{"t", "\u20ac 5%*'"}}, "text/plain; t*=utf-8''%E2%82%AC%205%25%2A%27"},
      {"text/plain", {{"t", "a\nb;c"}}, "text/plain; t*=utf-8''a%0Ab%3Bc"},
      {"text/plain", {{"t", "\x7f"}}, "text/plain; t*=utf-8''%7F"},
      {"multipart", {}, "multipart"},
      {"text/ht ml", {}, ""},
      {"text/html", {{"bad name", "x"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMediaType(c.type, c.params), c.want) << c.want;
}

TEST(MediaType, RoundTrip) {
  // One value for each written form: bare, quoted, quoted with backslashes, and percent-encoded.
  // The names are lower case already, since writing lowers them.
  const Params values = {{"a", "plain"}, {"b", "with space"}, {"c", "q\"\\"}, {"d", "\xc3\xa9t\xc3\xa9 %"}};
  std::string s = FormatMediaType("text/html", values);
  auto r = ParseMediaType(s);
  ASSERT_TRUE(r.ok()) << s;
  EXPECT_EQ(r->params, values) << s;
}

}  // namespace
}  // namespace dq::mime
