// The server's converter: the limits it is given reach the book it converts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/upload.h"
#include "tests/support/hostile_books.h"

namespace {

namespace fs = std::filesystem;
using namespace dqtest::hostile;

// One book is converted under three sets of limits. The 5000 x's alone exceed the document limit
// of 2048, so the first conversion fails and names the entry and its size; a memory budget of 1
// and the defaults both let it through.
TEST(BookConverter, KeepsToItsLimits) {
  const std::string chapter = kHead + "<p>" + std::string(5000, 'x') + "</p>" + kTail;
  // The process id keeps test processes that run at the same time from sharing a file.
  const fs::path path = fs::temp_directory_path() / ("dq-converter-" + std::to_string(::getpid()) + ".epub");
  // The stream is a temporary, so it is flushed and closed here, before the book is opened.
  std::ofstream(path, std::ios::binary) << zipOf(book({{"OEBPS/big.xhtml", chapter}}, {"big.xhtml"}));
  const struct {
    kepub::Limits limits;
    std::string want;
  } cases[] = {
      {{.maxDocumentSize = 2048}, "transform \"OEBPS/big.xhtml\": zip: entry \"OEBPS/big.xhtml\": " +
                                      std::to_string(chapter.size()) + " bytes is over the limit of 2048"},
      {{.memoryBudget = 1}, ""},  // a document alone always goes
      {{}, ""},
  };
  for (const auto& c : cases) {
    dropquay::BookConverter conv = dropquay::defaultBookConverter(c.limits);
    auto tree = conv.open(path.string());
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    dq::io::Buffer sink;
    EXPECT_EQ(conv.convert(dq::Context(), sink, **tree).message(), c.want);
  }
  fs::remove(path);
}

}  // namespace
