// lumquist in a pipeline: books from standard input and to standard output,
// and the end it makes when interrupted.
#include <signal.h>

#include <thread>

#include "tests/cmd/lumquist/fixture.h"

namespace {

using namespace lumquist_test;

bool hasKoboSpans(const std::string& archive) {
  return entryIn(archive, "OEBPS/ch1.xhtml").find("koboSpan") != std::string::npos;
}

// Each case feeds the same bytes to a fresh child and then checks three places for the book or for
// leftovers: standard output, dir_ and the temporary folder.
TEST_F(LumquistTest, ReadsAndWritesTheStandardStreams) {
  writeBook(dir_ / "a.epub");
  const std::string book = slurp(dir_ / "a.epub");
  // The copy lies in capture_ so that the listings of dir_ below show only a.epub and what the run
  // itself put there.
  spit(capture_ / "in.epub", book);
  enum class In { None, File, Pipe };
  struct Case {
    std::vector<std::string> args;
    In in;
    std::string file;  // where the book goes; standard output when empty
    std::string out;   // what standard output shows then, up to the time
  };
  const Case cases[] = {
      {{"-"}, In::Pipe, "", ""},
      {{"-"}, In::File, "", ""},
      {{"-", "-o", "-"}, In::Pipe, "", ""},
      {{"-o", "-", "a.epub"}, In::None, "", ""},
      {{"-", "-o", "x.kepub.epub"}, In::Pipe, "x.kepub.epub", "- -> x.kepub.epub ("},
      {{"-", "-o", "x.kepub.epub"}, In::File, "x.kepub.epub", "- -> x.kepub.epub ("},
  };
  for (const Case& c : cases) {
    // Some cases share their arguments and differ only in how the book arrives, so the label names
    // the pipe.
    std::string shown = ::testing::PrintToString(c.args) + (c.in == In::Pipe ? " from a pipe" : "");
    dqtest::SpawnOptions o;
    o.stdinPipe = c.in == In::Pipe;
    if (c.in == In::File) o.stdinFile = capture_ / "in.epub";
    auto child = start(c.args, o);
    ASSERT_TRUE(child->started());
    if (c.in == In::Pipe) {
      EXPECT_TRUE(child->input(book)) << shown;
      // The child learns that the book is complete only from the end of its input; with this end
      // left open, wait() below could block for good.
      child->closeInput();
    }
    dqtest::Finished r = child->wait();
    EXPECT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(r.err, "") << shown;
    // With no file named, r.out is the archive itself, so dir_ must still hold a.epub alone.
    if (c.file.empty()) {
      EXPECT_TRUE(hasKoboSpans(r.out)) << shown;
      EXPECT_EQ(listing(dir_), std::set<std::string>{"a.epub"}) << shown;
    } else {
      // rfind with position 0 can match only at the start, which makes this a prefix test; the
      // time after the bracket differs from run to run.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << shown << r.out;
      EXPECT_TRUE(hasKoboSpans(slurp(dir_ / c.file))) << shown;
      EXPECT_EQ(listing(dir_), (std::set<std::string>{"a.epub", c.file})) << shown;
      // The last two cases write the same name, so the file must go, or the later one could pass
      // on its predecessor's output.
      fs::remove(dir_ / c.file);
    }
    // The copy of a piped book and the book bound for standard output are gone.
    EXPECT_TRUE(fs::is_empty(tmp())) << shown;
  }
}

// Refusals over the arguments or a terminal end with status 2 and leave both outputs empty; a book
// that fails on its own account gives status 1.
TEST_F(LumquistTest, RefusesWhatTheStandardStreamsCannotTake) {
  writeBook(dir_ / "a.epub");
  spit(capture_ / "in.epub", slurp(dir_ / "a.epub"));
  spit(capture_ / "junk", "not a book");
  struct Case {
    std::vector<std::string> args;
    bool stdinTerminal, stdoutTerminal;
    int status;
    std::string err;  // its start
  };
  const Case cases[] = {
      {{"-o", "-", "a.epub"}, false, true, 2, "lumquist: refusing to write a book to a terminal"},
      {{"-"}, false, true, 2, "lumquist: refusing to write a book to a terminal"},
      {{"-", "-o", "x.kepub.epub"}, true, false, 2, "lumquist: standard input is a terminal"},
      {{"-", "-"}, false, false, 2, "lumquist: standard input (-) must be the only input"},
      {{"a.epub", "-"}, false, false, 2, "lumquist: standard input (-) must be the only input"},
      {{"-o", "-", "a.epub", "a.epub"}, false, false, 2, "lumquist: -o - writes one book"},
      {{"--json", "-o", "-", "a.epub"}, false, false, 2, "lumquist: --json and a book on standard output"},
      {{"-", "-o", "into/"}, false, false, 2, "lumquist: a book from standard input has no name"},
  };
  for (const Case& c : cases) {
    std::string shown = ::testing::PrintToString(c.args);
    dqtest::SpawnOptions o;
    // The file set here is a readable book, so no refusal in the table can be put down to bad
    // content.
    o.stdinFile = capture_ / "in.epub";
    o.stdinTerminal = c.stdinTerminal;
    o.stdoutTerminal = c.stdoutTerminal;
    dqtest::Finished r = spawn(c.args, o);
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << shown << r.err;
    // Joining the two strings catches stray output whether the run wrote to a terminal or not.
    EXPECT_EQ(r.out + r.terminal, "") << shown;
  }
  // Not a book: an error for the book, named "-".
  dqtest::SpawnOptions o;
  o.stdinFile = capture_ / "junk";
  dqtest::Finished r = spawn({"-"}, o);
  EXPECT_EQ(r.status, 1);
  // Compared whole, not by its start as in the table, so a second line of error would fail here.
  EXPECT_EQ(r.err, "lumquist: -: zip: not a valid zip file\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(listing(dir_), std::set<std::string>{"a.epub"});

  // A file on standard input is an input: never overwritten.
  const std::string before = slurp(dir_ / "a.epub");
  o.stdinFile = dir_ / "a.epub";
  // The output is spelled ./a.epub while standard input was opened by a path under dir_, so
  // comparing the two names as text would not reveal that they are one file.
  r = spawn({"-", "-o", "./a.epub"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lumquist: -: output ./a.epub is standard input; refusing to overwrite it\n");
  // The listing cannot show a file rewritten under its own name, so the bytes are compared too.
  EXPECT_EQ(slurp(dir_ / "a.epub"), before);
  EXPECT_EQ(listing(dir_), std::set<std::string>{"a.epub"});
}

// A book large enough that its conversion is still under way when the signal
// comes: many long chapters that compress well.
std::string largeBook() {
  std::string manifest, spine, paragraph;
  // EPUB wants mimetype as the first entry of the archive, so the list begins with it.
  std::vector<std::pair<std::string, std::string>> files = {{"mimetype", "application/epub+zip"},
                                                            {"META-INF/container.xml", kContainer}};
  // One paragraph is 65 bytes, so a chapter comes to about 260 kB and the 300 chapters to about 78
  // MB before compression.
  for (int i = 0; i < 4000; ++i) paragraph += "<p>It was a dark and stormy night; the rain fell in torrents.</p>";
  const std::string chapter = std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>") + paragraph +
                              "</body></html>";
  for (int i = 0; i < 300; ++i) {
    // One id, c0 to c299, ties together the manifest item, its place in the spine and the file
    // name; the href leaves out OEBPS/ because it is relative to content.opf.
    std::string id = "c" + std::to_string(i);
    manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
    files.emplace_back("OEBPS/" + id + ".xhtml", chapter);
  }
  // Added last because manifest and spine are complete only after the loop.
  files.emplace_back("OEBPS/content.opf",
                     "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                     "<metadata/><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>");
  return zipOf(files);
}

// Waits until `dir` holds a name that starts with `prefix`.
bool appears(const fs::path& dir, const std::string& prefix) {
  // 30000 passes with a sleep of 1 ms give at least 30 seconds, after which the caller gets false
  // instead of a hang.
  for (int i = 0; i < 30000; ++i) {
    for (const std::string& name : listing(dir)) {
      if (name.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A temporary file's appearance, not a fixed delay, tells the test that the child has reached the
// stage to be interrupted.
TEST_F(LumquistTest, ASignalStopsTheBooksAndLeavesNoPartialOutput) {
  const std::string book = largeBook();
  spit(dir_ / "big.epub", book);
  struct Case {
    int sig;
    // By shell custom 128 plus the signal's number: SIGINT is 2, giving 130, and SIGTERM is 15,
    // giving 143.
    int status;
    const char* cause;
    bool piped;  // caught while reading the book from a pipe, else while converting it
  };
  const Case cases[] = {
      {SIGINT, 130, "interrupted", false},
      {SIGTERM, 143, "terminated", false},
      {SIGINT, 130, "interrupted", true},
      {SIGTERM, 143, "terminated", true},
  };
  for (const Case& c : cases) {
    std::string shown = std::string(strsignal(c.sig)) + (c.piped ? " reading a pipe" : " converting");
    dqtest::SpawnOptions o;
    o.stdinPipe = c.piped;
    auto child = start({c.piped ? "-" : "big.epub", "-o", "out.kepub.epub"}, o);
    ASSERT_TRUE(child->started());
    if (c.piped) {
      // Half a book, and the pipe stays open: the program waits for more.
      EXPECT_TRUE(child->input(book.substr(0, book.size() / 2)));
      EXPECT_TRUE(appears(tmp(), "lumquist-stdin")) << shown;
    } else {
      // The partial output sits beside its final name, hence dir_ here and not tmp(). A failed
      // EXPECT lets the test go on, so the child is still signalled and waited for.
      EXPECT_TRUE(appears(dir_, ".out.kepub.epub.tmp-")) << shown;
    }
    child->signal(c.sig);
    dqtest::Finished r = child->wait();
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_EQ(r.err, std::string("lumquist: ") + (c.piped ? "-" : "big.epub") + ": " + c.cause + "\n") << shown;
    // Neither out.kepub.epub nor its temporary file may remain; a leftover would also let
    // appears() return too early in the next case.
    EXPECT_EQ(listing(dir_), std::set<std::string>{"big.epub"}) << shown;
    EXPECT_TRUE(fs::is_empty(tmp())) << shown;
  }
}

}  // namespace
