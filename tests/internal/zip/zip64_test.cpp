// The ZIP64 paths, reached through a lowered threshold (or a real 65,535
// entries) instead of gigabytes of data.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "internal/zip/zip.h"
#include "zip_testutil.h"

using namespace dq;
using namespace ztest;

namespace {

// Handed to zip::Writer as the size and offset from which it turns to ZIP64, so a few kilobytes
// are enough: the tests use 100-byte entries below it and 3000- or 5000-byte entries above it.
constexpr std::uint64_t kLimit = 1000;

// Holds the 32-bit fields exactly as stored. A value moved to the ZIP64 block therefore still
// shows here as 0xffffffff, and the real number has to be looked for in extra.
struct Central {
  std::uint16_t reader;
  std::uint32_t csize, usize, offset;
  std::string name, extra;
};

// The central records and the end records of an archive, parsed by hand.
struct Tail {
  std::vector<Central> records;
  std::uint16_t count16 = 0;
  std::uint32_t size32 = 0, offset32 = 0;
  bool zip64 = false;
  // These stay 0 unless parseTail finds a ZIP64 locator, so check zip64 before relying on them.
  std::uint64_t count64 = 0, size64 = 0, offset64 = 0;
};

// Works from the back of the archive: the end record first, then the ZIP64 locator and record if
// there are any, then the central records from the directory's start. It uses none of zip::Reader,
// so a mistake shared by Writer and Reader can't hide here.
Tail parseTail(const std::string& b) {
  Tail t;
  // Searching from the back finds the end record even if an entry's data happens to contain the
  // same four bytes.
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(end, std::string::npos);
  t.count16 = rd16(b, end + 10);
  t.size32 = rd32(b, end + 12);
  t.offset32 = rd32(b, end + 16);
  std::uint64_t cd = t.offset32;
  // The locator is 20 bytes long and sits directly ahead of the end record. The check on end keeps
  // the unsigned subtraction from wrapping.
  if (end >= 20 && rd32(b, end - 20) == 0x07064b50) {
    t.zip64 = true;
    // The locator holds the ZIP64 record's 8-byte offset at byte 8, and end - 20 + 8 is end - 12.
    // Reading the low half is enough for archives of this size.
    const std::size_t rec = std::size_t(rd32(b, end - 12));
    EXPECT_EQ(rd32(b, rec), 0x06064b50u);
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    auto r64 = [&](std::size_t at) { return rd32(b, at) | std::uint64_t(rd32(b, at + 4)) << 32; };
    t.count64 = r64(rec + 32);
    t.size64 = r64(rec + 40);
    t.offset64 = r64(rec + 48);
    // In a ZIP64 archive the 32-bit offset may be just the 0xffffffff marker, so the walk must
    // start from the 64-bit one.
    cd = t.offset64;
  }
  std::size_t at = std::size_t(cd);
  // The end record or ZIP64 end record behind the directory has another signature, which ends the
  // loop without trusting any stored count.
  while (rd32(b, at) == 0x02014b50) {
    Central c;
    c.reader = rd16(b, at + 6);
    c.csize = rd32(b, at + 20);
    c.usize = rd32(b, at + 24);
    // The comment length k is needed only to step to the next record: 46 fixed bytes, then name,
    // extra field and comment. A record named "big" with a 20-byte extra field takes 69 bytes.
    const std::size_t n = rd16(b, at + 28), x = rd16(b, at + 30), k = rd16(b, at + 32);
    c.offset = rd32(b, at + 42);
    c.name = b.substr(at + 46, n);
    c.extra = b.substr(at + 46 + n, x);
    t.records.push_back(c);
    at += 46 + n + x + k;
  }
  return t;
}

// The same n and seed give the same bytes, so a test can call this again for the expected content
// instead of keeping a copy.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

TEST(Zip64, SizesAndOffsetsPastTheLimitGetZip64RecordsAndReadBack) {
  const std::string small(100, 's'), big = noise(5000, 1), late = "late entry";
  io::Buffer sink;
  zip::Writer w(sink, kLimit);
  addEntry(w, "small", zip::Store, small);
  // Stored, not deflated, so that the compressed size is 5000 as well and both sizes pass the
  // limit.
  addEntry(w, "big", zip::Store, big);
  addEntry(w, "late", zip::Deflate, late);
  ASSERT_TRUE(w.close().ok());
  const std::string& b = sink.bytes();

  auto r = openBytes(b);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), 3u);
  EXPECT_EQ(readEntry(**r, 0).value(), small);
  EXPECT_EQ(readEntry(**r, 1).value(), big);
  EXPECT_EQ(readEntry(**r, 2).value(), late);
  EXPECT_EQ((*r)->entries()[1].header.UncompressedSize64, 5000u);
  // Makes sure the case is really set up: late is tiny, and only its position behind big's 5000
  // bytes calls for ZIP64.
  EXPECT_GT((*r)->entries()[2].localHeaderOffset, kLimit);

  const Tail t = parseTail(b);
  ASSERT_EQ(t.records.size(), 3u);
  // small: plain.
  EXPECT_EQ(t.records[0].reader, 20);
  EXPECT_EQ(t.records[0].csize, 100u);
  EXPECT_EQ(t.records[0].extra, "");
  // big: both sizes in the ZIP64 block, its offset still plain.
  EXPECT_EQ(t.records[1].reader, 45);
  EXPECT_EQ(t.records[1].csize, 0xffffffffu);
  EXPECT_EQ(t.records[1].usize, 0xffffffffu);
  // Tag 1, then a length of 16 for two 8-byte sizes. An offset would make it 24, but big starts
  // below the limit and keeps its offset in the 32-bit field.
  EXPECT_EQ(t.records[1].extra, le16(1) + le16(16) + le64(5000) + le64(5000));
  EXPECT_LT(t.records[1].offset, kLimit);
  // late: only the offset.
  EXPECT_EQ(t.records[2].reader, 45);
  EXPECT_EQ(t.records[2].offset, 0xffffffffu);
  EXPECT_EQ(t.records[2].extra, le16(1) + le16(8) + le64((*r)->entries()[2].localHeaderOffset));
  EXPECT_NE(t.records[2].csize, 0xffffffffu);
  // The descriptor after big's data has 8-byte sizes; small's has 4-byte ones.
  const auto bigData = (*r)->dataRange(1).value();
  const std::size_t d = std::size_t(bigData.first + bigData.second);
  // 24 bytes: signature and CRC of 4 each, then two sizes of 8.
  EXPECT_EQ(b.substr(d, 24), le32(0x08074b50) + le32(zip::crc32(big)) + le64(5000) + le64(5000));
  const auto smallData = (*r)->dataRange(0).value();
  const std::size_t s = std::size_t(smallData.first + smallData.second);
  EXPECT_EQ(b.substr(s, 16), le32(0x08074b50) + le32(zip::crc32(small)) + le32(100) + le32(100));
  // The directory starts past the limit: ZIP64 end record and locator.
  ASSERT_TRUE(t.zip64);
  // The 16-bit count is the marker although there are only 3 entries; the real count is in the
  // ZIP64 record.
  EXPECT_EQ(t.count16, 0xffff);
  EXPECT_EQ(t.offset32, 0xffffffffu);
  EXPECT_EQ(t.count64, 3u);
  EXPECT_GT(t.offset64, kLimit);

  const std::string path = tempFile("zip64.zip", b);
  checkWithOtherTools(path);
  std::remove(path.c_str());
}

TEST(Zip64, CopiesDropTheSourcesZip64BlocksAndAddTheirOwn) {
  io::Buffer src;
  {
    zip::Writer w(src, kLimit);
    addEntry(w, "big", zip::Store, noise(3000, 2));
    addEntry(w, "late", zip::Store, "tail");
    ASSERT_TRUE(w.close().ok());
  }
  auto r = openBytes(src.bytes());
  ASSERT_TRUE(r.ok());

  // Into a plain archive: nothing needs ZIP64 any more.
  io::Buffer plain;
  {
    zip::Writer w(plain);
    // Copied in reverse, so late lands at offset 0 and its source block, which gives an offset
    // past 3000, would be wrong if it were carried over.
    ASSERT_TRUE(w.copy(**r, 1).ok());
    ASSERT_TRUE(w.copy(**r, 0).ok());
    ASSERT_TRUE(w.close().ok());
  }
  const Tail p = parseTail(plain.bytes());
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_FALSE(p.zip64);
  EXPECT_EQ(p.records[0].name, "late");
  EXPECT_EQ(p.records[0].extra, "");
  EXPECT_EQ(p.records[0].offset, 0u);
  EXPECT_EQ(p.records[1].extra, "");
  EXPECT_EQ(p.records[1].csize, 3000u);
  auto back = openBytes(plain.bytes());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(readEntry(**back, 1).value(), noise(3000, 2));
  EXPECT_EQ(readEntry(**back, 0).value(), "tail");

  // Into another ZIP64 archive: one block each, describing the new place.
  io::Buffer again;
  {
    zip::Writer w(again, kLimit);
    ASSERT_TRUE(w.copy(**r, 0).ok());
    ASSERT_TRUE(w.copy(**r, 1).ok());
    ASSERT_TRUE(w.close().ok());
  }
  const Tail a = parseTail(again.bytes());
  ASSERT_EQ(a.records.size(), 2u);
  // Comparing the whole field also catches a source block left beside the new one, which would
  // make 40 bytes instead of 20.
  EXPECT_EQ(a.records[0].extra, le16(1) + le16(16) + le64(3000) + le64(3000));
  auto moved = openBytes(again.bytes());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(a.records[1].extra, le16(1) + le16(8) + le64((*moved)->entries()[1].localHeaderOffset));
  EXPECT_EQ(readEntry(**moved, 1).value(), "tail");
}

TEST(Zip64, BlockGoesAheadOfACarriedExtraFieldThatDoesNotParse) {
  // The block's declared length runs past the field's end, so a reader
  // walking the field stops there; a ZIP64 block behind it would be lost.
  RawEntry e = stored("big", noise(3000, 3));
  // The field declares 50 bytes, but only the 5 of "short" follow.
  e.extra = e.localExtra = le16(0x7777) + le16(50) + "short";
  auto r = openBytes(buildArchive({stored("first", "x"), e}).bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  io::Buffer sink;
  zip::Writer w(sink, kLimit);
  ASSERT_TRUE(w.copy(**r, 0).ok());
  ASSERT_TRUE(w.copy(**r, 1).ok());
  ASSERT_TRUE(w.close().ok());
  auto out = openBytes(sink.bytes());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(readEntry(**out, 1).value(), noise(3000, 3));
  const Tail t = parseTail(sink.bytes());
  ASSERT_EQ(t.records.size(), 2u);
  // The unparsable 9 bytes come through unchanged behind the 20-byte block.
  EXPECT_EQ(t.records[1].extra, le16(1) + le16(16) + le64(3000) + le64(3000) + e.extra);
}

TEST(Zip64, EntryCountOf65535NeedsTheZip64EndRecord) {
  // 65535 is 0xffff, the 16-bit field's ZIP64 marker, so 65534 is the highest count a plain end
  // record can state.
  for (std::size_t n : {65534u, 65535u}) {
    io::Buffer sink;
    zip::Writer w(sink);
    zip::FileHeader h;
    h.Method = zip::Store;
    for (std::size_t i = 0; i < n; ++i) {
      h.Name = std::to_string(i);
      ASSERT_TRUE(w.createCompressed(h, "").ok());
    }
    ASSERT_TRUE(w.close().ok());
    const std::string& b = sink.bytes();
    // The end record is 22 bytes when the archive has no comment.
    const std::size_t end = b.size() - 22;
    const bool zip64 = rd32(b, end - 20) == 0x07064b50;
    EXPECT_EQ(zip64, n == 65535) << n;
    EXPECT_EQ(rd16(b, end + 10), n == 65535 ? 0xffff : n);
    auto r = openBytes(b);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().message();
    ASSERT_EQ((*r)->entries().size(), n);
    EXPECT_EQ((*r)->entries().back().header.Name, std::to_string(n - 1));
    // Each name is its own index in decimal, so the lookup result can be checked directly.
    EXPECT_EQ((*r)->lookup("12345"), 12345);
  }
}

// An archive from another writer, told to use ZIP64 for everything above a
// few bytes, read by ours.
TEST(Zip64, ReadsZip64ArchivesOfAnotherWriter) {
  if (std::system("python3 -c 'import zipfile' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string path = ::testing::TempDir() + "dq_zip_py64_" + std::to_string(::getpid()) + ".zip";
  // Lowering the module's limits makes 300 and 150 bytes count as large and 3 entries as too many;
  // c.txt asks for ZIP64 itself because it is written as a stream.
  const std::string script =
      "import sys, zipfile\n"
      "zipfile.ZIP64_LIMIT = 100\n"
      "zipfile.ZIP_FILECOUNT_LIMIT = 2\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('a.txt', 'A' * 300, zipfile.ZIP_DEFLATED)\n"
      "    z.writestr('b.txt', 'b' * 150, zipfile.ZIP_STORED)\n"
      "    with z.open('c.txt', 'w', force_zip64=True) as f:\n"
      "        f.write(b'c' * 500)\n";
  const std::string scriptPath = tempFile("py64.py", script);
  ASSERT_EQ(std::system(("python3 '" + scriptPath + "' '" + path + "'").c_str()), 0);
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  std::remove(path.c_str());
  std::remove(scriptPath.c_str());

  const Tail t = parseTail(ss.str());
  // Without this the reads below could pass on a plain archive and show nothing about ZIP64.
  EXPECT_TRUE(t.zip64);
  auto r = openBytes(ss.str());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), 3u);
  EXPECT_EQ(readEntry(**r, 0).value(), std::string(300, 'A'));
  EXPECT_EQ(readEntry(**r, 1).value(), std::string(150, 'b'));
  EXPECT_EQ(readEntry(**r, 2).value(), std::string(500, 'c'));
  EXPECT_EQ((*r)->entries()[2].header.UncompressedSize64, 500u);
}

}  // namespace
