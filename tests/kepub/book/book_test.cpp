/*
 * Runs the conversion of a whole book in a scratch folder made anew for each fixture test, and
 * checks both the result and what is left on disk. A small unpacked book is written first and
 * converted from its folder, from an archive, or through descriptors that stand in for standard
 * input and output. The archive that comes out is then opened again to look up its entries. The
 * failure and cancellation tests compare the names in the scratch folder, so a leftover file shows
 * up as an extra name. The naming of the output has a table of its own.
 */
#include "kepub/book/book.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "internal/zip/zip.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The extension is matched whatever its case, and only when a name stands before it:
// "dir/Book.EPUB" loses ".EPUB", while "a/.epub" keeps its whole name and has the new ending
// added. One trailing slash is dropped, so that "unpacked/" names a file beside the folder and not
// inside it.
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
    dir_ = dqtest::makeScratchDir("dq-book");
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write under
    // an empty path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // a conversion reads it.
    std::ofstream(p, std::ios::binary) << data;
  }
  // A minimal unpacked book.
  fs::path folderBook() {
    fs::path b = dir_ / "book";
    put(b / "mimetype", "application/epub+zip");
    // The full-path must name the package file written next; LeavesNothingBehindOnFailure removes
    // that file to break the link.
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
  // Lists the top level only, so "book" stands for the whole source folder. The set makes the
  // comparison independent of the order in which the directory is read.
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
  // EPUB readers expect the mimetype entry to come first in the archive.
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
  // The container still points at the package document, so the conversion gets past the container
  // and fails on opening the package.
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
    // Only the start is compared; the first case leaves open how the message ends after the file
    // name.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(files(), (std::set<std::string>{"book"})) << c.input;
  }
}

// Writes `data` into a pipe from a thread of its own; the read end is `fd`.
class PipeIn {
 public:
  explicit PipeIn(std::string data) : data_(std::move(data)) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    fd = p[0];
    // A pipe holds a limited amount, so writing a large book from the test's own thread could
    // block before anything reads it. The thread uses data_ through this, so the object has to
    // stay where it was built.
    writer_ = std::thread([this, w = p[1]] {
      for (std::size_t done = 0; done < data_.size();) {
        // A write may take only part of the data, so the loop goes on from what was accepted.
        ssize_t n = ::write(w, data_.data() + done, data_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(w);
    });
  }
  ~PipeIn() {
    ::close(fd);
    // A std::thread destroyed while still joinable ends the program, so the join has to come
    // before the members go.
    writer_.join();
  }
  int fd;

 private:
  std::string data_;
  std::thread writer_;
};

std::string slurpFd(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(ConvertBook, ReadsStandardInputAndWritesStandardOutput) {
  const fs::path archive = dir_ / "book.epub";
  ASSERT_TRUE(kepub::convertBook(kepub::NewConverter(), dq::Context(), folderBook().string(), archive.string()).ok());
  const std::string book = dqtest::slurp(archive);
  // The temporary copies go to a folder of the test's own.
  const fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);

  for (bool piped : {true, false}) {
    SCOPED_TRACE(piped ? "from a pipe" : "from a file");
    // Only the piped round fills this. Its destructor closes the read end at the end of the round,
    // which is why just the plain file is closed by hand below.
    std::optional<PipeIn> pipeIn;
    int in = -1;
    if (piped) {
      pipeIn.emplace(book);
      in = pipeIn->fd;
    } else {
      in = ::open(archive.c_str(), O_RDONLY);
    }
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    kepub::BookOptions opts;
    opts.stdinFd = in;
    opts.stdoutFd = ::fileno(out);
    kepub::BookOutcome o = kepub::convertBook(kepub::NewConverter(), dq::Context(), "-", "-", opts);
    ASSERT_TRUE(o.error.ok()) << o.error.message();
    EXPECT_EQ(o.status, kepub::BookOutcome::Status::Converted);
    EXPECT_EQ(o.bytesIn, book.size());
    // slurpFd reads from the descriptor's current offset, so it has to be back at the start for
    // the whole output to be read.
    std::rewind(out);
    std::string written = slurpFd(::fileno(out));
    std::fclose(out);
    if (!piped) ::close(in);
    EXPECT_EQ(o.bytesOut, written.size());
    auto r = dq::zip::Reader::open(dq::zip::memorySource(written));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_GE((*r)->lookup("ch.xhtml"), 0);
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // A pipe that brings more than the limit: a clear error and nothing kept.
  PipeIn big(book);
  kepub::BookOptions opts;
  opts.stdinFd = big.fd;
  // Far below the size of the archive, whose four entries take more than 100 bytes in headers and
  // names alone.
  opts.maxStdinBytes = 100;
  kepub::BookOutcome o =
      kepub::convertBook(kepub::NewConverter(), dq::Context(), "-", (dir_ / "out.epub").string(), opts);
  EXPECT_EQ(o.status, kepub::BookOutcome::Status::Failed);
  EXPECT_EQ(o.error.message(), "standard input holds more than 100 bytes; convert the book from a file instead");
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(fs::exists(dir_ / "out.epub"));
  ::unsetenv("TMPDIR");
}

TEST_F(ConvertBook, ACancelledBookLeavesNothing) {
  fs::path in = folderBook();
  dq::Context ctx = dq::Context().withCancel();
  // Cancelled before the conversion is called, so the outcome does not depend on timing.
  ctx.cancel(dq::Error("interrupted"));
  kepub::BookOutcome o =
      kepub::convertBook(kepub::NewConverter(), ctx, in.string(), (dir_ / "out.epub").string(), {});
  EXPECT_EQ(o.status, kepub::BookOutcome::Status::Failed);
  EXPECT_FALSE(o.error.ok());
  EXPECT_EQ(files(), std::set<std::string>{"book"});
}

}  // namespace
