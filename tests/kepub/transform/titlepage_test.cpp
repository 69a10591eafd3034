/*
 * Checks the blank title page step: deciding if a book needs the page, adding it to the package
 * document, and the converter call that does both. Books are MemTree maps from path to content,
 * filled with documents built by opfWith, item and html. The decision follows the spine to the
 * first document and judges its name and body; the addition is compared byte for byte. The package
 * buffer is both input and output, so the tests also look at it where nothing should change. A
 * kept tree and a planned lead are each run beside the plain route and must agree with it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kepub/converter.h"
#include "kepub/transform/titlepage_steps.h"

namespace {

// A book held in memory, opened by exact path like the zip tree.
class MemTree final : public dq::fs::Tree {
 public:
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> files;

  // Names are looked up as given, without cleaning, so the case with ./a/../ch1.xhtml passes only
  // if the code under test cleans the path first. A missing file is an error value, not a null
  // reader.
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override {
    auto it = files.find(name);
    if (it == files.end()) return dq::Error("open " + std::string(name) + ": file does not exist");
    return std::unique_ptr<dq::io::Reader>(std::make_unique<dq::io::ViewReader>(it->second));
  }
  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override {
    auto it = files.find(name);
    if (it == files.end()) return dq::Error("stat " + std::string(name) + ": file does not exist");
    return dq::fs::FileInfo{std::string(name), it->second.size(), false, 0};
  }
  // Listing is refused, so code that came to depend on reading folders would get an error here.
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view) override {
    return dq::Error("not a folder");
  }
};

// The pieces go in unescaped, so callers can pass character references, other encodings or stray
// elements. The namespace is declared because the decision refuses a package element outside it,
// as PackageErrors shows.
std::string opfWith(const std::string& manifest, const std::string& spine, const std::string& decl = "") {
  return decl + "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/><manifest>" + manifest +
         "</manifest><spine>" + spine + "</spine></package>";
}

// The id and href are not escaped either: an id given with a numeric reference reaches the parser
// as that reference.
std::string item(const std::string& id, const std::string& href) {
  return "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
}

// No white space surrounds the argument, so an empty one gives a body with no children, and the
// part in front of the content has a fixed length of 93 bytes.
std::string html(const std::string& body) {
  return "<!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title></head><body>" + body +
         "</body></html>";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The default path sets the folder that hrefs are resolved against: ch1.xhtml is looked up as
// OEBPS/ch1.xhtml.
dq::Result<bool> required(MemTree& tree, const std::string& opf, std::string_view path = "OEBPS/content.opf") {
  dq::io::ViewReader r(opf);
  return kepub::transformDummyTitlepageRequired(tree, path, r);
}

// The first document decides: its name, then what its body holds.
TEST(TitlepageRequired, FirstDocument) {
  struct Case {
    const char* name;
    std::string href;  // as the manifest gives it
    std::string file;  // path in the book, empty for none
    std::string content;
    bool want;
  };
  // Eight letters and a space, so each repeat adds one long word. A word is long from 4 bytes on:
  // the 3 bytes of "the" add nothing, while two accented letters of 2 bytes each add one. With no
  // image and no paragraph, 5 to 20 long words mean no page, while 4 or 21 call for one.
  const std::string longWord = "lumquist ";
  // An image makes up for missing words: one image with a short caption needs no page, nor do four
  // images alone, but five images call for one, and so do five paragraphs even beside an image.
  // The list is not const because the loop below appends to it.
  std::vector<Case> cases = {
      {"empty body", "ch1.xhtml", "OEBPS/ch1.xhtml", html(""), true},
      {"cover in the name", "cover.xhtml", "OEBPS/cover.xhtml", html(""), false},
      {"Cover in the name", "Cover.html", "OEBPS/Cover.html", html(""), false},
      {"title in the name", "text/titlepage.xhtml", "OEBPS/text/titlepage.xhtml", html(""), false},
      {"Title in the name", "Title.htm", "OEBPS/Title.htm", html(""), false},
      {"cover in a folder name only", "cover/ch1.xhtml", "OEBPS/cover/ch1.xhtml", html(""), true},
      {"the page added earlier", "lumquist-titlepage-dummy.xhtml", "OEBPS/lumquist-titlepage-dummy.xhtml", html(""),
       false},
      {"21 long words in a div", "ch1.xhtml", "OEBPS/ch1.xhtml", html("<div>" + repeat(longWord, 21) + "</div>"), true},
      {"20 long words", "ch1.xhtml", "OEBPS/ch1.xhtml", html("<div>" + repeat(longWord, 20) + "</div>"), false},
      {"long words add up over text nodes", "ch1.xhtml", "OEBPS/ch1.xhtml",
       html(repeat("<span>" + repeat(longWord, 3) + "</span>", 7)), true},
      {"4 long words and no image", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat(longWord, 4)), true},
      {"5 long words and no image", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat(longWord, 5)), false},
      {"short words do not count", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat("the ", 40)), true},
      {"a word of 4 bytes in 2 characters counts", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat("\xC3\xA9\xC3\xA9 ", 5)),
       false},
      {"Unicode white space separates words", "ch1.xhtml", "OEBPS/ch1.xhtml",
       html("wordword\xC2\xA0wordword\xE3\x80\x80wordword\xE2\x80\x83wordword\nwordword"), false},
      {"a zero-width space does not cut words", "ch1.xhtml", "OEBPS/ch1.xhtml",
       html("wordword\xE2\x80\x8Bwordword\xE2\x80\x8Bwordword"), true},
      {"five paragraphs", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat("<p>x</p>", 5) + "<img src=\"a.png\"/>"), true},
      {"four full paragraphs: their text is not counted", "ch1.xhtml", "OEBPS/ch1.xhtml",
       html(repeat("<p>" + repeat(longWord, 30) + "</p>", 4)), true},
      {"one image and a short caption", "ch1.xhtml", "OEBPS/ch1.xhtml",
       html("<div><img src=\"a.png\" alt=\"x\"/><span>Frontispiece</span></div>"), false},
      {"an svg is an image", "ch1.xhtml", "OEBPS/ch1.xhtml", html("<svg><text>a b</text></svg>"), false},
      {"four images", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat("<img src=\"a.png\"/>", 4)), false},
      {"five images", "ch1.xhtml", "OEBPS/ch1.xhtml", html(repeat("<img src=\"a.png\"/>", 5)), true},
      {"text outside the body is not counted", "ch1.xhtml", "OEBPS/ch1.xhtml",
       "<html><head><title>" + repeat(longWord, 30) + "</title></head><body></body></html>", true},
      {"a frameset document has no body", "ch1.html", "OEBPS/ch1.html",
       "<html><head></head><frameset><frame src=\"a.html\"/></frameset></html>", false},
      {"bytes taken as UTF-8, with a byte-order mark in front", "ch1.xhtml", "OEBPS/ch1.xhtml",
       "\xEF\xBB\xBF" + html(repeat("\xC3\xA9t\xC3\xA9 ", 5)), false},
      {"extension in capitals", "CH1.XHTML", "OEBPS/CH1.XHTML", html(""), true},
      {".html accepted", "ch1.html", "OEBPS/ch1.html", html(""), true},
      {".xhtm refused", "ch1.xhtm", "OEBPS/ch1.xhtm", html(""), false},
      {"fragment after the extension refused", "ch1.xhtml#top", "OEBPS/ch1.xhtml", html(""), false},
      {"dot in a folder only: no extension", "v1.0/ch1", "OEBPS/v1.0/ch1", html(""), false},
      {"percent-encoded href is not decoded", "ch%201.xhtml", "OEBPS/ch 1.xhtml", html(""), false},
      {"missing file", "ch1.xhtml", "", "", false},
      {"leading slash joined below the package folder", "/ch1.xhtml", "OEBPS/ch1.xhtml", html(""), true},
      {"dot segments cleaned", "./a/../ch1.xhtml", "OEBPS/ch1.xhtml", html(""), true},
      // Held under that name by a tree that would open it.
      {"climbing out of the book", "../../ch1.xhtml", "../ch1.xhtml", html(""), false},
  };
  // Skipped elements hide their words and images: one image outside them,
  // and what is inside would make the page required if it were counted (an
  // image start tag would break out of math, so math holds words alone).
  for (const std::string tag : {"pre", "script", "style", "math", "audio", "video"}) {
    // Were they counted, the 30 words would exceed 20, and the five images with the one outside
    // would make six; either is enough to turn the answer to true.
    std::string inside = repeat(longWord, 30) + (tag == "math" ? "" : repeat("<img src=\"a.png\"/>", 5));
    cases.push_back({"skipped element", "ch1.xhtml", "OEBPS/ch1.xhtml",
                     html("<img src=\"a.png\"/><" + tag + ">" + inside + "</" + tag + ">"), false});
  }
  for (const Case& c : cases) {
    MemTree tree;
    // An empty path leaves the tree without the document. The expected answer is then false with
    // no error, the same as for a refused extension.
    if (!c.file.empty()) tree.files[c.file] = c.content;
    auto got = required(tree, opfWith(item("c1", c.href), "<itemref idref=\"c1\"/>"));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // The content is printed because the six cases for skipped elements share one name.
    EXPECT_EQ(*got, c.want) << c.name << ": " << c.content;
  }
}

// The spine and manifest lead to the first document.
TEST(TitlepageRequired, ReadingOrder) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string spine;
    bool want;
  };
  // a.xhtml has an empty body (page required); cover.xhtml and b.png do not.
  const std::vector<Case> cases = {
      {"first itemref decides", item("a", "a.xhtml") + item("c", "cover.xhtml"),
       "<itemref idref=\"a\"/><itemref idref=\"c\"/>", true},
      {"non-linear first is passed over", item("a", "a.xhtml") + item("c", "cover.xhtml"),
       "<itemref idref=\"a\" linear=\"no\"/><itemref idref=\"c\"/>", false},
      {"linear No counts as linear", item("a", "a.xhtml") + item("c", "cover.xhtml"),
       "<itemref idref=\"a\" linear=\"No\"/><itemref idref=\"c\"/>", true},
      {"prefixed linear attribute read by local name", item("a", "a.xhtml") + item("c", "cover.xhtml"),
       "<itemref idref=\"a\" opf:linear=\"no\" xmlns:opf=\"http://www.idpf.org/2007/opf\"/><itemref idref=\"c\"/>",
       false},
      {"every itemref non-linear", item("a", "a.xhtml"), "<itemref idref=\"a\" linear=\"no\"/>", false},
      {"empty spine", item("a", "a.xhtml"), "", false},
      {"empty idref", item("", "a.xhtml"), "<itemref idref=\"\"/><itemref idref=\"a\"/>", false},
      {"no manifest item for the idref", item("a", "a.xhtml"), "<itemref idref=\"z\"/>", false},
      {"idref compared exactly", item("a", "a.xhtml"), "<itemref idref=\"A\"/>", false},
      {"a later item with the id replaces the href", item("a", "cover.xhtml") + item("a", "a.xhtml"),
       "<itemref idref=\"a\"/>", true},
      {"an unsuitable item ends the search at once", item("a", "b.png") + item("a", "a.xhtml"),
       "<itemref idref=\"a\"/>", false},
      {"media type not consulted", "<item id=\"a\" href=\"a.xhtml\" media-type=\"image/png\"/>",
       "<itemref idref=\"a\"/>", true},
      {"only items that are children of the manifest", "<x>" + item("a", "a.xhtml") + "</x>", "<itemref idref=\"a\"/>",
       false},
  };
  // Two items with the same id show how the manifest is searched. With cover.xhtml and then
  // a.xhtml the later href wins, so the empty a.xhtml is judged and the answer is true. With b.png
  // first, the unsuitable extension ends the search before a.xhtml is looked at, and the answer is
  // false.
  for (const Case& c : cases) {
    MemTree tree;
    tree.files["OEBPS/a.xhtml"] = html("");
    tree.files["OEBPS/cover.xhtml"] = html("");
    // Stored although it is no document, so that the refusal of b.png rests on its extension and
    // not on a missing file.
    tree.files["OEBPS/b.png"] = "\x89PNG";
    auto got = required(tree, opfWith(c.manifest, c.spine));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // A package document at the top of the book finds its documents there.
  MemTree top;
  top.files["a.xhtml"] = html("");
  // With no folder in the package path the href has to be looked up bare, with neither a folder
  // nor a slash in front.
  auto got = required(top, opfWith(item("a", "a.xhtml"), "<itemref idref=\"a\"/>"), "content.opf");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got);

  // Elements in the package namespace under any prefix.
  MemTree pre;
  pre.files["OEBPS/a.xhtml"] = html("");
  got = required(pre,
                 "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\"><opf:manifest><opf:item id=\"a\" "
                 "href=\"a.xhtml\"/></opf:manifest><opf:spine><opf:itemref idref=\"a\"/></opf:spine></opf:package>");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got);
}

// A first document longer than its start gets the answer the whole of it
// gives, whatever the start alone would say.
TEST(TitlepageRequired, LongFirstDocument) {
  const std::string longWord = "lumquist ";
  // The comment is by itself longer than the start, so whatever follows it lies past the cut. It
  // adds no words, images or paragraphs of its own.
  const std::string pad = "<!--" + std::string(kepub::kTitlepageStartBytes, '-') + "-->";
  // Comment bytes in front that put the cut right after `upTo` in `body`.
  auto cutAfter = [&](const std::string& body, const std::string& upTo) {
    // Measured with an empty comment in place, at is the offset just past upTo. Filling that
    // comment with kTitlepageStartBytes - at dashes moves the offset to kTitlepageStartBytes
    // exactly. For the broken word, at is 292: 93 bytes up to the body's content, 7 of comment, 5
    // of div, 180 of words and 7 of "abc&nbs". It must not exceed the constant, as the unsigned
    // subtraction would wrap, and upTo must not occur earlier in the page.
    const std::size_t at = html("<!---->" + body).find(upTo) + upTo.size();
    return html("<!--" + std::string(kepub::kTitlepageStartBytes - at, '-') + "-->" + body);
  };
  const std::string frameset = "<frameset><frame src=\"a.html\"/></frameset></html>";
  const struct {
    const char* name;
    std::string content;
    bool want;
  } cases[] = {
      {"words at the start", html(repeat(longWord, 22) + pad), true},
      {"paragraphs at the start", html(repeat("<p>x</p>", 5) + "<img src=\"a.png\"/>" + pad), true},
      {"words after the start", html("<img src=\"a.png\"/>" + pad + repeat(longWord, 30)), true},
      {"an image page, padded", html("<img src=\"a.png\"/>" + pad + "<span>Plate</span>"), false},
      // The start reads "abc&nbs" as one more long word; the whole has 20.
      {"a word broken off by the cut",
       cutAfter("<div>" + repeat(longWord, 20) + "abc&nbsp;</div>" + pad, "&nbs"), false},
      // A frameset after the start takes the body away, unless text in the
      // body came before it: no page, whatever the start holds.
      {"empty paragraphs at the start, a frameset after it",
       "<html><head></head>" + repeat("<p> </p>", 5) + pad + frameset, false},
      {"words in noscript at the start, a frameset after it",
       "<html><head></head><noscript>" + repeat(longWord, 30) + "</noscript>" + pad + frameset, false},
      {"paragraphs with text at the start, a frameset after it",
       "<html><head></head>" + repeat("<p>x</p>", 5) + pad + frameset, true},
  };
  for (const auto& c : cases) {
    // A content that fitted into the start would say nothing about the cut. The padding is sized
    // from the constant, so the cases follow when it changes.
    ASSERT_GT(c.content.size(), kepub::kTitlepageStartBytes) << c.name;
    MemTree tree;
    tree.files["OEBPS/ch1.xhtml"] = c.content;
    auto got = required(tree, opfWith(item("c1", "ch1.xhtml"), "<itemref idref=\"c1\"/>"));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The walk keeps its own stack: a deep first document is judged like any other.
TEST(TitlepageRequired, DeepDocument) {
  MemTree tree;
  // None of the 100,000 div elements is closed, so the text lies at the bottom of all of them. A
  // walk that called itself once per level could run out of call stack here; 21 long words are one
  // over the limit, hence the expected page.
  tree.files["OEBPS/a.xhtml"] = html(repeat("<div>", 100000) + repeat("wordword ", 21));
  auto got = required(tree, opfWith(item("a", "a.xhtml"), "<itemref idref=\"a\"/>"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got);
}

TEST(TitlepageRequired, PackageErrors) {
  // In order: no namespace, a foreign namespace, two encodings other than UTF-8, a document that
  // ends with elements open, and plain text. The decision is stricter here than the rewriting:
  // transformDummyTitlepageAdd takes a package without a namespace, and TransformOPF takes a
  // windows-1252 declaration.
  const std::vector<std::string> bad = {
      "<package><manifest/><spine/></package>",
      "<package xmlns=\"http://example.com/other\"/>",
      opfWith("", "", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
      opfWith("", "", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>"),
      "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>",
      "not xml",
  };
  for (const std::string& opf : bad) {
    MemTree tree;
    kepub::Converter c;
    dq::io::Buffer b;
    // The call goes through the converter instead of required(), since the buffer has to be seen
    // afterwards: it must still hold the input byte for byte.
    b.bytes() = opf;
    kepub::TitlepageResult res = c.TransformDummyTitlepage(tree, "OEBPS/content.opf", b);
    ASSERT_TRUE(res.err) << opf;
    // Two prefixes are stacked, one for the step that failed and one for the parse inside it. What
    // follows them is left open.
    EXPECT_EQ(res.err.message().rfind("check if dummy titlepage is required: parse OPF package: ", 0), 0u)
        << res.err.message();
    // On this path add stays false and there is no reader, unlike a failure while adding, where
    // add is already true.
    EXPECT_FALSE(res.add);
    EXPECT_FALSE(res.content);
    EXPECT_EQ(b.bytes(), opf);
  }
  // UTF-8 in any letter case is accepted.
  MemTree tree;
  // The spine is empty, so an accepted document answers false; a refused encoding would show up as
  // an error instead.
  auto got = required(tree, opfWith("", "", "<?xml version=\"1.0\" encoding=\"Utf-8\"?>"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(*got);
}

TEST(TitlepagePage, FixedContent) {
  // These bytes go into converted books as they are, so a deliberate change to the page has to be
  // made here as well, in both the text and the length.
  std::string_view page = kepub::titlepageContent();
  EXPECT_EQ(page.size(), 245u);
  EXPECT_EQ(page,
            "<!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><title></title></head>"
            "<body><p style=\"text-align: center; margin: 4em 0; font-size: .7em; font-style: italic;\">Page "
            "intentionally left blank by lumquist.</p></body></html>");
}

std::string readAll(dq::io::Reader& r) {
  std::string s;
  // Expect is used because the fatal assertions need a function that returns void. The reader is
  // drained, so a second call on the same one would find nothing left.
  EXPECT_FALSE(dq::io::readAll(r, s));
  return s;
}

TEST(TitlepageAdd, RewritesManifestAndSpine) {
  struct Case {
    const char* name;
    std::string packagePath;
    std::string in;
    std::string wantPath;
    std::string want;
  };
  // The expected shape is the same throughout: the new item comes last in the manifest, the new
  // itemref first in the spine, each with the prefix of its parent. A missing parent is skipped
  // without an error.
  const std::vector<Case> cases = {
      {"one itemref becomes two, the page first", "OEBPS/content.opf",
       "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\">\n    <manifest>\n        <item "
       "id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>\n    </manifest>\n    <spine>\n        "
       "<itemref idref=\"a\"/>\n    </spine>\n</package>\n",
       "OEBPS/lumquist-titlepage-dummy.xhtml",
       "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\">\n    <manifest>\n        <item "
       "id=\"a\" href=\"a.xhtml\" media-type=\"application/xhtml+xml\"/>\n        <item "
       "id=\"lumquist-titlepage-dummy\" href=\"lumquist-titlepage-dummy.xhtml\" "
       "media-type=\"application/xhtml+xml\"/>\n    </manifest>\n    <spine>\n        <itemref "
       "idref=\"lumquist-titlepage-dummy\"/>\n        <itemref idref=\"a\"/>\n    </spine>\n</package>\n"},
      {"before non-linear entries too, at the top level", "content.opf",
       "<package><manifest/><spine toc=\"ncx\"><itemref idref=\"n\" linear=\"no\"/><itemref idref=\"a\"/></spine>"
       "</package>",
       "lumquist-titlepage-dummy.xhtml",
       "<package>\n    <manifest>\n        <item id=\"lumquist-titlepage-dummy\" href=\"lumquist-titlepage-dummy.xhtml\" "
       "media-type=\"application/xhtml+xml\"/>\n    </manifest>\n    <spine toc=\"ncx\">\n        <itemref "
       "idref=\"lumquist-titlepage-dummy\"/>\n        <itemref idref=\"n\" linear=\"no\"/>\n        <itemref "
       "idref=\"a\"/>\n    </spine>\n</package>\n"},
      {"prefixes of manifest and spine carried over", "a/b/pkg.opf",
       "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\"><opf:manifest/><opf:spine/></opf:package>",
       "a/b/lumquist-titlepage-dummy.xhtml",
       "<opf:package xmlns:opf=\"http://www.idpf.org/2007/opf\">\n    <opf:manifest>\n        <opf:item "
       "id=\"lumquist-titlepage-dummy\" href=\"lumquist-titlepage-dummy.xhtml\" media-type=\"application/xhtml+xml\"/>"
       "\n    </opf:manifest>\n    <opf:spine>\n        <opf:itemref idref=\"lumquist-titlepage-dummy\"/>\n    "
       "</opf:spine>\n</opf:package>\n"},
      {"without a manifest the itemref is still added", "content.opf", "<package><spine/></package>",
       "lumquist-titlepage-dummy.xhtml",
       "<package>\n    <spine>\n        <itemref idref=\"lumquist-titlepage-dummy\"/>\n    </spine>\n</package>\n"},
      {"without a spine the item is still added", "content.opf", "<package><manifest/></package>",
       "lumquist-titlepage-dummy.xhtml",
       "<package>\n    <manifest>\n        <item id=\"lumquist-titlepage-dummy\" href=\"lumquist-titlepage-dummy.xhtml\" "
       "media-type=\"application/xhtml+xml\"/>\n    </manifest>\n</package>\n"},
      {"neither: only re-indented; nested ones are not the paths", "content.opf",
       "<package><metadata><manifest/><spine/></metadata></package>", "lumquist-titlepage-dummy.xhtml",
       "<package>\n    <metadata>\n        <manifest/>\n        <spine/>\n    </metadata>\n</package>\n"},
  };
  for (const Case& c : cases) {
    dq::io::Buffer b;
    b.bytes() = c.in;
    // The package document is rewritten inside b, while the page itself comes back separately as a
    // name and a reader for the caller to store.
    auto page = kepub::transformDummyTitlepageAdd(b, c.packagePath);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().message();
    // The name is a path in the book, so it takes the folder of the package document: a/b/pkg.opf
    // gives a/b/lumquist-titlepage-dummy.xhtml. The href in the manifest has no folder, as it is
    // relative to that document.
    EXPECT_EQ(page->name, c.wantPath) << c.name;
    // Content is handed back even when the document has neither manifest nor spine and so nothing
    // refers to the page.
    ASSERT_TRUE(page->content) << c.name;
    EXPECT_EQ(readAll(*page->content), kepub::titlepageContent()) << c.name;
    EXPECT_EQ(b.bytes(), c.want) << c.name;
  }
}

// Adding the page to the tree the package transform kept must give the bytes
// that reading its output back gives; where reading back would change the
// tree, nothing is kept and the bytes are read.
TEST(TitlepageAdd, KeptTreeAgreesWithReadingBack) {
  struct Case {
    const char* name;
    std::string in;
    // Tells if transformOPF is expected to leave a tree behind. A tab or line feed reference in a
    // value still allows it; a carriage return reference does not, because the raw character is
    // changed by reading.
    bool kept;
  };
  const std::string body =
      "<manifest><item id=\"a\" href=\"a.xhtml\"/></manifest><spine><itemref idref=\"a\"/></spine>";
  // Written without line breaks or a namespace, so the indentation in the output comes from the
  // transform alone.
  auto pkg = [&](const std::string& metadata) {
    return "<?xml version=\"1.0\"?><package>" + metadata + body + "</package>";
  };
  const std::vector<Case> cases = {
      {"plain", pkg("<metadata><dc:title>T &amp; \xC3\xA9</dc:title><meta name=\"cover\" content=\"a\"/></metadata>"),
       true},
      {"comments, directive, processing instruction", "<!DOCTYPE package [<!ENTITY x \"y\">]><!--c\r\n-->" +
       pkg("<?pi  d?><metadata/>"), true},
      {"tabs and line feeds in values", pkg("<metadata a=\"x&#9;y&#10;z\"/>"), true},
      {"empty and self-closed manifest and spine", "<package><metadata/><manifest></manifest><spine/></package>", true},
      {"self-closed with attributes, spine first, prefixed",
       "<opf:package><opf:spine toc=\"n\"/><opf:manifest id=\"m\"/></opf:package>", true},
      {"text in the manifest and first in the spine",
       "<package><manifest>t</manifest><spine>u</spine></package>", true},
      {"no manifest, a nested one elsewhere", "<package><metadata><manifest/></metadata><spine/></package>", true},
      {"neither", "<package/>", true},
      {"carriage return from a reference in a value", pkg("<metadata a=\"x&#13;y\"/>"), false},
      {"carriage return from a reference in text", pkg("<metadata><dc:title>x&#13;y</dc:title></metadata>"), false},
      {"text before a child", pkg("<metadata>text<meta/></metadata>"), false},
      {"text after a child", pkg("<metadata><meta/>text</metadata>"), true},
      {"texts joined by a removed element",
       pkg("<metadata><dc:title>a<meta name=\"calibre:timestamp\"/>b</dc:title></metadata>"), false},
      {"CDATA beside text", pkg("<metadata><dc:title>a<![CDATA[<b>]]></dc:title></metadata>"), false},
      {"space-only text beside a removed element",
       pkg("<metadata><dc:title> <meta name=\"calibre:timestamp\"/>x</dc:title></metadata>"), true},
  };
  for (const Case& c : cases) {
    dq::io::Buffer written;
    dq::io::ViewReader in(c.in);
    kepub::RewrittenOPF kept;
    ASSERT_FALSE(kepub::transformOPF(written, in, &kept)) << c.name;
    // For example, removing the calibre entry between "a" and "b" leaves two texts side by side in
    // the tree, while the written bytes read back as the single text "ab". Such a tree must not be
    // kept. White space alone beside the removed element does no harm.
    EXPECT_EQ(kept.tree != nullptr, c.kept) << c.name;
    dq::io::Buffer reread;
    // The reference result: the same bytes, but without a tree passed in, so they have to be
    // parsed.
    reread.bytes() = written.bytes();
    ASSERT_TRUE(kepub::transformDummyTitlepageAdd(reread, "content.opf").ok()) << c.name;
    // The reading route has been shown to work above; without a tree there is nothing to compare
    // it with.
    if (!kept.tree) continue;
    dq::io::Buffer fromKept;
    fromKept.bytes() = written.bytes();
    // The same kept value is passed again for the next buffer, so an addition must leave it fit
    // for use: a tree that held on to the new entries could give them twice.
    ASSERT_TRUE(kepub::transformDummyTitlepageAdd(fromKept, "content.opf", &kept).ok()) << c.name;
    EXPECT_EQ(fromKept.bytes(), reread.bytes()) << c.name;
    // From the kept tree nothing is read: a byte no reading takes stays where
    // it was, away from the entries.
    dq::io::Buffer unread;
    unread.bytes() = written.bytes();
    // Character 1 is not allowed in XML 1.0, so any parse of this buffer would fail. It replaces
    // the first byte.
    unread.bytes()[0] = '\x01';
    ASSERT_TRUE(kepub::transformDummyTitlepageAdd(unread, "content.opf", &kept).ok()) << c.name;
    // The rest equals the reference and the odd byte is still in front, so the entries are put
    // into the existing bytes and the document is not written out anew.
    EXPECT_EQ(unread.bytes(), "\x01" + reread.bytes().substr(1)) << c.name;
  }
}

TEST(TitlepageTransform, DecisionAndOptions) {
  const std::string needsPage = opfWith(item("a", "a.xhtml"), "<itemref idref=\"a\"/>");
  // The file name holds "cover", so the decision by itself is no page, although the body is as
  // empty as that of a.xhtml.
  const std::string hasCover = opfWith(item("a", "cover.xhtml"), "<itemref idref=\"a\"/>");
  struct Case {
    const char* name;
    // The second option counts only while the first is set: with force off and the value on,
    // hasCover still gets no page.
    bool force, forceValue;
    std::string opf;
    bool wantAdd;
  };
  const std::vector<Case> cases = {
      {"heuristic says yes", false, false, needsPage, true},
      {"heuristic says no", false, false, hasCover, false},
      {"forced on skips the heuristic", true, true, hasCover, true},
      {"forced off adds nothing", true, false, needsPage, false},
      {"forced value alone does nothing", false, true, hasCover, false},
  };
  for (const Case& c : cases) {
    MemTree tree;
    // Both files are in each tree, so the package document and the options alone decide the
    // outcome.
    tree.files["OEBPS/a.xhtml"] = html("");
    tree.files["OEBPS/cover.xhtml"] = html("");
    kepub::Converter conv;
    conv.dummyTitlepageForce = c.force;
    conv.dummyTitlepageForceValue = c.forceValue;
    dq::io::Buffer b;
    b.bytes() = c.opf;
    kepub::TitlepageResult res = conv.TransformDummyTitlepage(tree, "OEBPS/content.opf", b);
    ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
    EXPECT_EQ(res.add, c.wantAdd) << c.name;
    if (c.wantAdd) {
      EXPECT_EQ(res.name, "OEBPS/lumquist-titlepage-dummy.xhtml") << c.name;
      ASSERT_TRUE(res.content) << c.name;
      EXPECT_EQ(readAll(*res.content), kepub::titlepageContent()) << c.name;
      EXPECT_NE(b.bytes().find("<itemref idref=\"lumquist-titlepage-dummy\"/>"), std::string::npos) << c.name;
    } else {
      // A decision against the page leaves the whole result empty and the buffer untouched. It is
      // not even indented anew, although the document comes in on one line.
      EXPECT_TRUE(res.name.empty()) << c.name;
      EXPECT_FALSE(res.content) << c.name;
      EXPECT_EQ(b.bytes(), c.opf) << c.name;
    }
  }

  // Forced onto a package document the element tree cannot read.
  MemTree tree;
  kepub::Converter conv;
  // Forcing skips the check of the first document, so the bad markup is met only when the entries
  // are added. This is why the tree can stay empty.
  conv.dummyTitlepageForce = conv.dummyTitlepageForceValue = true;
  dq::io::Buffer b;
  b.bytes() = "<package><item id=x/></package>";
  kepub::TitlepageResult res = conv.TransformDummyTitlepage(tree, "content.opf", b);
  ASSERT_TRUE(res.err);
  // This prefix names the adding step, where PackageErrors has the one for the check, so the
  // message tells which of the two failed.
  EXPECT_EQ(res.err.message().rfind("apply title page fix: parse opf: XML syntax error on line 1: ", 0), 0u)
      << res.err.message();
  // Here add is true though nothing was added: it holds the decision, not the outcome. A caller
  // has to look at err before it uses add or content.
  EXPECT_TRUE(res.add);
  EXPECT_FALSE(res.content);
  EXPECT_EQ(b.bytes(), "<package><item id=x/></package>");
}

// A book converted before gets no second page.
TEST(TitlepageTransform, SecondConversionAddsNoSecondPage) {
  MemTree tree;
  tree.files["OEBPS/a.xhtml"] = html("");
  kepub::Converter conv;
  dq::io::Buffer b;
  b.bytes() = opfWith(item("a", "a.xhtml"), "<itemref idref=\"a\"/>");
  kepub::TitlepageResult first = conv.TransformDummyTitlepage(tree, "OEBPS/content.opf", b);
  ASSERT_FALSE(first.err) << first.err.message();
  // Fatal because the lines below read through the page's reader, which is there only when the
  // page was added.
  ASSERT_TRUE(first.add);
  // The converted book, read again.
  tree.files[first.name] = readAll(*first.content);
  // The tree now holds the page under the returned name and b holds the rewritten package
  // document, as a second conversion would find them.
  std::string once = b.bytes();
  // Neither by the heuristic nor when forced.
  for (bool force : {false, true}) {
    // Without force, the first document is now the added page, whose name contains "title", and
    // that alone answers no. With force the name is not consulted, so the page already in the
    // package has to be noticed in another way.
    conv.dummyTitlepageForce = conv.dummyTitlepageForceValue = force;
    kepub::TitlepageResult second = conv.TransformDummyTitlepage(tree, "OEBPS/content.opf", b);
    ASSERT_FALSE(second.err) << second.err.message();
    EXPECT_FALSE(second.add) << force;
    // An unchanged buffer also rules out a second manifest item or itemref that went in without
    // add being set.
    EXPECT_EQ(b.bytes(), once) << force;
  }
}

}  // namespace

// Planning reads the original package document for the check; the answer must
// be the one the rewritten document gives, where character references to
// white space have become the raw characters, read as spaces.
TEST(TitlepageTransform, PlannedLeadAgreesWithRewrittenPackage) {
  // Runs the converter's default options, so the decision is made from the first document and not
  // forced.
  struct Case {
    const char* name;
    std::string opf;
    bool wantAdd;  // what the rewritten package document says
  };
  const std::vector<Case> cases = {
      {"first document needs a page", opfWith(item("a", "a.xhtml"), "<itemref idref=\"a\"/>"), true},
      {"first document is a cover", opfWith(item("a", "cover.xhtml"), "<itemref idref=\"a\"/>"), false},
      {"non-linear first skipped",
       opfWith(item("c", "cover.xhtml") + item("a", "a.xhtml"), "<itemref idref=\"c\" linear=\"no\"/><itemref idref=\"a\"/>"),
       true},
      {"no spine entry", opfWith(item("a", "a.xhtml"), ""), false},
      {"tab reference in the idref", opfWith(item("a b", "a.xhtml"), "<itemref idref=\"a&#9;b\"/>"), true},
      {"line feed reference in an id", opfWith(item("a&#10;b", "a.xhtml"), "<itemref idref=\"a b\"/>"), true},
      {"carriage return reference in the href", opfWith(item("a", "a&#13;.xhtml"), "<itemref idref=\"a\"/>"), true},
  };
  for (const Case& c : cases) {
    MemTree tree;
    // The name with a space serves the last case: the carriage return reference in the href
    // becomes a raw character and is read back as a space, giving "a .xhtml". A lead that kept the
    // carriage return would look for a file that is not there and answer false.
    for (const char* f : {"OEBPS/a.xhtml", "OEBPS/a .xhtml", "OEBPS/cover.xhtml"}) tree.files[f] = html("");
    kepub::Converter conv;
    dq::io::Buffer rewritten;
    dq::io::ViewReader in(c.opf);
    ASSERT_FALSE(conv.TransformOPF(rewritten, in)) << c.name;
    // The original is parsed here, not the rewritten bytes. The lead drawn from it must already
    // treat the referenced tab, line feed and carriage return as spaces, so that an idref with a
    // tab finds the id "a b".
    auto original = dq::xml::parse(c.opf);
    ASSERT_TRUE(original.ok()) << c.name << ": " << original.error().message();
    const kepub::TitlepageLead lead = kepub::titlepageLead(*original);
    // Both rounds start from the same rewritten bytes and expect the same answer. The first passes
    // an empty lead, so the decision comes from the buffer; the second passes the one taken from
    // the original.
    for (bool planned : {false, true}) {
      dq::io::Buffer b;
      // Filled afresh each round, since a page added in the first would be found in the second and
      // turn its answer to no.
      b.bytes() = rewritten.bytes();
      kepub::TitlepageResult res =
          kepub::transformDummyTitlepage(conv, tree, "OEBPS/content.opf", b, planned ? lead : kepub::TitlepageLead());
      ASSERT_FALSE(res.err) << c.name << ": " << res.err.message();
      EXPECT_EQ(res.add, c.wantAdd) << c.name << (planned ? ", planned" : ", rewritten");
    }
  }
}
