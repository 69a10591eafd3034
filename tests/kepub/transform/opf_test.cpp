/*
 * Runs the package document transform on small documents held in strings and compares the bytes it
 * writes, or the error it returns, with fixed expectations. Documents go through transform(),
 * which gives back bytes and error together, so a test can look at what was written even after a
 * failure. pkg() lays out inputs and expected outputs alike, which leaves the edit under test as
 * the difference between them. A stub reader and a stub writer supply the failures that a string
 * cannot cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kepub/converter.h"

namespace {

struct Out {
  std::string bytes;
  dq::Error err;
};

// A fresh converter for each call means a second pass gets nothing from the first but its bytes.
// The bytes are taken out even when err is set; the checks on empty and on bounded output rely on
// that.
Out transform(std::string_view in) {
  kepub::Converter c;
  dq::io::ViewReader r(in);
  dq::io::Buffer b;
  Out out;
  out.err = c.TransformOPF(b, r);
  out.bytes = b.bytes();
  return out;
}

// A package document whose metadata and manifest are given, laid out the way
// the transform writes it back.
std::string pkg(const std::string& metadata, const std::string& manifest, const std::string& spine = "") {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\">\n";
  // An empty body gives a self-closed element; otherwise the end tag gets its own line at four
  // spaces. A body brings its own line breaks, each child starting with a line feed and eight
  // spaces. An empty metadata with kItemCover as manifest gives a self-closed metadata, the item
  // between the manifest tags, and a self-closed spine.
  auto part = [&](const char* name, const std::string& body) {
    if (body.empty()) return "    <" + std::string(name) + "/>\n";
    return "    <" + std::string(name) + ">" + body + "\n    </" + name + ">\n";
  };
  s += part("metadata", metadata) + part("manifest", manifest) + part("spine", spine);
  s += "</package>\n";
  return s;
}

constexpr const char* kItemCover = "\n        <item id=\"cover\" href=\"c.jpg\" media-type=\"image/jpeg\"/>";
// The added attribute is expected after the existing ones. A properties attribute that is already
// there keeps its place instead, as in the case that replaces "svg nav".
constexpr const char* kItemCoverMarked =
    "\n        <item id=\"cover\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>";

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(TransformOPF, Cases) {
  // Inputs built with pkg already have the output's layout, so layout cannot explain a difference
  // there. The id to mark is the content of the cover meta, or "cover" when there is none: content
  // "nope" matches no element, so nothing is marked although an item has the id cover, while a
  // cover meta without content falls back to that item.
  const std::vector<Case> cases = {
      {"no cover meta: the element with id cover is marked", pkg("", kItemCover), pkg("", kItemCoverMarked)},
      {"cover meta names the item",
       pkg("\n        <meta name=\"cover\" content=\"img\"/>",
           "\n        <item id=\"img\" href=\"a.png\" media-type=\"image/png\"/>"),
       pkg("\n        <meta name=\"cover\" content=\"img\"/>",
           "\n        <item id=\"img\" href=\"a.png\" media-type=\"image/png\" properties=\"cover-image\"/>")},
      {"cover meta naming nothing changes nothing, removals still run",
       pkg("\n        <meta name=\"cover\" content=\"nope\"/>\n        <meta name=\"calibre:timestamp\" content=\"x\"/>",
           kItemCover),
       pkg("\n        <meta name=\"cover\" content=\"nope\"/>", kItemCover)},
      {"existing properties replaced whole, in place",
       pkg("", "\n        <item properties=\"svg nav\" id=\"cover\" href=\"c.xhtml\"/>"),
       pkg("", "\n        <item properties=\"cover-image\" id=\"cover\" href=\"c.xhtml\"/>")},
      {"prefixed properties left alone, unprefixed added beside it",
       pkg("", "\n        <item id=\"cover\" opf:properties=\"svg\"/>"),
       pkg("", "\n        <item id=\"cover\" opf:properties=\"svg\" properties=\"cover-image\"/>")},
      {"nearer the root wins: a metadata element beats a manifest item",
       pkg("\n        <dc:identifier id=\"cover\">x</dc:identifier>", kItemCover),
       pkg("\n        <dc:identifier id=\"cover\" properties=\"cover-image\">x</dc:identifier>", kItemCover)},
      {"equal depth: the earlier element wins",
       pkg("", std::string(kItemCover) + kItemCover),
       pkg("", std::string(kItemCoverMarked) + kItemCover)},
      {"a meta named Cover is not the cover meta",
       pkg("\n        <meta name=\"Cover\" content=\"img\"/>",
           std::string("\n        <item id=\"img\" href=\"a.png\"/>") + kItemCover),
       pkg("\n        <meta name=\"Cover\" content=\"img\"/>",
           std::string("\n        <item id=\"img\" href=\"a.png\"/>") + kItemCoverMarked)},
      {"cover meta without content falls back to cover",
       pkg("\n        <meta name=\"cover\"/>", kItemCover), pkg("\n        <meta name=\"cover\"/>", kItemCoverMarked)},
      {"prefixed content attribute counts; empty content is the empty id",
       pkg("\n        <meta name=\"cover\" opf:content=\"\"/>",
           std::string("\n        <item id=\"\" href=\"e.png\"/>") + kItemCover),
       pkg("\n        <meta name=\"cover\" opf:content=\"\"/>",
           std::string("\n        <item id=\"\" href=\"e.png\" properties=\"cover-image\"/>") + kItemCover)},
      {"cover id with quote and bracket matched literally",
       pkg("\n        <meta name=\"cover\" content=\"it's[1]\"/>", "\n        <item id=\"it's[1]\"/>"),
       pkg("\n        <meta name=\"cover\" content=\"it&apos;s[1]\"/>",
           "\n        <item id=\"it&apos;s[1]\" properties=\"cover-image\"/>")},
      {"calibre entries removed, others kept",
       pkg("\n        <meta name=\"calibre:timestamp\" content=\"1\"/>\n        <dc:title>T</dc:title>"
           "\n        <meta name=\"calibre:timestamp\" content=\"2\"/>"
           "\n        <dc:contributor opf:role=\"bkp\">calibre (5.0)</dc:contributor>"
           "\n        <dc:contributor opf:role=\"aut\">A</dc:contributor>"
           "\n        <dc:creator opf:role=\"bkp\">C</dc:creator>"
           "\n        <contributor role=\"bkp\">plain</contributor>"
           "\n        <meta name=\"calibre:title_sort\" content=\"T\"/>",
           ""),
       pkg("\n        <dc:title>T</dc:title>\n        <dc:contributor opf:role=\"aut\">A</dc:contributor>"
           "\n        <dc:creator opf:role=\"bkp\">C</dc:creator>"
           "\n        <meta name=\"calibre:title_sort\" content=\"T\"/>",
           "")},
      {"prefixed package handled like an unprefixed one",
       "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\"><opf:metadata><opf:meta name=\"cover\" "
       "content=\"c\"/><opf:meta name=\"calibre:timestamp\"/></opf:metadata><opf:manifest><opf:item id=\"c\"/>"
       "</opf:manifest><opf:spine/></opf:package>",
       "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\">\n    <opf:metadata>\n        <opf:meta name=\"cover\" "
       "content=\"c\"/>\n    </opf:metadata>\n    <opf:manifest>\n        <opf:item id=\"c\" "
       "properties=\"cover-image\"/>\n    </opf:manifest>\n    <opf:spine/>\n</opf:package>\n"},
      {"no declaration in, none out; CR LF to LF; empty spine self-closing",
       "<package>\r\n  <metadata>\r\n    <dc:title>A\r\nB</dc:title>\r\n  </metadata>\r\n  <spine>\r\n  </spine>\r\n"
       "</package>\r\n",
       "<package>\n    <metadata>\n        <dc:title>A\nB</dc:title>\n    </metadata>\n    <spine/>\n</package>\n"},
      {"declaration of another encoding kept as it is",
       "<?xml version='1.0' encoding='windows-1252'?><package/>",
       "<?xml version='1.0' encoding='windows-1252'?>\n<package/>\n"},
      {"quotes and CDATA come out escaped",
       "<package><metadata><dc:title>Tom's \"Book\"</dc:title><dc:description><![CDATA[<p>a & b</p>]]>"
       "</dc:description></metadata></package>",
       "<package>\n    <metadata>\n        <dc:title>Tom&apos;s &quot;Book&quot;</dc:title>\n        "
       "<dc:description>&lt;p&gt;a &amp; b&lt;/p&gt;</dc:description>\n    </metadata>\n</package>\n"},
      {"comments and doctype each on a line at their level",
       "<?xml version=\"1.0\"?><!DOCTYPE package><!-- top --><package><!-- in --><metadata><!-- deep -->"
       "</metadata></package>",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE package>\n<!-- top -->\n<package>\n    <!-- in -->\n    <metadata>\n"
       "        <!-- deep -->\n    </metadata>\n</package>\n"},
      {"mismatched end tag accepted, written correctly", "<package><metadata></manifest></package>",
       "<package>\n    <metadata/>\n</package>\n"},
      {"byte-order mark stays in front of the declaration",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<package/>", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<package/>\n"},
  };
  for (const Case& c : cases) {
    Out out = transform(c.in);
    ASSERT_FALSE(out.err) << c.name << ": " << out.err.message();
    EXPECT_EQ(out.bytes, c.want) << c.name;
    // The output is a fixed point of the transform.
    Out again = transform(out.bytes);
    ASSERT_FALSE(again.err) << c.name;
    EXPECT_EQ(again.bytes, out.bytes) << c.name << " (second pass)";
  }
}

// Where a second pass is known to differ: text before a child, and a carriage
// return kept from a character reference.
TEST(TransformOPF, NotIdempotentWhereExpected) {
  // The reference to character 13 is written as a raw carriage return, which XML reading turns
  // into other white space, so the second output cannot repeat it. A change that makes either
  // input stable fails here. The title page step keeps no tree for these same two kinds of input.
  for (const char* in : {"<package><metadata>text<meta/></metadata></package>", "<package a=\"x&#13;y\"/>"}) {
    Out first = transform(in);
    ASSERT_FALSE(first.err) << in;
    Out second = transform(first.bytes);
    ASSERT_FALSE(second.err) << in;
    EXPECT_NE(first.bytes, second.bytes) << in;
  }
}

class FailingWriter : public dq::io::Writer {
 public:
  dq::Error write(std::string_view) override { return dq::Error("no space left on device"); }
};

class FailingReader : public dq::io::Reader {
 public:
  // Zero bytes together with an error, which has to be told apart from a plain end of input.
  dq::io::ReadResult read(std::span<char>) override { return {0, dq::Error("read failed")}; }
};

TEST(TransformOPF, Errors) {
  for (const char* in : {"<package><item id=cover/></package>", "<package>&nbsp;</package>",
                         "<?xml version=\"1.1\"?><package/>", "<package/></package>\n"}) {
    Out out = transform(in);
    ASSERT_TRUE(out.err) << in;
    // Searching backwards from position 0 can match at the very start or nowhere, so this is a
    // prefix check; the wording after the prefix is left open.
    EXPECT_EQ(out.err.message().rfind("parse: XML syntax error on line 1: ", 0), 0u) << out.err.message();
    // Parsing has to succeed before the first byte is written, or a broken document would leave
    // partial output.
    EXPECT_EQ(out.bytes, "") << in;
  }

  kepub::Converter c;
  FailingReader fr;
  dq::io::Buffer b;
  EXPECT_EQ(c.TransformOPF(b, fr).message(), "parse: read failed");

  // Nesting whose indentation would take gigabytes stops with an error and
  // a bounded amount written.
  std::string deep;
  // No end tag is given, yet the expected error comes from rendering, so unclosed elements get
  // past the parser. At four spaces a level the start tags alone need 4 * (0 + 1 + ... + 19999),
  // about 800 million bytes of indentation. The limit of 33,554,432 bytes is reached near level
  // 4,096.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  Out huge = transform(deep);
  EXPECT_EQ(huge.err.message(), "render: package document over 32 MiB when written");
  EXPECT_LE(huge.bytes.size(), std::size_t{32} << 20);

  dq::io::ViewReader r("<package/>");
  FailingWriter fw;
  // The document is valid, so the writer alone can cause the error; its own message follows the
  // render prefix.
  dq::Error e = c.TransformOPF(fw, r);
  EXPECT_EQ(e.message(), "render: no space left on device");
}

}  // namespace
