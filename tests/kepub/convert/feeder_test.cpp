// The feeder on its own: the order of what it hands out, the budget that
// bounds the documents in hand, and how a failure or cancellation ends it.
#include "kepub/convert/feeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "kepub/convert/limits.h"
#include "tests/kepub/convert/endings.h"
#include "tests/kepub/convert/map_tree.h"

namespace {

using kepub::Record;
using kepub::testing::MapTree;
using std::chrono::milliseconds;

// `n` documents "d0", "d1", ... of `size` bytes each, each its name and
// spaces, and the stage that transforms them with `content`.
struct Book {
  MapTree tree;
  std::vector<dq::zip::FileHeader> entries;
  kepub::Plan plan;
  kepub::Transforms t;
  kepub::BufferPool buffers;

  Book(int n, std::size_t size) {
    for (int i = 0; i < n; ++i) {
      std::string name = "d" + std::to_string(i);
      add(name, (name + std::string(size, ' ')).substr(0, size), kepub::FileActionContent);
    }
    t.content = [](dq::io::Writer& w, dq::io::Reader&) { return w.write("done"); };
  }
  void add(std::string name, std::string data, kepub::FileAction action) {
    dq::zip::FileHeader& h = entries.emplace_back();
    h.Name = name;
    h.UncompressedSize64 = data.size();
    tree.files_[name] = std::move(data);
    plan.actions.push_back(action);
  }
  kepub::TransformStage stage() { return kepub::TransformStage(tree, entries, plan, t, buffers); }
};

// Takes every record; the names in the order they came, "copy N" for a copy.
std::vector<std::string> drain(kepub::Feeder& f, const Book& b) {
  std::vector<std::string> got;
  while (std::optional<Record> r = f.next()) {
    const std::size_t i = static_cast<std::size_t>(r->file.Index);
    got.push_back(r->file.Bytes ? b.entries[i].Name : "copy " + std::to_string(i));
  }
  return got;
}

// Notes how many transforms run at once, the most of it, and how many began.
struct InHand {
  std::atomic<int> now{0}, most{0}, began{0};
  void enter() {
    ++began;
    int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  }
  void leave() { --now; }
};

TEST(Feeder, HandsOutTheCopiesThenTheDocuments) {
  Book b(0, 0);
  b.add("a.xhtml", "a", kepub::FileActionContent);
  b.add("style.css", "", kepub::FileActionCopy);
  b.add("Thumbs.db", "", kepub::FileActionSkip);
  b.add("content.opf", "", kepub::FileActionOPF);
  b.add("font.otf", "", kepub::FileActionCopy);
  b.t.opf = [&b](dq::io::Writer& w, dq::io::Reader& r, kepub::RewrittenOPF*) { return b.t.content(w, r); };
  b.t.titlepage = [](dq::fs::Tree&, std::string_view, const kepub::TitlepageLead&, dq::io::Buffer&, kepub::RewrittenOPF*) { return kepub::TitlepageResult{}; };
  const kepub::TransformStage stage = b.stage();
  dq::sync::WorkerPool pool(1);
  kepub::Feeder f(dq::Context().withCancel(), pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget);
  // The package document first among the documents, however small.
  EXPECT_EQ(drain(f, b), (std::vector<std::string>{"copy 1", "copy 4", "content.opf", "a.xhtml"}));
  EXPECT_TRUE(f.err().ok());
}

// Largest first, in entry order among equals, and every document once
// whether it goes alone or in a batch with others.
TEST(Feeder, HandsOutEveryDocumentLargestFirst) {
  constexpr std::size_t kBig = kepub::kBatchBytes;
  const std::vector<std::vector<std::size_t>> cases = {
      {5, 300, kBig, 20, kBig + 1, 300},
      {kBig - 1, 1, kBig - 1, 2},
      std::vector<std::size_t>(3 * kepub::kBatchDocuments + 5, 10),
      {kBig / 2, kBig / 2, kBig / 2, 7, kBig / 2},
  };
  for (const std::vector<std::size_t>& sizes : cases) {
    Book b(0, 0);
    std::vector<std::pair<std::size_t, std::string>> want;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string name = "d" + std::to_string(i);
      b.add(name, std::string(sizes[i], 'x'), kepub::FileActionContent);
      want.emplace_back(sizes[i], name);
    }
    std::stable_sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> names;
    for (const auto& w : want) names.push_back(w.second);
    const kepub::TransformStage stage = b.stage();
    dq::sync::WorkerPool pool(1);  // one thread: the order they go is the order they are done
    kepub::Feeder f(dq::Context().withCancel(), pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget);
    EXPECT_EQ(drain(f, b), names) << sizes.size();
    EXPECT_TRUE(f.err().ok());
  }
}

TEST(Feeder, KeepsTheDocumentsInHandWithinTheBudget) {
  constexpr std::size_t kSize = kepub::kBatchBytes;  // one document per task
  const std::uint64_t one = kepub::heldWhileTransformed(kSize);
  const struct {
    std::uint64_t budget;
    int most;
  } cases[] = {
      {3 * one, 3},
      {3 * one - 1, 2},
      {one + one / 2, 1},
      {1, 1},  // below a single document, which still goes when alone
  };
  for (const auto& c : cases) {
    Book b(12, kSize);
    InHand hand;
    b.t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
      hand.enter();
      // The first ones wait for as many others as the budget lets in, so
      // that one more let in would show.
      for (int k = 0; k < 500 && hand.began.load() <= c.most && hand.now.load() < c.most; ++k) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      hand.leave();
      return w.write("done");
    };
    const kepub::TransformStage stage = b.stage();
    dq::sync::WorkerPool pool(8);
    kepub::Feeder f(dq::Context().withCancel(), pool, stage, b.entries, b.plan, c.budget);
    EXPECT_EQ(drain(f, b).size(), 12u) << c.budget;
    EXPECT_TRUE(f.err().ok()) << c.budget;
    EXPECT_EQ(hand.most.load(), c.most) << c.budget;
  }
}

// Small documents go in batches, but not so large that a short book leaves
// threads without work: 32 documents that one batch of full size would
// nearly hold all go to the four threads at once.
TEST(Feeder, ShortBooksOfSmallDocumentsKeepEveryThreadBusy) {
  constexpr std::size_t kSize = kepub::kBatchBytes / 16;
  Book b(32, kSize);
  InHand hand;
  b.t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    hand.enter();
    for (int k = 0; k < 500 && hand.most.load() < 4; ++k) std::this_thread::sleep_for(milliseconds(1));
    hand.leave();
    return w.write("done");
  };
  const kepub::TransformStage stage = b.stage();
  dq::sync::WorkerPool pool(4);
  kepub::Feeder f(dq::Context().withCancel(), pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget);
  EXPECT_EQ(drain(f, b).size(), 32u);
  EXPECT_TRUE(f.err().ok());
  EXPECT_EQ(hand.most.load(), 4);
}

// A record done but not yet written holds what its buffers hold, so no more
// documents are taken until the writer has taken it.
TEST(Feeder, RecordsNotYetWrittenHoldTheirPart) {
  constexpr std::size_t kSize = kepub::kBatchBytes;
  const std::uint64_t budget = 4 * kepub::heldWhileTransformed(kSize);
  std::string big(budget / 2, '\0');
  std::mt19937 rng(3);
  for (char& ch : big) ch = static_cast<char>(rng());  // deflates to about as much
  Book b(8, kSize);
  InHand hand;
  std::atomic<int> finished{0};
  b.t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    hand.enter();
    hand.leave();
    ++finished;
    return w.write(big);
  };
  const kepub::TransformStage stage = b.stage();
  dq::sync::WorkerPool pool(4);
  kepub::Feeder f(dq::Context().withCancel(), pool, stage, b.entries, b.plan, budget);
  while (finished.load() < 4) std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(hand.began.load(), 4);
  EXPECT_EQ(drain(f, b).size(), 8u);
  EXPECT_TRUE(f.err().ok());
  EXPECT_EQ(hand.began.load(), 8);
}

TEST(Feeder, TheFirstFailureOrACancellationEndsIt) {
  for (const kepub::testing::Ending& c : kepub::testing::endingsAt("d3")) {
    Book b(40, 10);
    b.add("style.css", "", kepub::FileActionCopy);
    dq::Context ctx = dq::Context().withCancel();
    std::atomic<int> began{0};
    b.t.content = [&](dq::io::Writer& w, dq::io::Reader& r) {
      ++began;
      std::string s;
      if (dq::Error e = dq::io::readAll(r, s)) return e;
      if (s.substr(0, s.find(' ')) == "d3") return c.transform(ctx);
      std::this_thread::sleep_for(milliseconds(2));
      return w.write("done");
    };
    const kepub::TransformStage stage = b.stage();
    dq::sync::WorkerPool pool(2);
    kepub::Feeder f(ctx, pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget);
    std::vector<std::string> got = drain(f, b);
    EXPECT_EQ(f.err().message(), c.want) << c.name;
    EXPECT_LT(got.size(), 20u) << c.name;
    // The documents the pool had not started are dropped.
    EXPECT_LT(began.load(), 20) << c.name;
  }
  // Cancelled before the start, nothing is handed out or transformed.
  Book b(3, 10);
  b.add("style.css", "", kepub::FileActionCopy);
  std::atomic<int> began{0};
  b.t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    ++began;
    return w.write("done");
  };
  dq::Context ctx = dq::Context().withCancel();
  ctx.cancel();
  const kepub::TransformStage stage = b.stage();
  dq::sync::WorkerPool pool(2);
  {
    kepub::Feeder f(ctx, pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget);
    EXPECT_FALSE(f.next().has_value());
    EXPECT_TRUE(f.err().is(dq::canceled()));
  }
  EXPECT_EQ(began.load(), 0);
}

// While the plan is still being made, the threads go on from one document
// to the next largest, not one each; the feeder then takes over what its
// plan confirms, drops the rest, and transforms nothing twice.
TEST(Feeder, EarlyStartGoesOnUntilThePlanIsKnown) {
  constexpr int kDocs = 12;
  Book b(0, 0);
  for (int i = 0; i < kDocs; ++i) {
    b.add("d" + std::to_string(i) + ".xhtml", std::string(100 + i, 'x'), kepub::FileActionContent);
  }
  b.plan.actions[5] = kepub::FileActionCopy;  // left out of the manifest, say
  std::atomic<int> calls{0};
  b.t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    ++calls;
    return w.write("done");
  };
  const std::vector<std::size_t> picks = kepub::EarlyStart::choose(b.entries, 2, kepub::kDefaultMemoryBudget);
  std::vector<std::size_t> largestFirst;
  for (int i = kDocs - 1; i >= 0; --i) largestFirst.push_back(static_cast<std::size_t>(i));
  EXPECT_EQ(picks, largestFirst);
  EXPECT_TRUE(kepub::EarlyStart::choose(b.entries, 1, kepub::kDefaultMemoryBudget).empty());

  const kepub::Plan guess = kepub::EarlyStart::planFor(b.entries.size(), picks);
  const kepub::TransformStage early(b.tree, b.entries, guess, b.t, b.buffers);
  const kepub::TransformStage stage = b.stage();
  const dq::Context ctx = dq::Context().withCancel();
  dq::sync::WorkerPool pool(2);
  kepub::EarlyStart started(ctx, pool, early, b.entries, b.buffers, picks);
  for (int k = 0; k < 5000 && calls.load() < kDocs; ++k) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(calls.load(), kDocs);
  std::vector<std::string> got;
  {
    kepub::Feeder f(ctx, pool, stage, b.entries, b.plan, kepub::kDefaultMemoryBudget, &started);
    got = drain(f, b);
    EXPECT_TRUE(f.err().ok());
  }
  EXPECT_EQ(calls.load(), kDocs);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kDocs));
  EXPECT_EQ(got.front(), "copy 5");
  std::sort(got.begin() + 1, got.end());
  for (int i = 0; i < kDocs; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(std::count(got.begin(), got.end(), "d" + std::to_string(i) + ".xhtml"), 1) << i;
  }
}

}  // namespace
