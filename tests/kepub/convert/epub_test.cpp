// Reading the container and the manifest, and the junk filter.
#include "kepub/convert/epub.h"

#include <gtest/gtest.h>

#include "internal/zip/zip.h"
#include "kepub/convert/lower.h"
#include "tests/kepub/convert/map_tree.h"

namespace {

using kepub::testing::MapTree;

// The version is passed as the whole attribute with its leading space, so a case can change it or
// leave it out with "". The XML declaration at the front is 21 characters long, and the "other
// encoding" case cuts off just that many to put its own in place.
std::string container(std::string_view rootfiles, std::string_view version = R"( version="1.0")") {
  return R"(<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container")" +
         std::string(version) + "><rootfiles>" + std::string(rootfiles) + "</rootfiles></container>";
}

// The first rootfile with the package media type wins, wherever it stands in the list. Its path
// comes back as written: "x//./a.opf" is not cleaned. A package rootfile without a full-path is no
// error here but gives an empty path. Elements count by namespace, so a prefix makes no
// difference.
TEST(EpubPackage, FindsThePackageDocument) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want;
  };
  const Case cases[] = {
      {"plain", container(R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"),
       "OEBPS/content.opf"},
      {"second rootfile",
       container(R"(<rootfile full-path="a.xhtml" media-type="application/xhtml+xml"/>)"
                 R"(<rootfile full-path="b.opf" media-type="application/oebps-package+xml"/>)"),
       "b.opf"},
      {"first of two", container(R"(<rootfile full-path="x//./a.opf" media-type="application/oebps-package+xml"/>)"
                                 R"(<rootfile full-path="b.opf" media-type="application/oebps-package+xml"/>)"),
       "x//./a.opf"},
      {"empty path", container(R"(<rootfile media-type="application/oebps-package+xml"/>)"), ""},
      {"prefixed root",
       R"(<o:container xmlns:o="urn:oasis:names:tc:opendocument:xmlns:container" version="1.0"><o:rootfiles>)"
       R"(<o:rootfile full-path="p.opf" media-type="application/oebps-package+xml"/></o:rootfiles></o:container>)",
       "p.opf"},
  };
  for (const Case& c : cases) {
    // The tree holds the container alone, so these cases pass without the package document being
    // there.
    MapTree tree{{"META-INF/container.xml", c.xml}};
    auto got = kepub::epubPackage(tree);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The media type must match in exact case, and a missing version is reported like a wrong one, as
// "". The version is quoted after the XML is decoded: a&quot;b is read as a"b and printed as
// "a\"b".
TEST(EpubPackage, Failures) {
  const std::string good = R"(<rootfile full-path="a.opf" media-type="application/oebps-package+xml"/>)";
  struct Case {
    const char* name;
    std::string xml;  // empty: no container file
    const char* want;
  };
  const Case cases[] = {
      {"missing", "", "parse OCF container: open META-INF/container.xml: file does not exist"},
      {"version 1.1", container(good, R"( version="1.1")"), R"(parse OCF container: invalid OCF version "1.1")"},
      {"no version", container(good, ""), R"(parse OCF container: invalid OCF version "")"},
      {"quoted version", container(good, R"( version="a&quot;b")"),
       R"(parse OCF container: invalid OCF version "a\"b")"},
      {"no package media type",
       container(R"(<rootfile full-path="a.opf" media-type="APPLICATION/OEBPS-PACKAGE+XML"/>)"),
       "parse OCF container: no valid package documents found"},
      {"no rootfiles", container(""), "parse OCF container: no valid package documents found"},
      {"root without namespace", R"(<container version="1.0"><rootfiles>)" + good + "</rootfiles></container>",
       "parse OCF container: expected element <container>"},
      {"malformed", "<container", "parse OCF container: XML syntax error on line 1"},
      {"other encoding",
       R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + container(good).substr(21),
       "parse OCF container: XML syntax error on line 1: encoding ISO-8859-1 is not supported"},
  };
  for (const Case& c : cases) {
    MapTree tree;
    // An empty text adds no file at all, which is how the "missing" case gets its error.
    if (!c.xml.empty()) tree.files_["META-INF/container.xml"] = c.xml;
    auto got = kepub::epubPackage(tree);
    ASSERT_FALSE(got.ok()) << c.name;
    // Only the start is compared, so the cases for malformed XML don't depend on the parser's
    // wording after the line number.
    EXPECT_EQ(got.error().message().substr(0, std::string_view(c.want).size()), c.want) << c.name;
  }
  // The cause stays attached.
  MapTree tree{{"META-INF/container.xml", "<"}};
  auto got = kepub::epubPackage(tree);
  // The cause carries the parser's message without the "parse OCF container: " in front. The 16
  // characters are the length of "XML syntax error".
  EXPECT_EQ(got.error().cause().message().substr(0, 16), "XML syntax error");
}

std::string opf(std::string_view items) {
  return R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>)" + std::string(items) +
         "</manifest></package>";
}

// Each href is joined to the folder of the package document and cleaned. From "OEBPS/content.opf",
// "../ch1.xhtml" climbs out to "ch1.xhtml" and "./a//b.xhtml" becomes "OEBPS/a/b.xhtml". Percent
// escapes and fragments stay as written, and an item listed twice is returned twice.
TEST(EpubContentDocuments, ListsContentDocumentsInManifestOrder) {
  struct Case {
    const char* name;
    const char* pkg;
    std::string xml;
    std::vector<std::string> want;
  };
  // Either sign is enough: "noext" gets in by its media type, "svg.html" by its extension in spite
  // of an image type. Media types are compared in exact case, so "TEXT.txt" stays out, but
  // extensions are not, so "upper.HTM" gets in. Only the ending of the last path element counts,
  // which rules out "x.xhtml.bak" and "dir.xhtml/file". In the namespace case the item must belong
  // to the package namespace and sit in a manifest, though o:href passes as an href and a second
  // manifest is read as well.
  const Case cases[] = {
      {"folder joined", "OEBPS/content.opf",
       opf(R"(<item href="Text/ch1.xhtml" media-type="application/xhtml+xml"/>)"
           R"(<item href="../ch1.xhtml" media-type="application/xhtml+xml"/>)"
           R"(<item href="./a//b.xhtml" media-type="application/xhtml+xml"/>)"),
       {"OEBPS/Text/ch1.xhtml", "ch1.xhtml", "OEBPS/a/b.xhtml"}},
      {"at the root", "content.opf", opf(R"(<item href="ch1.xhtml" media-type="application/xhtml+xml"/>)"),
       {"ch1.xhtml"}},
      {"by media type or extension", "content.opf",
       opf(R"(<item href="noext" media-type="application/xhtml+xml"/>)"
           R"(<item href="svg.html" media-type="image/svg+xml"/>)"
           R"(<item href="TEXT.txt" media-type="TEXT/HTML"/>)"
           R"(<item href="upper.HTM" media-type="TEXT/HTML"/>)"
           R"(<item href="h.html" media-type="text/html"/>)"
           R"(<item href="x.xhtml.bak" media-type="text/plain"/>)"
           R"(<item href="dir.xhtml/file" media-type="text/plain"/>)"
           R"(<item href="cover.jpg" media-type="image/jpeg"/>)"),
       {"noext", "svg.html", "upper.HTM", "h.html"}},
      {"not decoded, fragment kept, duplicates kept", "content.opf",
       opf(R"(<item href="ch%201.xhtml" media-type="application/xhtml+xml"/>)"
           R"(<item href="ch1.xhtml#start" media-type="application/xhtml+xml"/>)"
           R"(<item href="ch1.xhtml#start" media-type="application/xhtml+xml"/>)"),
       {"ch%201.xhtml", "ch1.xhtml#start", "ch1.xhtml#start"}},
      {"items outside the manifest or namespace", "content.opf",
       R"(<package xmlns="http://www.idpf.org/2007/opf" xmlns:o="urn:other"><item href="a.xhtml"/>)"
       R"(<manifest><o:item href="b.xhtml"/><item xmlns="" href="c.xhtml"/><item o:href="d.xhtml"/></manifest>)"
       R"(<manifest><item href="e.xhtml"/></manifest></package>)",
       {"d.xhtml", "e.xhtml"}},
      {"empty manifest", "content.opf", opf(""), {}},
  };
  for (const Case& c : cases) {
    MapTree tree{{c.pkg, c.xml}};
    auto got = kepub::epubContentDocuments(tree, c.pkg);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Paths are looked up in exact case, and an empty path is reported like a missing file. The root
// needs the exact namespace: one more slash at its end makes it a wrong root.
TEST(EpubContentDocuments, Failures) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"missing", "OEBPS/content.opf", "parse OPF package: open OEBPS/content.opf: file does not exist"},
      {"empty path", "", "parse OPF package: open : file does not exist"},
      {"wrong case", "oebps/Content.opf", "parse OPF package: open oebps/Content.opf: file does not exist"},
      {"malformed", "bad.opf", "parse OPF package: XML syntax error on line 1"},
      {"wrong root", "wrong.opf", "parse OPF package: expected element <package>"},
  };
  // All cases share this tree. Its sound package is "OEBPS/Content.opf", so the "missing" and
  // "wrong case" paths each differ from it only in case.
  MapTree tree{{"OEBPS/Content.opf", opf("")},
               {"bad.opf", "<package"},
               {"wrong.opf", R"(<package xmlns="http://www.idpf.org/2007/opf/"/>)"}};
  for (const Case& c : cases) {
    auto got = kepub::epubContentDocuments(tree, c.path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().substr(0, std::string_view(c.want).size()), c.want)
        << c.name << ": " << got.error().message();
  }
}

// Names are judged after cleaning, so "a/Thumbs.db//" and "a/../__MACOSX/x" match. Junk file names
// count in any folder but in exact case: ".DS_STORE" matches and ".DS_Store" does not. For
// __MACOSX only what lies directly in a folder of that name at the root matches;
// "__MACOSX/OEBPS/._ch1.xhtml" is one level too deep, and "OEBPS/__MACOSX/x" is not at the root.
// The folder itself matches only with its slash.
TEST(TransformFileFilter, MatchesJunkOnly) {
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {".DS_STORE", true},          {"OEBPS/Thumbs.db", true},       {"images/thumbs.db", true},
      {"iTunesMetadata.plist", true}, {"iTunesArtwork.plist", true}, {"a/calibre_bookmarks.txt", true},
      {"__MACOSX/._cover.jpg", true}, {"__MACOSX/", true},           {"__MACOSX//x", true},
      {"OEBPS/.DS_STORE/", true},   {".DS_Store", false},            {"THUMBS.DB", false},
      {"__MACOSX/OEBPS/._ch1.xhtml", false}, {"OEBPS/__MACOSX/x", false}, {"__MACOSX", false},
      {"", false},                  {"/", false},                    {"OEBPS/ch1.xhtml", false},
      {"./__MACOSX/x", true},       {"a/../__MACOSX/x", true},       {"a/Thumbs.db//", true},
  };
  // The quotes around the name make the empty one visible in a failure message.
  for (const Case& k : cases) EXPECT_EQ(kepub::transformFileFilter(k.name), k.want) << '"' << k.name << '"';
}

// The result may differ in length from the input, so a caller can't reuse offsets: İ goes from two
// bytes to three, as an i and a combining dot, and ẞ from three to two. Whole characters are
// mapped, not single bytes; for Σ both bytes change, CE A3 to CF 83. The last case has a byte that
// UTF-8 never uses and a lead byte with nothing after it; both pass through unchanged while the A
// before them is still lowered.
TEST(LowerFull, MapsEveryScriptByTheFullMapping) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Text/Chapter1.XHTML", "text/chapter1.xhtml"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"\xD0\x9A\xD0\x9D\xD0\x98\xD0\x93\xD0\x90", "\xD0\xBA\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB0"},  // КНИГА
      {"\xD4\xB1", "\xD5\xA1"},                                    // Armenian Ա
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ takes two characters
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                // ẞ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                    // Deseret, outside the BMP
      {"\xE6\x9B\xB8", "\xE6\x9B\xB8"},                            // no case
      {"A\xFF\xC3", "a\xFF\xC3"},                                  // invalid bytes kept
  };
  for (const Case& c : cases) EXPECT_EQ(kepub::lowerFull(c.in), c.want) << c.in;
}

}  // namespace
