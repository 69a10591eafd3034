/*
 * Feeds small literal documents to parse and checks what comes back: either a flat list of
 * elements that can be searched by namespace and local name, or an error whose text the tests
 * match. Elements refer to each other by index, with the root at 0 and the others after it in the
 * order of their start tags. The same parse function takes a string or a reader, with optional
 * limits on bytes and elements. Each test builds its own input, so they share no state.
 */
#include "internal/xml/decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dq::xml::parse;

TEST(XmlDecoder, ResolvesNamespacesAndAttributes) {
  auto doc = parse(R"(<?xml version="1.0" encoding="utf-8"?>
<c:container xmlns:c="urn:c" xmlns:x="urn:x" version="1.0">
  <c:rootfiles>
    <c:rootfile full-path="a.opf" x:media-type="one" media-type="two"/>
    <rootfile full-path="no-namespace.opf"/>
  </c:rootfiles>
  <c:rootfiles><c:rootfile full-path="b.opf">t&amp;&#x41;&lt;</c:rootfile></c:rootfiles>
</c:container>)");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const auto& root = doc->root();
  EXPECT_EQ(root.space, "urn:c");
  EXPECT_EQ(root.local, "container");
  EXPECT_EQ(root.attr("version"), "1.0");
  EXPECT_EQ(root.attr("missing"), "");
  EXPECT_FALSE(root.hasAttr("missing"));

  // The path runs through both c:rootfiles parents, so one match comes from each. The unprefixed
  // rootfile has an empty namespace and is left out, which is why the size is 2 and not 3.
  auto rootfiles = doc->select(root, "urn:c", {"rootfiles", "rootfile"});
  ASSERT_EQ(rootfiles.size(), 2u);
  EXPECT_EQ(rootfiles[0]->attr("full-path"), "a.opf");
  // Matched by local name whatever the prefix; the last of several wins.
  EXPECT_EQ(rootfiles[0]->attr("media-type"), "two");
  // Both media-type attributes are kept, in source order after full-path; only the lookup by local
  // name picks between them.
  ASSERT_EQ(rootfiles[0]->attrs.size(), 3u);
  EXPECT_EQ(rootfiles[0]->attrs[1].space, "urn:x");
  EXPECT_EQ(rootfiles[1]->attr("full-path"), "b.opf");
  EXPECT_EQ(rootfiles[1]->text, "t&A<");
  EXPECT_EQ(rootfiles[1]->line, 7);

  const auto* first = doc->child(root, "urn:c", "rootfiles");
  ASSERT_NE(first, nullptr);
  // An empty namespace argument means "in no namespace", not "in any": the c:rootfile that comes
  // first is passed over.
  EXPECT_EQ(doc->child(*first, "", "rootfile")->attr("full-path"), "no-namespace.opf");
  EXPECT_EQ(doc->child(root, "urn:x", "rootfiles"), nullptr);
}

TEST(XmlDecoder, AppliesNoDtdDefaults) {
  auto doc = parse("<!DOCTYPE a [<!ATTLIST a v CDATA \"dflt\" w CDATA #IMPLIED>]><a x=\"1\"/>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The DTD gives v the default "dflt", but only attributes written in the tag itself are
  // reported.
  EXPECT_FALSE(doc->root().hasAttr("v"));
  EXPECT_EQ(doc->root().attr("x"), "1");
}

TEST(XmlDecoder, StopsAtTheEndOfTheRoot) {
  // Reading ends with the tag that closes the root, so the markup after it raises no error and
  // adds no element to a and b.
  auto doc = parse("<a><b/></a><<<not xml at all & <c>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->elements().size(), 2u);
}

TEST(XmlDecoder, RefusesWhatItMustNotRead) {
  struct Case {
    const char* name;
    std::string doc;
    const char* want;  // part of the message
  };
  // The UTF-16 rows pass an explicit length because their text holds zero bytes, at which a plain
  // literal would be cut off. The "laughs" row would grow to 4 * 4 * 4 = 64 letters if expanded;
  // the declaration alone is enough to refuse it.
  const Case cases[] = {
      {"latin1", R"(<?xml version="1.0" encoding="ISO-8859-1"?><a/>)", "ISO-8859-1 is not supported"},
      {"ascii", R"(<?xml version="1.0" encoding="us-ascii"?><a/>)", "us-ascii is not supported"},
      {"unknown", R"(<?xml version="1.0" encoding="windows-1252"?><a/>)", "windows-1252 is not supported"},
      {"utf16 declared", R"(<?xml version="1.0" encoding="UTF-16"?><a/>)", "XML syntax error on line 1"},
      {"utf16 bom", std::string("\xFF\xFE<\0a\0/\0>\0", 10), "UTF-16"},
      {"utf16 no bom", std::string("<\0a\0/\0>\0", 8), "UTF-16"},
      {"entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "entity declarations are not allowed"},
      {"laughs",
       "<!DOCTYPE a [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;\">]><a>&c;</a>",
       "entity declarations are not allowed"},
      {"external", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "entity declarations are not allowed"},
      {"undefined entity", "<a>&nbsp;</a>", "XML syntax error on line 1: undefined entity"},
      // An external subset that is never read declares nothing either.
      {"undefined entity, external subset", "<!DOCTYPE a SYSTEM \"a.dtd\">\n<a>&nbsp;</a>",
       "XML syntax error on line 2: undefined entity &nbsp;"},
      {"undefined entity in an attribute, external subset",
       "<!DOCTYPE a PUBLIC \"-//A//DTD A//EN\" \"a.dtd\"><a>\n<b href=\"a&amp;b&nbsp;c.xhtml\"/></a>",
       "XML syntax error on line 2: undefined entity &nbsp;"},
      {"undefined entity, parameter entity reference", "<!DOCTYPE a [%p;]><a v=\"&x;\"/>",
       "XML syntax error on line 1: undefined entity &x;"},
      {"unclosed", "<a>\n<b>\n</a>", "XML syntax error on line 3: mismatched tag"},
      {"unbound prefix", "<x:a/>", "XML syntax error on line 1: unbound prefix"},
      {"empty", "", "XML syntax error"},
      {"truncated", "<a><b></b>", "XML syntax error"},
      {"bad utf8", "<a>\xC3\x28</a>", "XML syntax error on line 1: not well-formed"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.doc);
    ASSERT_FALSE(doc.ok()) << c.name;
    // Only a part of the message is compared, so a row can leave out the wording that follows it.
    EXPECT_NE(doc.error().message().find(c.want), std::string::npos) << c.name << ": " << doc.error().message();
  }
}

TEST(XmlDecoder, ResolvesPredefinedEntitiesBesideAnExternalSubset) {
  auto doc = parse("<!DOCTYPE a SYSTEM \"a.dtd\"><a v=\"&amp;&#65;&quot;\">&lt;&#x42;&apos;&gt;</a>");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // The five predefined entities and character references need no declaration, so they still
  // resolve where a DTD is named: &#65; gives A and &#x42; gives B.
  EXPECT_EQ(doc->root().attr("v"), "&A\"");
  EXPECT_EQ(doc->root().text, "<B'>");
}

TEST(XmlDecoder, AcceptsUtf8InAnyLetterCaseAndItsMark) {
  for (const char* d : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", "<?xml version=\"1.0\" encoding=\"uTf-8\"?><a/>",
                        "\xEF\xBB\xBF<a/>", "<?xml version=\"1.0\"?><a>\xC3\xA9</a>"}) {
    EXPECT_TRUE(parse(d).ok()) << d;
  }
}

TEST(XmlDecoder, ReadsFromAStreamInPieces) {
  // Bytes handed out one at a time split every token and the UTF-8 sequences.
  class OneByte final : public dq::io::Reader {
   public:
    explicit OneByte(std::string s) : s_(std::move(s)) {}
    // Fills one byte per call and so needs a buffer of at least one. The end is reported by a call
    // of its own, with a count of 0, after the last byte has been handed out.
    dq::io::ReadResult read(std::span<char> buf) override {
      if (pos_ == s_.size()) return {0, dq::io::eof()};
      buf[0] = s_[pos_++];
      return {1, dq::Error()};
    }

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };
  OneByte good("<?xml version=\"1.0\"?><r xmlns=\"urn:r\"><i v=\"\xC3\xA9\"/></r> trailing <junk");
  auto doc = parse(good);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->root().space, "urn:r");
  // Index 1 is the i element, right after the root. Its value is one character of two bytes, which
  // arrive in separate reads.
  EXPECT_EQ(doc->at(1).attr("v"), "\xC3\xA9");

  // Big-endian UTF-16 with its mark, ten bytes in all; it must be recognised even though the first
  // read yields only half of the mark.
  OneByte bom(std::string("\xFE\xFF\0<\0a\0/\0>", 10));
  EXPECT_FALSE(parse(bom).ok());

  // A start tag far longer than the context the parser keeps is still seen whole.
  OneByte entity("<!DOCTYPE r SYSTEM \"r.dtd\"><r v=\"" + std::string(5000, 'x') + "&nbsp;\"/>");
  auto refused = parse(entity);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "XML syntax error on line 1: undefined entity &nbsp;");
}

TEST(XmlDecoder, DeepNestingNeedsNoStack) {
  // A parser that called itself for each level would need 200000 nested calls here.
  constexpr int kDepth = 200000;
  std::string d;
  for (int i = 0; i < kDepth; ++i) d += "<a>";
  for (int i = 0; i < kDepth; ++i) d += "</a>";
  // The input is 200000 * 7 = 1.4 million bytes, well inside these limits, so depth is the one
  // thing under test.
  auto doc = parse(d, dq::xml::Limits{64u << 20, 1u << 20});
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->elements().size(), static_cast<std::size_t>(kDepth));
  // The innermost element is the last one started, and its parent is the one started just before
  // it.
  EXPECT_EQ(doc->at(kDepth - 1).parent, static_cast<std::size_t>(kDepth - 2));
}

TEST(XmlDecoder, EnforcesItsLimits) {
  // The document is 100 + 7 = 107 bytes long but has a single element, so it can break only the
  // first limit.
  auto tooBig = parse("<a>" + std::string(100, 'x') + "</a>", dq::xml::Limits{64, 10});
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message(), "xml: document larger than 64 bytes");

  auto tooMany = parse("<a><b/><b/><b/></a>", dq::xml::Limits{1024, 3});
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message(), "xml: more than 3 elements");
  // The limit is inclusive: three elements pass where the four above were refused.
  EXPECT_TRUE(parse("<a><b/><b/></a>", dq::xml::Limits{1024, 3}).ok());
}

}  // namespace
