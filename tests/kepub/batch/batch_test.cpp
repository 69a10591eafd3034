/*
 * Checks how a batch is planned, read from a list and run. Planning turns inputs and an optional
 * output into jobs, and list reading splits a file descriptor's bytes into names. The run tests
 * pass jobs to runBatch with a Recorder, which gathers the callbacks under a mutex, and then
 * compare what it gathered with the jobs. Each test works in its own scratch folder, and thread
 * counts come from /proc, so that part needs Linux.
 */
#include "kepub/batch/batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/sync/pool.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder that is removed afterwards. The aliases PlanBooks, ReadInputList and
// RunBatch are this same class and only give the suites their names.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dqtest::makeScratchDir("dq-batch");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& data) {
    fs::create_directories((dir_ / name).parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be read straight away.
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  fs::path dir_;
};

using PlanBooks = Scratch;

TEST_F(PlanBooks, GivesEachInputItsOutput) {
  // The second path has a folder and an upper-case extension. Without an output the book stays in
  // b/, with an output folder only its file name is kept, and .EPUB is replaced just like .epub.
  const std::string a = path("a.epub"), b = path("b/c.EPUB");
  struct Case {
    std::vector<std::string> inputs;
    std::optional<std::string> output;
    std::vector<std::string> want;  // the outputs; empty when planning fails
    std::string error;
  };
  const Case cases[] = {
      {{a, b}, std::nullopt, {path("a.kepub.epub"), path("b/c.kepub.epub")}, ""},
      {{"-"}, std::nullopt, {"-"}, ""},
      {{"-"}, path("x.epub"), {path("x.epub")}, ""},
      {{"-"}, "-", {"-"}, ""},
      {{a}, "-", {"-"}, ""},
      {{a, b}, path("out") + "/", {path("out/a.kepub.epub"), path("out/c.kepub.epub")}, ""},
      {{"-", a}, std::nullopt, {}, "standard input (-) must be the only input"},
      {{a, a, "-"}, path("out"), {}, "standard input (-) must be the only input"},
      {{a, b}, "-", {}, "-o - writes one book; 2 inputs given"},
      {{"-"}, path("none") + "/", {}, "a book from standard input has no name to take into " + path("none") + "/"},
      {{"-"}, dir_.string(), {}, "a book from standard input has no name to take into " + dir_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.inputs) + " -o " + c.output.value_or("(none)"));
    auto jobs = kepub::planBooks(c.inputs, c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(jobs.ok());
      // Compares only the start of the message, so planBooks may add more text after it.
      EXPECT_EQ(jobs.error().message().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(jobs.ok()) << jobs.error().message();
    std::vector<std::string> got;
    for (const kepub::BookJob& j : *jobs) {
      got.push_back(j.output);
      EXPECT_EQ(j.refusal, "");
    }
    EXPECT_EQ(got, c.want);
  }
  // A failed plan makes no folder.
  EXPECT_FALSE(fs::exists(path("none")));
}

using ReadInputList = Scratch;

TEST_F(ReadInputList, SplitsOnNewlinesOrNuls) {
  const std::string longName(70000, 'x');  // across the reader's buffer
  struct Case {
    std::string text;
    bool nul;
    std::vector<std::string> want;
  };
  // With nul set, a newline is an ordinary part of a name, and empty names are dropped in both
  // modes. The length 17 is given because the text has NULs inside it: 8 bytes for "a\nb.epub", 1
  // NUL, 6 for "c.epub" and 2 more NULs.
  const Case cases[] = {
      {"a.epub\nb c.epub\n", false, {"a.epub", "b c.epub"}},
      {"\n\na.epub\n\nb.epub", false, {"a.epub", "b.epub"}},
      {std::string("a\nb.epub\0c.epub\0\0", 17), true, {"a\nb.epub", "c.epub"}},
      {"a.epub\n", true, {"a.epub\n"}},
      {"", false, {}},
      {"a\n" + longName + "\nb", false, {"a", longName, "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
    put("list", c.text);
    int fd = ::open(path("list").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto names = kepub::readInputList(fd, "list", c.nul);
    ::close(fd);
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(*names, c.want);
  }
  // Descriptor -1 makes the read fail, and the message must carry the name passed in as the second
  // argument.
  auto bad = kepub::readInputList(-1, "list", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "read list: Bad file descriptor");
}

// The threads of this process.
int threadCount() {
  int n = 0;
  // The kernel keeps one directory per live thread here, so the count includes the main thread and
  // any pool threads.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Records what a batch reports, how many books were under way at once, and
// the most threads the process had when a book ended.
class Recorder : public kepub::BatchObserver {
 public:
  // With cancel set, the first finished() cancels the context given here, which has to be the one
  // the batch runs under for the batch to stop.
  explicit Recorder(dq::Context cancelAfterFirst = {}, bool cancel = false)
      : cancel_(std::move(cancelAfterFirst)), cancelAfterFirst_(cancel) {}
  bool wantsProgress() const override { return true; }
  void started(std::size_t book) override {
    // With several slots, callbacks can arrive on different threads, so every callback that
    // changes shared fields takes mu.
    std::lock_guard<std::mutex> lock(mu);
    started_.push_back(book);
    ++running_;
    mostAtOnce = std::max(mostAtOnce, running_);
  }
  void progress(std::size_t book, std::int64_t, std::int64_t) override {
    std::lock_guard<std::mutex> lock(mu);
    progressed.insert(book);
  }
  void finished(std::size_t book, const kepub::BookOutcome& o) override {
    std::lock_guard<std::mutex> lock(mu);
    --running_;
    // Appends rather than assigns, so a book reported twice shows up as two outcomes instead of
    // hiding the first.
    outcomes[book].push_back(o);
    mostThreads = std::max(mostThreads, threadCount());
    if (cancelAfterFirst_) cancel_.cancel(dq::Error("interrupted"));
  }
  std::mutex mu;
  // The tests read this and the fields below without the lock, which is fine only once runBatch
  // has returned.
  std::map<std::size_t, std::vector<kepub::BookOutcome>> outcomes;
  std::set<std::size_t> progressed;
  int mostAtOnce = 0;
  int mostThreads = 0;
  std::vector<std::size_t> started_;

 private:
  int running_ = 0;
  dq::Context cancel_;
  bool cancelAfterFirst_;
};

using RunBatch = Scratch;

TEST_F(RunBatch, RunsEveryBookOnceInItsSlots) {
  // The smallest book the converter needs here, left as an unpacked folder: a container that
  // points to the package, which lists one chapter.
  put("book/mimetype", "application/epub+zip");
  put("book/META-INF/container.xml",
      R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
      R"(<rootfiles><rootfile full-path="content.opf" media-type="application/oebps-package+xml"/>)"
      R"(</rootfiles></container>)");
  put("book/content.opf", R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                          R"(<metadata/><manifest><item id="c" href="ch.xhtml" media-type="application/xhtml+xml"/>)"
                          R"(</manifest><spine><itemref idref="c"/></spine></package>)");
  put("book/ch.xhtml", "<html><body><p>One.</p></body></html>");

  std::vector<kepub::BookJob> jobs;
  for (int i = 0; i < 12; ++i) {
    std::string n = std::to_string(i);
    // Jobs 0, 3, 6 and 9 convert the same folder to different outputs. The rest name inputs that
    // don't exist, so failures are mixed in with successes.
    jobs.push_back({i % 3 == 0 ? path("book") : path("missing" + n), path("out" + n + ".kepub.epub"), ""});
  }
  // Job 1's input is missing too, so getting this text rather than an "open " error shows that the
  // refusal is honoured before the input is opened.
  jobs[1].refusal = "output is an input";
  // Every book's documents go to the converter's one pool: the slots add
  // one thread each and the books none.
  dq::sync::WorkerPool pool(2);
  kepub::Converter conv = kepub::NewConverter();
  conv.pool = &pool;
  // Counted before any batch runs, as the base for the limit below. With 3 slots that limit is
  // before + 2 + 2: the calling thread serves as one slot, and the pool may add its two.
  const int before = threadCount();

  for (int slots : {1, 3}) {
    SCOPED_TRACE(slots);
    Recorder rec;
    kepub::BatchOptions opts;
    opts.slots = slots;
    kepub::runBatch(conv, dq::Context(), jobs, opts, rec);
    ASSERT_EQ(rec.outcomes.size(), jobs.size());
    EXPECT_LE(rec.mostAtOnce, slots);
    EXPECT_LE(rec.mostThreads, before + (slots - 1) + pool.size());
    EXPECT_LE(pool.threads(), 2);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      ASSERT_EQ(rec.outcomes[i].size(), 1u) << i;
      const kepub::BookOutcome& o = rec.outcomes[i][0];
      if (i == 1) {
        EXPECT_EQ(o.error.message(), "output is an input");
      } else if (i % 3 == 0) {
        EXPECT_EQ(o.status, kepub::BookOutcome::Status::Converted) << o.error.message();
        EXPECT_TRUE(fs::exists(jobs[i].output));
        EXPECT_EQ(rec.progressed.count(i), 1u) << i;
        // The second round uses the same output paths; a file left from the first would let its
        // exists check pass without a conversion.
        fs::remove(jobs[i].output);
      } else {
        EXPECT_EQ(o.status, kepub::BookOutcome::Status::Failed);
        EXPECT_EQ(o.error.message().substr(0, 5), "open ");
      }
    }
    if (slots == 1) {
      // One slot takes the books in order.
      std::vector<std::size_t> order(jobs.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // The order holds all 12 indexes, so the refused job 1 must be reported as started too.
      EXPECT_EQ(rec.started_, order);
    }
  }
}

TEST_F(RunBatch, StartsNoBookOnceCancelled) {
  std::vector<kepub::BookJob> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back({path("missing"), path("out.kepub.epub"), ""});
  dq::Context ctx = dq::Context().withCancel();
  kepub::BatchOptions opts;
  // With one slot the count is exact. With more, other books could already be under way when the
  // first one cancels.
  opts.slots = 1;

  Recorder stopsAfterOne(ctx, true);
  kepub::runBatch(kepub::NewConverter(), ctx, jobs, opts, stopsAfterOne);
  EXPECT_EQ(stopsAfterOne.outcomes.size(), 1u);

  // The context stays cancelled after the first run, so this second run must not finish a single
  // book.
  Recorder none;
  kepub::runBatch(kepub::NewConverter(), ctx, jobs, opts, none);
  EXPECT_TRUE(none.outcomes.empty());
}

}  // namespace
