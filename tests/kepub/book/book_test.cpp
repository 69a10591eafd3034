#include "kepub/book/book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/zip/zip.h"

namespace {

namespace fs = std::filesystem;

TEST(OutputName, ReplacesTheEpubExtension) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"book.epub", "book.kepub.epub"},       {"dir/Book.EPUB", "dir/Book.kepub.epub"},
      {"unpacked", "unpacked.kepub.epub"},    {"unpacked/", "unpacked.kepub.epub"},
      {"a/.epub", "a/.epub.kepub.epub"},      {".epub", ".epub.kepub.epub"},
      {"notes.txt", "notes.txt.kepub.epub"},
  };
  for (const Case& c : cases) EXPECT_EQ(kepub::outputName(c.in), c.want) << c.in;
}

class ConvertBook : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dq-book-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // A minimal unpacked book.
  fs::path folderBook() {
    fs::path b = dir_ / "book";
    put(b / "mimetype", "application/epub+zip");
    put(b / "META-INF/container.xml",
        R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
        R"(<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>)"
        R"(</rootfiles></container>)");
    put(b / "content.opf", R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                           R"(<metadata/><manifest><item id="c" href="ch.xhtml" media-type="application/xhtml+xml"/>)"
                           R"(</manifest><spine><itemref idref="c"/></spine></package>)");
    put(b / "ch.xhtml", "<html><body><p>One.</p></body></html>");
    return b;
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  fs::path dir_;
};

TEST_F(ConvertBook, WritesTheBookInPlaceOnlyWhenComplete) {
  fs::path in = folderBook();
  fs::path out = dir_ / "book.kepub.epub";
  dq::Error err = kepub::convertBook(kepub::NewConverter(), dq::Context(), in.string(), out.string());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(files(), (std::set<std::string>{"book", "book.kepub.epub"}));
  auto r = dq::zip::Reader::openFile(out.string());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->entries().front().header.Name, "mimetype");
  EXPECT_GE((*r)->lookup("ch.xhtml"), 0);

  // The archive converts too, as its own source.
  fs::path again = dir_ / "again.kepub.epub";
  err = kepub::convertBook(kepub::NewConverter(), dq::Context(), out.string(), again.string());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(fs::is_regular_file(again));
}

TEST_F(ConvertBook, LeavesNothingBehindOnFailure) {
  fs::path in = folderBook();
  fs::remove(in / "content.opf");
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {in.string(), "read source EPUB: parse OPF package: open content.opf"},
      {(dir_ / "missing").string(), "open " + (dir_ / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    dq::Error err = kepub::convertBook(kepub::NewConverter(), dq::Context(), c.input, (dir_ / "out.epub").string());
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(files(), (std::set<std::string>{"book"})) << c.input;
  }
}

}  // namespace
