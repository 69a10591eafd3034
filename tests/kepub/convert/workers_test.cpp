// The transform stage on its own, one entry at a time.
#include "kepub/convert/workers.h"

#include <gtest/gtest.h>

#include "internal/zip/format.h"
#include "tests/kepub/convert/map_tree.h"

namespace {

using kepub::Record;
using kepub::testing::MapTree;

struct Stage {
  MapTree tree{{"ch.xhtml", "chapter"}, {"content.opf", "package"}, {"odd", ""}};
  std::vector<dq::zip::FileHeader> entries;
  kepub::Plan plan;
  kepub::Transforms t;
  kepub::BufferPool pool;
  kepub::TitlepageResult (*page)() = [] { return kepub::TitlepageResult{}; };

  Stage() {
    for (const char* n : {"ch.xhtml", "content.opf", "missing.xhtml", "odd"}) {
      entries.emplace_back().Name = n;
    }
    plan.packagePath = "content.opf";
    plan.actions = {kepub::FileActionContent, kepub::FileActionOPF, kepub::FileActionContent,
                    kepub::FileActionCopy};
    t.content = [](dq::io::Writer& w, dq::io::Reader& r) {
      std::string s;
      if (dq::Error e = dq::io::readAll(r, s)) return e;
      if (s == "fail") return dq::Error("boom");
      return w.write("C(" + s + ")");
    };
    t.opf = [](dq::io::Writer& w, dq::io::Reader&, kepub::RewrittenOPF*) { return w.write("O"); };
    t.titlepage = [this](dq::fs::Tree&, std::string_view pkg, const kepub::TitlepageLead&, dq::io::Buffer& opf, kepub::RewrittenOPF*) {
      EXPECT_EQ(pkg, "content.opf");
      EXPECT_EQ(opf.view(), "O");
      return page();
    };
  }
  kepub::TransformStage stage() { return kepub::TransformStage(tree, entries, plan, t, pool); }
};

// The record's bytes, checking that they are deflated alongside, with their CRC.
std::string bytesOf(const Record& r) {
  EXPECT_TRUE(r.file.Deflated && !r.file.Deflated->view().empty());
  EXPECT_EQ(r.file.CRC32, dq::zip::crc32(r.file.Bytes->view()));
  return std::string(r.file.Bytes->view());
}

TEST(TransformStage, TransformsOneEntry) {
  Stage s;
  Record rec;
  std::optional<Record> page;
  ASSERT_TRUE(s.stage().transform(0, rec, page).ok());
  EXPECT_EQ(rec.file.Index, 0);
  EXPECT_EQ(bytesOf(rec), "C(chapter)");
  EXPECT_FALSE(page.has_value());
}

TEST(TransformStage, ThePackageDocumentMayBringAPage) {
  Stage s;
  s.page = [] {
    kepub::TitlepageResult r;
    r.add = true;
    r.name = "blank.xhtml";
    r.content = std::make_unique<kepub::testing::StringReader>("<page/>");
    return r;
  };
  Record rec;
  std::optional<Record> page;
  ASSERT_TRUE(s.stage().transform(1, rec, page).ok());
  EXPECT_EQ(bytesOf(rec), "O");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->file.Index, -1);
  EXPECT_EQ(page->file.Header->Name, "blank.xhtml");
  EXPECT_EQ(page->file.Header->Method, dq::zip::Deflate);
  EXPECT_EQ(page->file.Header->ExternalAttrs, 0x81B60000u);
  EXPECT_EQ(bytesOf(*page), "<page/>");
}

TEST(TransformStage, FailuresNameTheEntryAndGiveTheBuffersBack) {
  struct Case {
    std::size_t index;
    std::function<void(Stage&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {2, nullptr, "transform \"missing.xhtml\": open missing.xhtml: file does not exist"},
      {0, [](Stage& s) { s.tree.files_["ch.xhtml"] = "fail"; }, "transform \"ch.xhtml\": boom"},
      {1,
       [](Stage& s) {
         s.page = [] {
           kepub::TitlepageResult r;
           r.err = dq::Error("no spine");
           return r;
         };
       },
       "transform \"content.opf\": no spine"},
      {3, nullptr, "transform \"odd\": unexpected file action 0"},
  };
  for (const Case& c : cases) {
    Stage s;
    if (c.setup) c.setup(s);
    Record rec;
    std::optional<Record> page;
    EXPECT_EQ(s.stage().transform(c.index, rec, page).message(), c.want);
    EXPECT_EQ(rec.bytes, nullptr) << c.want;
    EXPECT_FALSE(page.has_value()) << c.want;
  }
}

// The document that the title-page check reads whole is inflated once: its
// own turn takes the bytes the check read, unless it began before the check
// (on this stage or on another) or the check read only part of it.
TEST(TransformStage, TheTitlePageCheckHandsOnTheDocumentItRead) {
  struct Case {
    const char* name;
    bool whole;        // the check reads the document to its end at once
    bool beganBefore;  // the document's turn came before the package's
    bool elsewhere;    // it began on another stage
    const char* want;
  };
  const Case cases[] = {
      {"read whole, kept", true, false, false, "C(chapter)"},
      {"read in part, not kept", false, false, false, "C(changed)"},
      {"already begun, not kept", true, true, false, "C(changed)"},
      {"begun elsewhere, not kept", true, false, true, "C(changed)"},
  };
  for (const Case& c : cases) {
    Stage s;
    bool whole = c.whole;
    s.t.titlepage = [&whole](dq::fs::Tree& tree, std::string_view, const kepub::TitlepageLead&, dq::io::Buffer&,
                             kepub::RewrittenOPF*) {
      auto f = tree.open("ch.xhtml");
      EXPECT_TRUE(f.ok());
      std::string got;
      if (whole) {
        EXPECT_FALSE(dq::io::readAll(**f, got));
        EXPECT_EQ(got, "chapter");
      } else {
        char one[1];
        EXPECT_EQ((*f)->read(one).n, 1u);
      }
      return kepub::TitlepageResult{};
    };
    const kepub::TransformStage stage = s.stage();
    Record rec, opf, early;
    std::optional<Record> page;
    // What the tree holds once the check is over is not what it read.
    if (c.beganBefore) {
      s.tree.files_["ch.xhtml"] = "first";
      ASSERT_TRUE(stage.transform(0, early, page).ok()) << c.name;
      s.tree.files_["ch.xhtml"] = "chapter";
    }
    if (c.elsewhere) stage.begunElsewhere(0);
    ASSERT_TRUE(stage.transform(1, opf, page).ok()) << c.name;
    s.tree.files_["ch.xhtml"] = "changed";
    ASSERT_TRUE(stage.transform(0, rec, page).ok()) << c.name;
    EXPECT_EQ(bytesOf(rec), c.want) << c.name;
  }
}

// A large document goes in pieces when the stage may hand them to a pool of
// several threads, whole on one; both inflate to its bytes.
TEST(TransformStage, DeflatesALargeDocumentInPiecesOnSeveralThreads) {
  std::string big;
  for (int i = 0; big.size() < 3 * kepub::kDeflatePiece + 1000; i++) big += "sentence " + std::to_string(i) + ". ";
  for (int threads : {1, 3}) {
    Stage s;
    s.tree.files_["ch.xhtml"] = big;
    dq::sync::WorkerPool pool(threads);
    dq::sync::WorkerPool::Queue helpers(pool);
    Record rec;
    std::optional<Record> page;
    ASSERT_TRUE(s.stage().transform(0, rec, page, &helpers).ok());
    const std::string bytes = bytesOf(rec);
    EXPECT_EQ(bytes, "C(" + big + ")");
    std::string whole;
    ASSERT_FALSE(dq::zip::deflateLevel5(bytes, whole));
    EXPECT_EQ(rec.file.Deflated->view() == whole, threads == 1) << threads;
    std::string back(bytes.size(), '\0');
    EXPECT_FALSE(dq::zip::detail::inflateExact(rec.file.Deflated->view(), back, "ch.xhtml")) << threads;
    EXPECT_EQ(back, bytes) << threads;
  }
}

}  // namespace
