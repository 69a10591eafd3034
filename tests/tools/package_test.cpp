// The opf and titlepage subcommands of the developer tool, run as a program:
// the exact bytes on standard output, the error line and the exit status.
#include <map>
#include <string>
#include <vector>

#include "tests/tools/devtool_run.h"

namespace {

using Outcome = devtool_test::Result;

// Runs opf on single files and titlepage on small unpacked books, and checks status, stdout and
// stderr through one shared helper. Stdout must match exactly, while an error is matched by its
// beginning. The books are built on disk, since titlepage takes a folder, with a container file in
// it that names the package document.
class DevPackageTest : public devtool_test::DevToolTest {
 protected:
  Outcome run(const std::string& sub, const std::string& arg) { return DevToolTest::run({sub, arg}); }
};

// An empty errPrefix asks for nothing at all on standard error.
void expectRun(const Outcome& r, int status, const std::string& out, const std::string& errPrefix, const char* name) {
  EXPECT_EQ(r.status, status) << name << ": " << r.err;
  EXPECT_EQ(r.out, out) << name;
  if (errPrefix.empty()) {
    EXPECT_EQ(r.err, "") << name;
  } else {
    // rfind from position 0 can match only at the start, so this tests for a prefix; the rest of
    // the message is left unchecked apart from its final line feed.
    EXPECT_EQ(r.err.rfind(errPrefix, 0), 0u) << name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << name;
  }
}

TEST_F(DevPackageTest, OpfWritesTheTransformedDocument) {
  struct Case {
    const char* name;
    std::string in;
    int status;
    std::string out;
    std::string errPrefix;
  };
  // In the first row the cover meta has content "c", so the item with id "c" gains the cover-image
  // property, and the calibre:timestamp meta is dropped. In the second the missing space between
  // the two attributes is the syntax error.
  const std::vector<Case> cases = {
      {"rewritten and re-indented, one line feed at the end",
       "<?xml version=\"1.0\"?>\r\n<package><metadata><meta name=\"cover\" content=\"c\"/>"
       "<meta name=\"calibre:timestamp\" content=\"t\"/></metadata><manifest><item id=\"c\"/></manifest></package>",
       0,
       "<?xml version=\"1.0\"?>\n<package>\n    <metadata>\n        <meta name=\"cover\" content=\"c\"/>\n    "
       "</metadata>\n    <manifest>\n        <item id=\"c\" properties=\"cover-image\"/>\n    </manifest>\n</package>\n",
       ""},
      {"a reading error on standard error, nothing on standard output", "<package a=\"1\"b=\"2\"/>", 1, "",
       "lumquist-dev opf: parse: XML syntax error on line 1: "},
  };
  for (const Case& c : cases) {
    expectRun(run("opf", file("in.opf", c.in)), c.status, c.out, c.errPrefix, c.name);
  }
  Outcome missing = run("opf", (dir_ / "absent.opf").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // The reason comes from the system's own error text, so only its presence is checked.
  EXPECT_NE(missing.err, "");
}

// The answer for an unpacked book, judged on its package document as the
// package transform leaves it.
TEST_F(DevPackageTest, TitlepageAnswersForABook) {
  const std::string container =
      "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
      "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
      "</rootfiles></container>";
  // Builds a package with one item that the spine also names, so href is the first document of the
  // book. An empty ns leaves the package element in no namespace.
  auto opf = [](const std::string& ns, const std::string& href) {
    return "<package" + ns + "><manifest><item id=\"a\" href=\"" + href +
           "\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"a\"/></spine></package>";
  };
  const std::string ns = " xmlns=\"http://www.idpf.org/2007/opf\"";
  const std::string emptyBody = "<html><head><title>t</title></head><body></body></html>";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int status;
    std::string out;
    std::string errPrefix;
  };
  // The first two books have the same empty body and differ only in the href, so the name
  // cover.xhtml is what turns "required" into "not required".
  const std::vector<Case> cases = {
      {"an empty first document", {{"OEBPS/content.opf", opf(ns, "ch1.xhtml")}, {"OEBPS/ch1.xhtml", emptyBody}}, 0,
       "required\n", ""},
      {"a cover first", {{"OEBPS/content.opf", opf(ns, "cover.xhtml")}, {"OEBPS/cover.xhtml", emptyBody}}, 0,
       "not required\n", ""},
      {"a byte-order mark in front of the package document",
       {{"OEBPS/content.opf", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + opf(ns, "ch1.xhtml")},
        {"OEBPS/ch1.xhtml", emptyBody}},
       0, "required\n", ""},
      {"a package outside the package namespace",
       {{"OEBPS/content.opf", opf("", "ch1.xhtml")}, {"OEBPS/ch1.xhtml", emptyBody}}, 1, "",
       "lumquist-dev titlepage: check if dummy titlepage is required: parse OPF package: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder for each case, book0 to book3, keeps the files of one book out of the next.
    std::string book = "book" + std::to_string(n++);
    file(book + "/META-INF/container.xml", container);
    for (const auto& [name, data] : c.files) file(book + "/" + name, data);
    expectRun(run("titlepage", (dir_ / book).string()), c.status, c.out, c.errPrefix, c.name);
  }
}

}  // namespace
