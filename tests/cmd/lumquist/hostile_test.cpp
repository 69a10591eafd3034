// Hostile books through lumquist: each ends in a clear error or a readable
// book, leaves its input as it was and nothing beside it but the output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/zip/zip.h"
#include "tests/support/hostile_books.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;

// Every entry of the output reads back whole, its checksum checked, under
// names a strict reader takes.
void expectReadable(const fs::path& p, const std::string& what) {
  auto r = dq::zip::Reader::openFile(p.string(), dq::zip::ReadOptions{.strictNames = true});
  ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
  ASSERT_FALSE((*r)->entries().empty()) << what;
  EXPECT_EQ((*r)->entries().front().header.Name, "mimetype") << what;
  for (std::size_t i = 0; i < (*r)->entries().size(); ++i) {
    auto raw = (*r)->openRawChecked(i);
    ASSERT_TRUE(raw.ok()) << what << ": " << raw.error().message();
    std::vector<char> buf(1 << 16);
    dq::io::ReadResult got;
    while (!(got = (*raw)->read(buf)).err) {
    }
    EXPECT_TRUE(got.err.is(dq::io::eof())) << what << ": " << (*r)->entries()[i].header.Name << ": "
                                           << got.err.message();
  }
}

TEST(Lumquist, HostileBooksEndInAClearErrorOrAReadableBook) {
  // Sizes that are not refused up front cost time to convert; they are cut
  // down here, as bench/hostile measures them whole. The sanitizer build runs
  // the same shapes, smaller still.
  dqtest::HostileSizes sizes;
  sizes.copiedBomb = 40ull << 20;
  sizes.largeText = 2ull << 20;
  sizes.chapterSize = 256 << 10;
#if defined(__SANITIZE_ADDRESS__)
  sizes.entries = 20000;
  sizes.nesting = 200000;
#endif
  const fs::path root = fs::temp_directory_path() / ("dq-hostile-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const dqtest::HostileBook& b : dqtest::hostileBooks(sizes)) {
    const fs::path dir = root / b.name.substr(0, b.name.size() - 5);
    const fs::path capture = root / "capture";
    fs::create_directories(dir);
    fs::create_directories(capture);
    std::ofstream(dir / b.name, std::ios::binary) << b.bytes;

    const dqtest::ProgramResult r = dqtest::runProgram(LUMQUIST_BIN, {"-q", b.name}, capture, dir);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    const std::string output = b.name.substr(0, b.name.size() - 5) + ".kepub.epub";
    if (b.error.empty()) {
      EXPECT_EQ(r.status, 0) << b.name << ": " << r.err;
      EXPECT_EQ(left, (std::set<std::string>{b.name, output})) << b.name;
      if (r.status == 0) expectReadable(dir / output, b.name);
    } else {
      EXPECT_EQ(r.status, 1) << b.name;
      EXPECT_EQ(r.err.rfind("lumquist: " + b.name + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(b.error), std::string::npos) << b.name << ": " << r.err << "wanted: " << b.error;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(left, std::set<std::string>{b.name}) << b.name;
    }
    EXPECT_TRUE(dqtest::slurp(dir / b.name) == b.bytes) << b.name << ": the input changed";
    fs::remove_all(dir);
  }
  fs::remove_all(root);
}

}  // namespace
