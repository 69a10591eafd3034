// lumquist as its users run it: the built program on books in a scratch folder.
#include "tests/cmd/lumquist/fixture.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace {

using namespace lumquist_test;

TEST_F(LumquistTest, ConvertsBesideTheInputUnderItsName) {
  writeBook(dir_ / "Book.EPUB");
  writeBook(dir_ / "plain.zip");
  for (const auto& [name, data] : bookFiles()) spit(dir_ / "unpacked" / name, data);

  Result r = run({"Book.EPUB", "plain.zip", "unpacked/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"Book.EPUB", "Book.kepub.epub", "plain.zip", "plain.zip.kepub.epub",
                                                   "unpacked", "unpacked.kepub.epub"}));
  // One line per book, since this is no terminal.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_NE(r.out.find("Book.EPUB -> Book.kepub.epub"), std::string::npos) << r.out;

  for (const char* out : {"Book.kepub.epub", "plain.zip.kepub.epub", "unpacked.kepub.epub"}) {
    auto names = entryNames(dir_ / out);
    ASSERT_GE(names.size(), 4u) << out;
    EXPECT_EQ(names[0], "mimetype") << out;
    EXPECT_NE(entry(dir_ / out, "OEBPS/ch1.xhtml").find("koboSpan"), std::string::npos) << out;
  }
}

TEST_F(LumquistTest, WritesWhereOutputSays) {
  writeBook(dir_ / "a.epub");
  writeBook(dir_ / "sub/b.epub");
  Result one = run({"-o", "single.kepub.epub", "a.epub"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(fs::exists(dir_ / "single.kepub.epub"));
  EXPECT_FALSE(fs::exists(dir_ / "a.kepub.epub"));

  Result several = run({"--output=made/here", "a.epub", "sub/b.epub", "-j", "2"});
  EXPECT_EQ(several.status, 0) << several.err;
  EXPECT_EQ(listing(dir_ / "made/here"), (std::set<std::string>{"a.kepub.epub", "b.kepub.epub"}));

  Result intoFolder = run({"-o", "new/", "a.epub"});
  EXPECT_EQ(intoFolder.status, 0) << intoFolder.err;
  EXPECT_EQ(listing(dir_ / "new"), std::set<std::string>{"a.kepub.epub"});
  Result intoExisting = run({"-o", "made", "sub/b.epub"});
  EXPECT_EQ(intoExisting.status, 0) << intoExisting.err;
  EXPECT_EQ(listing(dir_ / "made"), (std::set<std::string>{"b.kepub.epub", "here"}));

  Result quiet = run({"-q", "a.epub"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_TRUE(fs::exists(dir_ / "a.kepub.epub"));
}

TEST_F(LumquistTest, ReportsEachFailureAndLeavesNothingBehind) {
  writeBook(dir_ / "good.epub");
  spit(dir_ / "notzip.epub", "this is not a zip archive");
  writeBook(dir_ / "corrupt.epub", true);
  std::string bytes = slurp(dir_ / "corrupt.epub");
  bytes[bytes.find("dark night")] = 'D';  // fails its CRC when read
  spit(dir_ / "corrupt.epub", bytes);
  spit(dir_ / "corrupt.kepub.epub", "an earlier output");

  Result r = run({"notzip.epub", "good.epub", "missing.epub", "corrupt.epub", "-j", "3"});
  EXPECT_EQ(r.status, 1);
  // Each failure is one line: the input, then the error; the content
  // transform may say more between the document's name and the cause.
  struct Want {
    std::string start, end;
  };
  const Want wants[] = {
      {"lumquist: notzip.epub: zip: not a valid zip file", ""},
      {"lumquist: missing.epub: open missing.epub: No such file or directory", ""},
      {"lumquist: corrupt.epub: transform \"OEBPS/ch1.xhtml\": ", "zip: checksum error"},
  };
  std::istringstream lines(r.err);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  EXPECT_EQ(got.size(), 3u) << r.err;
  for (const Want& w : wants) {
    bool found = std::any_of(got.begin(), got.end(), [&](const std::string& l) {
      return l.rfind(w.start, 0) == 0 && l.size() >= w.start.size() + w.end.size() &&
             l.compare(l.size() - w.end.size(), w.end.size(), w.end) == 0;
    });
    EXPECT_TRUE(found) << w.start << "..." << w.end << " in\n" << r.err;
  }
  // The good book is done; the failed ones left no file, not even a temporary
  // one, and the earlier output is as it was.
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"good.epub", "good.kepub.epub", "notzip.epub", "corrupt.epub",
                                                   "corrupt.kepub.epub"}));
  EXPECT_EQ(slurp(dir_ / "corrupt.kepub.epub"), "an earlier output");
}

TEST_F(LumquistTest, NeverOverwritesAnInput) {
  writeBook(dir_ / "a.epub");
  const std::string before = slurp(dir_ / "a.epub");
  for (const auto& [name, data] : bookFiles()) spit(dir_ / "folder" / name, data);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"-o", "a.epub", "a.epub"}, "lumquist: a.epub: output a.epub is an input; refusing to overwrite it\n"},
      {{"-o", "./a.epub", "a.epub"}, "lumquist: a.epub: output ./a.epub is an input; refusing to overwrite it\n"},
      {{"-o", "folder/x.kepub.epub", "folder"},
       "lumquist: folder: output folder/x.kepub.epub lies inside the input folder folder\n"},
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.want;
    EXPECT_EQ(r.err, c.want);
  }
  EXPECT_EQ(slurp(dir_ / "a.epub"), before);
  EXPECT_FALSE(fs::exists(dir_ / "folder/x.kepub.epub"));

  // Two books that would share one output: the second is refused.
  writeBook(dir_ / "b/a.epub");
  Result r = run({"-o", "out", "a.epub", "b/a.epub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lumquist: b/a.epub: output out/a.kepub.epub is also the output of a.epub\n");
  EXPECT_TRUE(fs::exists(dir_ / "out/a.kepub.epub"));
}

TEST_F(LumquistTest, UsageErrors) {
  writeBook(dir_ / "a.epub");
  spit(dir_ / "file", "x");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus", "a.epub"},
      {"-j", "0", "a.epub"},
      {"-j", "many", "a.epub"},
      {"a.epub", "-o"},
      {"--title-page", "sometimes", "a.epub"},
      {"--max-document-size", "lots", "a.epub"},
      {"--memory-budget", "0", "a.epub"},
      {"--memory-budget=1T", "a.epub"},
      {"--replace", "x"},
      {"--quiet=yes", "a.epub"},
      {"-o", "file", "a.epub", "a.epub"},  // several books into a file
  };
  for (const auto& args : cases) {
    Result r = run(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err.rfind("lumquist: ", 0), 0u) << shown << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "a.kepub.epub"));

  Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: lumquist [OPTIONS] INPUT...", 0), 0u);
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The project's version, with the commit when the build is no tagged release.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("lumquist " DQ_PROJECT_VERSION "(\\+g[0-9a-f]{7,})?\n")))
      << version.out;
}

TEST_F(LumquistTest, PassesConverterOptions) {
  writeBook(dir_ / "a.epub");
  Result r = run({"--css", "p { color: red }", "--css=h1 { margin: 0 }", "--replace", "dark", "bright",
               "--title-page", "always", "-o", "on.kepub.epub", "a.epub"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ch1 = entry(dir_ / "on.kepub.epub", "OEBPS/ch1.xhtml");
  EXPECT_NE(ch1.find("p { color: red }"), std::string::npos) << ch1;
  EXPECT_NE(ch1.find("h1 { margin: 0 }"), std::string::npos) << ch1;
  EXPECT_NE(ch1.find("lumquist-extra-css"), std::string::npos) << ch1;
  EXPECT_NE(ch1.find("bright night"), std::string::npos) << ch1;

  r = run({"--title-page", "never", "-o", "off.kepub.epub", "a.epub"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Always adds one page; never adds none.
  EXPECT_EQ(entryNames(dir_ / "on.kepub.epub").size(), entryNames(dir_ / "off.kepub.epub").size() + 1);
  EXPECT_EQ(entryNames(dir_ / "off.kepub.epub").size(), 4u);
}

// A book whose chapter is over the size given is refused, naming the
// chapter, whether it is an archive or a folder; the budget never stops a
// book, as a document alone always goes.
TEST_F(LumquistTest, RefusesADocumentOverTheSizeGiven) {
  auto files = bookFiles();
  std::string& chapter = files[3].second;
  for (int i = 0; i < 300; ++i) chapter.insert(chapter.find("<p>"), "<p>Filler.</p>");
  writeBook(dir_ / "a.epub", false, files);
  for (const auto& [name, data] : files) spit(dir_ / "folder" / name, data);
  const std::string over = std::to_string(chapter.size()) + " bytes is over the limit of 2048\n";
  const struct {
    const char* input;
    std::string want;
  } cases[] = {
      {"a.epub", "lumquist: a.epub: transform \"OEBPS/ch1.xhtml\": zip: entry \"OEBPS/ch1.xhtml\": " + over},
      {"folder", "lumquist: folder: transform \"OEBPS/ch1.xhtml\": open OEBPS/ch1.xhtml: " + over},
  };
  for (const auto& c : cases) {
    Result r = run({"--max-document-size", "2K", c.input});
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.err, c.want);
    r = run({"--memory-budget", "1", "-o", "out/", c.input});
    EXPECT_EQ(r.status, 0) << c.input << ": " << r.err;
  }
  EXPECT_EQ(listing(dir_ / "out"), (std::set<std::string>{"a.kepub.epub", "folder.kepub.epub"}));
  // Nothing was left of the refused conversions.
  EXPECT_EQ(listing(dir_), (std::set<std::string>{"a.epub", "folder", "out"}));
}

}  // namespace
