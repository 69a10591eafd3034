// The single writer on its own: records from a source into the archive.
#include "kepub/convert/writer.h"

#include <gtest/gtest.h>

#include "tests/kepub/convert/map_tree.h"

namespace {

using kepub::Record;
using kepub::testing::MapTree;

// Records handed to a writer one after another, as the feeder would.
struct Writing {
  // The tree's "old" differs from the "new" that a record brings, so the output shows which of the
  // two was written.
  MapTree tree{{"style.css", "p {}"}, {"ch.xhtml", "old"}};
  kepub::FolderSource source{tree};
  std::vector<dq::zip::FileHeader> entries;
  kepub::BufferPool pool;
  dq::io::Buffer sink;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;

  Writing() {
    // "skipped" has an entry but no file in the tree: copying index 2 must fail, and it still
    // counts in the progress total of 3.
    for (const char* n : {"style.css", "ch.xhtml", "skipped"}) {
      dq::zip::FileHeader& h = entries.emplace_back();
      h.Name = n;
      h.Method = dq::zip::Deflate;
    }
  }

  // With no bytes set, the writer has to fetch the entry from the source by its index.
  static Record copy(std::int64_t i) {
    Record r;
    r.file.Index = i;
    return r;
  }
  Record replaced(std::int64_t i, std::string bytes) {
    Record r;
    r.file.Index = i;
    // The record owns the buffer through bytes, while file.Bytes only points into it, so the
    // record must live until the writer has used it.
    r.bytes = pool.get();
    r.bytes->bytes() = std::move(bytes);
    r.file.Bytes = r.bytes.get();
    return r;
  }
  Record added(std::string name, std::string bytes) {
    // Index -1 means that no source entry stands behind the record, so it has to carry its own
    // header with name and method.
    Record r = replaced(-1, std::move(bytes));
    r.file.Header = std::make_shared<dq::zip::FileHeader>();
    r.file.Header->Name = std::move(name);
    r.file.Header->Method = dq::zip::Deflate;
    return r;
  }

  dq::Error write(std::vector<Record> records) {
    dq::ProgressFunc fn = [&](std::int64_t n, std::int64_t total) { progress.push_back({n, total}); };
    // A threshold of -1 lies outside [0, 1], so each report reaches the callback and the test can
    // compare the full sequence.
    kepub::ProgressReporter reporter(fn, -1);
    kepub::OutputWriter w(sink, source, entries, pool, &reporter);
    struct Listed final : kepub::RecordSource {
      std::vector<Record>& records;
      std::size_t at = 0;
      explicit Listed(std::vector<Record>& r) : records(r) {}
      std::optional<Record> next() override {
        // An empty optional ends the run; until then each record is moved out once, in list order.
        if (at == records.size()) return std::nullopt;
        return std::move(records[at++]);
      }
    } listed(records);
    dq::Error err = w.write(listed);
    // A failed write returns before finish(), which leaves the archive without its end record.
    if (err) return err;
    return w.finish();
  }
};

TEST(OutputWriter, WritesMimetypeThenTheRecordsInTheirOrder) {
  Writing run;
  std::vector<Record> records;
  records.push_back(Writing::copy(0));
  records.push_back(run.added("blank.xhtml", "<page/>"));
  records.push_back(run.replaced(1, "new"));
  // No record asks for "mimetype"; the writer puts it first by itself. Progress reads 1 of 3 after
  // "style.css" and 2 of 3 after "ch.xhtml", then finish() reports 2 of 2, as "skipped" never
  // came.
  ASSERT_TRUE(run.write(std::move(records)).ok());

  auto r = dq::zip::Reader::open(dq::zip::memorySource(run.sink.bytes()));
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names, contents;
  for (std::size_t i = 0; i < (*r)->entries().size(); ++i) {
    names.push_back((*r)->entries()[i].header.Name);
    auto f = (*r)->open(i);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(dq::io::readAll(**f, contents.emplace_back()).ok());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "style.css", "blank.xhtml", "ch.xhtml"}));
  EXPECT_EQ(contents, (std::vector<std::string>{"application/epub+zip", "p {}", "<page/>", "new"}));
  // The added page is not counted; the total is the whole entry list.
  EXPECT_EQ(run.progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {2, 2}}));
}

TEST(OutputWriter, FailuresNameTheEntry) {
  struct Case {
    // A function rather than a ready record, because a case may first change the tree of the run
    // it is given.
    std::function<Record(Writing&)> record;
    std::string want;
  };
  const Case cases[] = {
      {[](Writing&) { return Writing::copy(2); }, "copy \"skipped\" to output EPUB: open skipped: file does not exist"},
      {[](Writing& r) {
         r.tree.failOpen_.insert("style.css");
         return Writing::copy(0);
       },
       "copy \"style.css\" to output EPUB: open style.css: injected failure"},
  };
  for (const Case& c : cases) {
    Writing run;
    std::vector<Record> records;
    records.push_back(c.record(run));
    EXPECT_EQ(run.write(std::move(records)).message(), c.want);
    // "PK\5\6" opens the end of central directory record, so its absence shows that the broken
    // output was not closed as a complete archive.
    EXPECT_EQ(run.sink.bytes().find("PK\x05\x06"), std::string::npos) << c.want;
  }
}

}  // namespace
