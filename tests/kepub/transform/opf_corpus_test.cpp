// The package documents of real books: each is read, and the transform of the
// transform's own output is byte for byte the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/xml/tree.h"
#include "internal/zip/zip.h"
#include "kepub/converter.h"

namespace {

// The macro has to expand to a string literal, as the compiler joins it to the path behind it.
const std::filesystem::path kCorpus = DQ_SOURCE_DIR "/../shared/corpus";

std::vector<std::filesystem::path> books() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // With an error code passed in, a folder that cannot be opened yields no entries instead of an
  // exception, so the list stays empty and the test is skipped.
  for (const auto& e : std::filesystem::directory_iterator(kCorpus, ec)) {
    if (e.path().extension() == ".epub") out.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives each run the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Each call overwrites err, which lets the test reuse one variable for both passes.
std::string transform(const kepub::Converter& c, std::string_view in, dq::Error& err) {
  dq::io::ViewReader r(in);
  dq::io::Buffer b;
  err = c.TransformOPF(b, r);
  return b.bytes();
}

TEST(CorpusOPF, TransformIsAFixedPoint) {
  std::vector<std::filesystem::path> all = books();
  if (all.empty()) GTEST_SKIP() << "no corpus beside the source tree";
  kepub::Converter c;
  for (const auto& book : all) {
    auto zr = dq::zip::Reader::openFile(book.string());
    ASSERT_TRUE(zr.ok()) << book << ": " << zr.error().message();
    int opfs = 0;
    for (std::size_t i = 0; i < (*zr)->entries().size(); ++i) {
      const std::string& name = (*zr)->entries()[i].header.Name;
      if (!name.ends_with(".opf")) continue;
      // Counted so that a book in which no name ends in .opf fails below instead of passing
      // unchecked.
      ++opfs;
      auto r = (*zr)->open(i);
      ASSERT_TRUE(r.ok()) << book << " " << name;
      std::string in;
      ASSERT_FALSE(dq::io::readAll(**r, in)) << book << " " << name;
      dq::Error err;
      std::string once = transform(c, in, err);
      ASSERT_FALSE(err) << book << " " << name << ": " << err.message();
      std::string twice = transform(c, once, err);
      ASSERT_FALSE(err) << book << " " << name << ": " << err.message();
      // Expect, not assert: a difference is reported and the remaining books are still run.
      EXPECT_EQ(once, twice) << book << " " << name;
      // The output keeps the shape: the package end tag alone on the last line.
      EXPECT_TRUE(once.ends_with("package>\n")) << book << " " << name;
    }
    EXPECT_GT(opfs, 0) << book << " holds no package document";
  }
}

}  // namespace
