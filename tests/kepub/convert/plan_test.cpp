// The plan: the marks of the entries.
#include "kepub/convert/plan.h"

#include <gtest/gtest.h>

#include "tests/kepub/convert/map_tree.h"

namespace {

using kepub::testing::MapTree;

dq::zip::FileHeader entry(std::string name, std::uint16_t creator = 20, std::uint32_t attrs = 0) {
  dq::zip::FileHeader h;
  h.Name = std::move(name);
  h.CreatorVersion = creator;
  h.ExternalAttrs = attrs;
  return h;
}

TEST(MarkEntries, AppliesTheMarksInOrder) {
  using namespace kepub;
  std::vector<dq::zip::FileHeader> entries = {
      entry("mimetype"),                         // 0 skip
      entry("OEBPS/"),                           // 1 folder by name
      entry("OEBPS/content.opf"),                // 2 opf
      entry("text/chapter1.xhtml"),              // 3 content by case-insensitive match
      entry("Text/Chapter1.xhtml.bak"),          // 4 copy
      entry("OEBPS/ch2.xhtml"),                  // 5 copy: shadowed by a later entry of the same name
      entry("OEBPS/ch2.xhtml"),                  // 6 content
      entry("OEBPS/unix-dir", 3 << 8 | 20, 0x41ED0000u),  // 7 folder by Unix mode
      entry("OEBPS/dos-dir", 0 << 8 | 20, 0x10),          // 8 folder by MS-DOS bit
      entry("OEBPS/unix-file", 3 << 8 | 20, 0x81A40010u),  // 9 copy: the DOS bit means nothing on Unix
      entry("OEBPS/Thumbs.db"),                  // 10 junk, though listed as content
      entry("\xC3\x89TUDE.xhtml"),               // 11 content by the Unicode fallback
      entry("mimetype"),                         // 12 the last "mimetype" is skipped
  };
  std::vector<std::string> contents = {"Text/Chapter1.xhtml", "OEBPS/ch2.xhtml", "OEBPS/missing.xhtml",
                                       "OEBPS/Thumbs.db", "\xC3\xA9tude.XHTML", "OEBPS/"};
  auto got = markEntries(entries, "OEBPS/content.opf", contents);
  std::vector<FileAction> want = {FileActionCopy,    FileActionSkip, FileActionOPF,  FileActionContent,
                                  FileActionCopy,    FileActionCopy, FileActionContent, FileActionSkip,
                                  FileActionSkip,    FileActionCopy, FileActionSkip, FileActionContent,
                                  FileActionSkip};
  EXPECT_EQ(got, want);
}

TEST(MarkEntries, PackagePathMustMatchExactly) {
  using namespace kepub;
  std::vector<dq::zip::FileHeader> entries = {entry("OEBPS/content.opf"), entry("OEBPS/a.xhtml")};
  for (const char* pkg : {"oebps/content.opf", "./OEBPS/content.opf", "/OEBPS/content.opf", ""}) {
    auto got = markEntries(entries, pkg, {"OEBPS/a.xhtml"});
    EXPECT_EQ(got, (std::vector<FileAction>{FileActionCopy, FileActionContent})) << pkg;
  }
  // The first case-insensitive match wins.
  entries = {entry("A.xhtml"), entry("a.XHTML")};
  EXPECT_EQ(markEntries(entries, "x", {"a.xhtml"}),
            (std::vector<FileAction>{FileActionContent, FileActionCopy}));
}

}  // namespace

namespace {

using kepub::FileAction;

TEST(PlanEntries, FindsThePackageAndMarksTheEntries) {
  MapTree tree{{"META-INF/container.xml",
                R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
                R"(<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>)"
                R"(</rootfiles></container>)"},
               {"content.opf", R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>)"
                               R"(<item href="a.xhtml" media-type="application/xhtml+xml"/></manifest></package>)"}};
  auto plan = kepub::planEntries(tree, {entry("mimetype"), entry("content.opf"), entry("a.xhtml"), entry("x.css")});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->packagePath, "content.opf");
  EXPECT_EQ(plan->actions, (std::vector<FileAction>{kepub::FileActionSkip, kepub::FileActionOPF,
                                                    kepub::FileActionContent, kepub::FileActionCopy}));
  // A folder named "mimetype" is left out; a file inside it would sit under
  // the output's own "mimetype" file.
  EXPECT_TRUE(kepub::planEntries(tree, {entry("content.opf"), entry("mimetype/")}).ok());
  EXPECT_EQ(kepub::planEntries(tree, {entry("content.opf"), entry("./mimetype/x")}).error().message(),
            "read source EPUB: entry \"./mimetype/x\": inside \"mimetype\", the name of the file that gives the "
            "book's type");
  tree.files_.erase("content.opf");
  EXPECT_EQ(kepub::planEntries(tree, {}).error().message().substr(0, 45),
            "read source EPUB: parse OPF package: open con");
}

}  // namespace
