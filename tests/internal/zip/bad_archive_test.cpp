// Damaged and hostile archives: each must give a clear error, never a crash,
// a hang or an allocation sized by a lie.
#include <gtest/gtest.h>

#include "internal/zip/zip.h"
#include "zip_testutil.h"

using namespace dq;
using namespace ztest;

namespace {

// Opens the bytes and reads every entry whole and raw; returns the first
// error met, or none. The whole contents go to `contents` when given.
Error openAndReadAll(const std::string& bytes, std::vector<std::string>* contents = nullptr) {
  auto r = openBytes(bytes);
  if (!r) return r.error();
  Error first;
  // The loop goes on past a failing entry so that the later ones are still exercised. A failed
  // entry adds nothing to `contents`, so after an error its positions need not match the entries'
  // any more.
  for (std::size_t i = 0; i < (*r)->entries().size(); ++i) {
    auto got = readEntry(**r, i);
    if (!got && !first) first = got.error();
    if (got && contents) contents->push_back(*got);
    auto raw = (*r)->openRaw(i);
    if (raw) {
      std::string s;
      Error e = io::readAll(**raw, s);
      if (e && !first) first = e;
    } else if (!first) {
      first = raw.error();
    }
  }
  return first;
}

// One stored entry, one deflated entry and one folder without data, so the tests that cut or
// damage these bytes meet both ways of keeping data.
std::string sample() {
  return buildArchive({stored("mimetype", "application/epub+zip"),
                       deflated("OEBPS/ch1.xhtml", "<html><body><p>One two three.</p></body></html>"),
                       stored("OEBPS/", "")})
      .bytes;
}

TEST(BadArchive, NotAnArchiveAtAll) {
  // An end record takes at least 22 bytes. So 21 zeros are one byte short of holding it, 4096
  // letters have the room but no signature, and the last input begins like a local header but has
  // no end record.
  for (const std::string& s : {std::string(), std::string("PK"), std::string(21, '\0'), std::string(4096, 'x'),
                               std::string("PK\x03\x04") + std::string(100, '\0')}) {
    auto r = openBytes(s);
    ASSERT_FALSE(r.ok()) << s.size();
    EXPECT_EQ(r.error().message(), "zip: not a valid zip file");
  }
}

TEST(BadArchive, TruncatedAtEveryOffset) {
  const std::string full = sample();
  // The uncut archive must read without error first; otherwise the refusals below would prove
  // nothing about the cut.
  ASSERT_TRUE(openAndReadAll(full).ok());
  // The loop stops one byte short of the full length. The end record is the last thing in the
  // sample, so each prefix has lost at least part of it, and open itself must fail rather than a
  // later read.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = openBytes(full.substr(0, n));
    ASSERT_FALSE(r.ok()) << "prefix of " << n << " bytes opened";
    EXPECT_TRUE(r.error().is(zip::ErrFormat())) << n << ": " << r.error().message();
  }
}

TEST(BadArchive, EveryByteDamagedInTurn) {
  // Whatever one damaged byte does, the answer is data or an error (the
  // sanitizers watch for the rest); damage to an entry's stored bytes either
  // fails the read or leaves the content as it was (a deflate stream's last
  // padding bits mean nothing).
  const std::string full = sample();
  std::vector<std::string> want;
  ASSERT_TRUE(openAndReadAll(full, &want).ok());
  auto good = openBytes(full);
  ASSERT_TRUE(good.ok());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;
  // Each pair is the offset of an entry's data in the file and its length. The folder's length is
  // zero, so no byte position ever falls in its range.
  for (std::size_t i = 0; i < (*good)->entries().size(); ++i) data.push_back((*good)->dataRange(i).value());
  for (std::size_t i = 0; i < full.size(); ++i) {
    bool inData = false;
    for (auto [at, len] : data) inData = inData || (i >= at && i < at + len);
    for (unsigned char v : {0x00, 0xff, 0x80}) {
      std::string b = full;
      // Writing the value a byte already has would damage nothing.
      if (static_cast<unsigned char>(b[i]) == v) continue;
      b[i] = static_cast<char>(v);
      std::vector<std::string> got;
      Error e = openAndReadAll(b, &got);
      // Damage outside the data ranges may change a name, a size or a method and still open, so
      // there the run itself is the test. Inside them, a read without error must give the same
      // contents for the same number of entries.
      if (inData && !e) {
        EXPECT_EQ(got, want) << "damage at " << i << " changed the content unnoticed";
      }
    }
  }
}

TEST(BadArchive, LyingSizesAndOffsets) {
  const std::string text = "<p>Some text, some more text, and then a little more text.</p>";
  struct Case {
    const char* what;
    RawEntry entry;
    bool opens;  // the directory itself passes; the entry's read fails
  };
  // Takes the entry by value, so each case changes its own copy after the builder helper has
  // filled in sizes and data that agree.
  auto with = [](RawEntry e, auto change) {
    change(e);
    return e;
  };
  // The offsets follow from the layout: the entry "a" with "abc" takes 30 header bytes, 1 for the
  // name and 3 of data, so the directory starts at 34 and offset 40 lies inside it, while 100000
  // lies past the whole file.
  const Case cases[] = {
      {"compressed size runs into the directory", with(deflated("a", text), [](RawEntry& e) { e.csize += 200; }),
       false},
      {"offset past the directory", with(stored("a", "abc"), [](RawEntry& e) { e.offset = 100000; }), false},
      {"offset inside the directory", with(stored("a", "abc"), [](RawEntry& e) { e.offset = 40; }), false},
      {"declared longer than the data inflates to",
       with(deflated("a", text), [&](RawEntry& e) { e.usize = text.size() + 1; }), true},
      {"declared shorter than the data inflates to",
       with(deflated("a", text), [&](RawEntry& e) { e.usize = text.size() - 1; }), true},
      {"stored sizes disagree", with(stored("a", "abcdef"), [](RawEntry& e) { e.usize = 3; }), true},
      {"corrupt deflate stream", with(deflated("a", text), [](RawEntry& e) { e.data = std::string(20, '\xff'); }),
       true},
  };
  for (const Case& c : cases) {
    RawArchive a = buildArchive({c.entry});
    auto r = openBytes(a.bytes);
    // A case marked as not opening may still open; it then falls through and must fail on the
    // read. A case marked as opening gets no such choice and has to pass the assertion below.
    if (!c.opens && !r.ok()) {
      EXPECT_TRUE(r.error().is(zip::ErrFormat())) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    const std::size_t last = (*r)->entries().size() - 1;
    auto got = readEntry(**r, last);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(got.error().is(zip::ErrFormat())) << c.what << ": " << got.error().message();
  }

  // A directory that points at bytes holding no local header.
  RawArchive a = buildArchive({stored("a", "abc")});
  // This breaks the signature of the first local header and leaves the directory whole. Opening
  // therefore succeeds, and each of the three calls that must go through the local header has to
  // notice by itself.
  a.bytes[0] = 'X';
  auto r = openBytes(a.bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->open(0).error().is(zip::ErrFormat()));
  EXPECT_TRUE((*r)->openRaw(0).error().is(zip::ErrFormat()));
  EXPECT_TRUE((*r)->dataRange(0).error().is(zip::ErrFormat()));
}

TEST(BadArchive, HugeDeclaredSizesAreRefusedBeforeAnyAllocation) {
  // Deflate can expand data about 1032 times at most. 100 MiB from 1 KiB would be 102400 times, so
  // the ratio alone rules it out; 600 MiB from 1 MiB is 600 times, which leaves the size limit to
  // refuse it. The first size is one below 0xffffffff, the mark for a ZIP64 value, so it counts as
  // a plain size.
  struct Case {
    const char* what;
    std::uint64_t usize;
    std::size_t csize;
  } cases[] = {
      {"4 GiB from a few bytes", 0xfffffffeull, 16},
      {"100 MiB from 1 KiB: beyond what deflate can do", 100ull << 20, 1024},
      {"600 MiB from 1 MiB: possible, but over the whole-entry limit", 600ull << 20, 1 << 20},
  };
  for (const Case& c : cases) {
    RawEntry e;
    e.name = "bomb";
    e.method = zip::Deflate;
    e.data = std::string(c.csize, '\0');
    e.usize = c.usize;
    auto r = openBytes(buildArchive({e}).bytes);
    ASSERT_TRUE(r.ok()) << c.what;
    // The directory's claim is passed on unchanged; it is open() on the entry that must refuse it,
    // before any read is asked for.
    EXPECT_EQ((*r)->entries()[0].header.UncompressedSize64, c.usize);
    auto o = (*r)->open(0);
    EXPECT_FALSE(o.ok()) << c.what;
    EXPECT_FALSE(o.error().message().empty()) << c.what;
  }
}

TEST(BadArchive, OverlappingEntriesAreRefused) {
  // Two directory records for one local entry, as in zip bombs that make one
  // compressed stream count many times.
  RawEntry a = deflated("a", std::string(10000, 'a'));
  RawEntry b = a;
  b.name = "a";
  b.offset = 0;
  // Two entries of one name are accepted by default, so what is refused here is the shared offset.
  auto r = openBytes(buildArchive({a, b}).bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(zip::ErrFormat()));

  // An entry that starts inside the previous entry's data.
  RawEntry c = stored("c", std::string(100, 'c'));
  RawEntry d = stored("d", "d");
  // The data of "c" runs from 31 (30 header bytes and a one-byte name) up to 131, so an entry at
  // 50 starts in the middle of it.
  d.offset = 50;
  r = openBytes(buildArchive({c, d}).bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(zip::ErrFormat()));
}

TEST(BadArchive, DirectoryAndCountsThatLie) {
  const RawArchive good = buildArchive({stored("a", "a"), stored("b", "b")});
  // The end record is 22 bytes long when the archive has no comment, as here.
  const std::size_t end = good.bytes.size() - 22;
  // Overwrites bytes in place without changing the length, so the other offsets in the archive
  // stay true and each case tells a single lie.
  auto patch = [&](std::size_t at, const std::string& v) {
    std::string b = good.bytes;
    b.replace(at, v.size(), v);
    return b;
  };
  // Counted from the start of the end record, the entry count stands at 8 and again at 10, the
  // directory's size at 12, its offset at 16 and the comment length at 20. The count cases write
  // both copies alike, so the lie is in the number and not in a disagreement between the two.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"directory larger than the file", patch(end + 12, le32(0xffffff00))},
      {"directory one byte larger than there is room for", patch(end + 12, le32(std::uint32_t(good.cdSize + 1)))},
      {"directory offset past the end", patch(end + 16, le32(0x7fffffff))},
      {"absurd entry count", patch(end + 8, le16(60000) + le16(60000))},
      {"count one short", patch(end + 8, le16(1) + le16(1))},
      {"count one over", patch(end + 8, le16(3) + le16(3))},
      {"comment longer than the file", patch(end + 20, le16(500))},
      {"record signature damaged", patch(good.cdOffset, "PK\x01\x01")},
      {"offset sentinel without a ZIP64 locator", patch(end + 16, le32(0xffffffff))},
  };
  for (const Case& c : cases) {
    auto r = openBytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(zip::ErrFormat())) << c.what << ": " << r.error().message();
  }
}

TEST(BadArchive, Zip64EndRecordThatLies) {
  // A minimal ZIP64 tail: end record, locator, and an end record whose fields
  // send the reader to it.
  const RawArchive a = buildArchive({stored("a", "a")});
  // Drops the plain end record, so that the tail built below takes its place right after the
  // directory.
  const std::string body = a.bytes.substr(0, a.bytes.size() - 22);
  // A `recPos` of UINT64_MAX stands for the true position of the ZIP64 record, which is the end of
  // `body`; another value goes into the locator as it is.
  auto tail = [&](std::uint64_t count, std::uint64_t size, std::uint64_t offset, std::uint64_t recPos) {
    std::string t = body;
    const std::uint64_t at = t.size();
    // The 44 is the record's length without its first 12 bytes, the signature and this length
    // field: 56 - 12.
    t += le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(count) + le64(count) +
         le64(size) + le64(offset);
    t += le32(0x07064b50) + le32(0) + le64(recPos == UINT64_MAX ? at : recPos) + le32(1);
    t += le32(0x06054b50) + le16(0) + le16(0) + le16(0xffff) + le16(0xffff) + le32(0xffffffff) + le32(0xffffffff) +
         le16(0);
    return t;
  };
  {
    // The honest tail must open and read, which shows that the refusals below come from the one
    // argument each case changes.
    auto ok = openBytes(tail(1, a.cdSize, a.cdOffset, UINT64_MAX));
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(readEntry(**ok, 0).value(), "a");
  }
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"count of 2^40", tail(1ull << 40, a.cdSize, a.cdOffset, UINT64_MAX)},
      {"directory size of 2^62", tail(1, 1ull << 62, a.cdOffset, UINT64_MAX)},
      {"directory offset of 2^63", tail(1, a.cdSize, 1ull << 63, UINT64_MAX)},
      {"locator pointing past the file", tail(1, a.cdSize, a.cdOffset, 1ull << 50)},
      {"locator pointing at the directory", tail(1, a.cdSize, a.cdOffset, a.cdOffset)},
  };
  for (const Case& c : cases) {
    auto r = openBytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(zip::ErrFormat())) << c.what << ": " << r.error().message();
  }
}

TEST(BadArchive, Zip64FieldsWithoutTheirExtraBlock) {
  // A size of 0xffffffff means that the true one is in the extra block. Two such sizes need 16
  // bytes, and the second case supplies a block of 8. A missing uncompressed size is tolerated
  // when the compressed one is real, since the data can still be found.
  struct Case {
    const char* what;
    std::uint64_t csize, usize;
    std::string extra;
    bool opens;
  } cases[] = {
      {"compressed size sentinel, no block", 0xffffffff, 1, "", false},
      {"block too short for its fields", 0xffffffff, 0xffffffff, le16(1) + le16(8) + le64(1), false},
      // A plain archive can hold exactly 2^32-1 uncompressed bytes.
      {"uncompressed size sentinel alone", 1, 0xffffffff, "", true},
  };
  for (const Case& c : cases) {
    RawEntry e = stored("a", "a");
    e.csize = c.csize;
    e.usize = c.usize;
    e.extra = c.extra;
    auto r = openBytes(buildArchive({e}).bytes);
    EXPECT_EQ(r.ok(), c.opens) << c.what;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(zip::ErrFormat())) << c.what;
    }
  }
}

}  // namespace
