/*
 * Checks reading zip archives: finding names, decoding times, getting at entry data whole or raw,
 * and the file source underneath. Many tests set the fields of entries by hand, build an archive
 * in memory, open it and compare what the reader reports with values worked out beforehand; others
 * write an archive first and read it back, which needs the writer closed before its bytes are
 * opened. An entry is addressed by its index in directory order, and a name lookup yields that
 * same index or -1. The last tests go below the archive, to reads at given offsets from several
 * threads, and then out to whole books on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string_view>
#include <thread>

#include "internal/zip/zip.h"
#include "zip_testutil.h"

using namespace dq;
using namespace ztest;

namespace {

// Packs years since 1980 above four bits of month and five of day: 2021-03-04 is 41 << 9 | 3 << 5
// | 4, or 21092.
std::uint16_t dosDate(int y, int m, int d) { return std::uint16_t((y - 1980) << 9 | m << 5 | d); }
// Seconds are kept in steps of two, so an odd second is lost: 59 is stored as 29 and reads back as
// 58.
std::uint16_t dosTime(int h, int m, int s) { return std::uint16_t(h << 11 | m << 5 | s / 2); }

TEST(FileHeader, IsDirByNameOrByTheAttributesOfItsHost) {
  // The high byte of `creator` names the host system and so decides how `attrs` is read: on Unix
  // hosts the file mode sits in the upper 16 bits, on MS-DOS kin bit 0x10 marks a folder. A
  // trailing slash in the name settles it without either, as the first row shows with no
  // attributes at all.
  struct Case {
    const char* name;
    std::uint16_t creator;
    std::uint32_t attrs;
    bool dir;
  } cases[] = {
      {"OEBPS/", 0x0314, 0, true},
      {"OEBPS", 0x0314, 040755u << 16, true},      // Unix folder mode
      {"OEBPS", 0x1314, 040755u << 16, true},      // Mac OS X
      {"OEBPS", 0x0314, 0100644u << 16, false},    // Unix regular file
      {"OEBPS", 0x0314, 0x10, false},              // MS-DOS bit means nothing on Unix
      {"OEBPS", 0x0014, 0x10, true},               // MS-DOS
      {"OEBPS", 0x0b14, 0x10, true},               // NTFS
      {"OEBPS", 0x0e14, 0x10, true},               // VFAT
      {"OEBPS", 0x0014, 040755u << 16, false},     // Unix mode means nothing on MS-DOS
      {"OEBPS", 0x0614, 0x10, false},              // OS/2 HPFS: neither rule applies
      {"OEBPS", 0x0714, 040755u << 16 | 0x10, false},  // Macintosh (classic)
      {"", 0x0314, 040755u << 16, false},           // an empty name is no folder
      {"a/b.txt", 0x0014, 0x20, false},
  };
  for (const Case& c : cases) {
    zip::FileHeader h;
    h.Name = c.name;
    h.CreatorVersion = c.creator;
    h.ExternalAttrs = c.attrs;
    EXPECT_EQ(h.isDir(), c.dir) << c.name << " creator=" << std::hex << c.creator << " attrs=" << c.attrs;
  }
}

TEST(ValidName, CleansStoredNamesForLookup) {
  // A ".." takes away the part before it, and is dropped when there is none: in "a/../../b" the
  // first one cancels "a", the second has nothing left to climb, and "b" remains. So a cleaned
  // name can't lead above the root.
  const std::pair<const char*, const char*> cases[] = {
      {"OEBPS/ch1.xhtml", "OEBPS/ch1.xhtml"},
      {"OEBPS\\Text\\ch1.xhtml", "OEBPS/Text/ch1.xhtml"},
      {"/OEBPS/ch1.xhtml", "OEBPS/ch1.xhtml"},
      {"//OEBPS//./ch1.xhtml", "OEBPS/ch1.xhtml"},
      {"OEBPS/Text/../ch1.xhtml", "OEBPS/ch1.xhtml"},
      {"../../etc/passwd", "etc/passwd"},
      {"..\\..\\x", "x"},
      {"a/../../b", "b"},
      {"OEBPS/", "OEBPS"},
      {"./mimetype", "mimetype"},
      {"..", ""},
      {"/", ""},
      {"", ""},
      {"a/..", ""},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(zip::validName(in), want) << in;
    // A name is valid exactly when cleaning leaves it unchanged. By that rule the empty name is
    // valid, while "OEBPS/" is not, as it loses its slash.
    EXPECT_EQ(zip::isValidName(in), zip::validName(in) == in) << in;
  }
}

// The index is sorted whatever order the directory lists: in name order, in
// a few ascending runs, or in none; each name is found, the last of two alike
// winning, and a name between two is not.
TEST(Reader, LookupFindsEveryNameInAnyDirectoryOrder) {
  std::vector<std::string> names;
  // Counting from 100 keeps the numbers at three digits, so name order and number order agree.
  for (int i = 0; i < 40; ++i) names.push_back("OEBPS/c" + std::to_string(100 + i) + ".xhtml");
  std::vector<std::vector<std::string>> orders{names, names, names};
  // The rotated list runs from c130 to c139 and then from c100 to c129, which makes two ascending
  // runs.
  std::rotate(orders[1].begin(), orders[1].begin() + 30, orders[1].end());
  orders[1].insert(orders[1].begin() + 5, "OEBPS/c120.xhtml");  // a second of one name, after the first
  std::reverse(orders[2].begin(), orders[2].end());
  for (const auto& order : orders) {
    std::vector<RawEntry> es;
    for (const std::string& n : order) es.push_back(stored(n, n));
    auto r = openBytes(buildArchive(es).bytes);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (const std::string& n : names) {
      const auto last = std::find(order.rbegin(), order.rend(), n);
      // Turns the reverse iterator into a forward index. In the second order c120 stands at 5 and
      // at 31 among 41 names, and the expected answer is 31.
      EXPECT_EQ((*r)->lookup(n), order.rend() - last - 1) << n;
    }
    // One character less and one more than a real name: a search that compared just the common
    // prefix would wrongly accept them.
    EXPECT_EQ((*r)->lookup("OEBPS/c120.xhtm"), -1);
    EXPECT_EQ((*r)->lookup("OEBPS/c120.xhtmla"), -1);
  }
}

TEST(Reader, LookupFindsCleanedNamesLastEntryWinsAndEntriesKeepStoredNames) {
  auto a = buildArchive({stored("OEBPS\\ch1.xhtml", "first"), stored("/OEBPS/ch1.xhtml", "second"),
                         stored("../mimetype", "application/epub+zip"), stored("OEBPS/", ""),
                         stored("Other.txt", "other")});
  auto r = openBytes(a.bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& es = (*r)->entries();
  ASSERT_EQ(es.size(), 5u);
  // Cleaning serves the lookup alone; the entries themselves keep the backslash, the leading slash
  // and the ".." they were stored with.
  EXPECT_EQ(es[0].header.Name, "OEBPS\\ch1.xhtml");
  EXPECT_EQ(es[1].header.Name, "/OEBPS/ch1.xhtml");
  EXPECT_EQ(es[2].header.Name, "../mimetype");

  // Entries 0 and 1 both clean to this name, and the later one wins. The folder below is found
  // without its slash for the same reason.
  EXPECT_EQ((*r)->lookup("OEBPS/ch1.xhtml"), 1);
  EXPECT_EQ((*r)->lookup("mimetype"), 2);
  EXPECT_EQ((*r)->lookup("OEBPS"), 3);
  EXPECT_EQ((*r)->lookup("Other.txt"), 4);
  // The query is taken as it is: it must already be a clean name.
  for (const char* miss : {"/OEBPS/ch1.xhtml", "OEBPS\\ch1.xhtml", "other.txt", "OEBPS/", "", ".", "nope"})
    EXPECT_EQ((*r)->lookup(miss), -1) << miss;
  EXPECT_EQ(readEntry(**r, 1).value(), "second");
}

// A book is refused whole for one name that would unpack outside it, or
// that two entries share; harmless untidiness is still only cleaned.
TEST(Reader, StrictNamesRefuseTheArchiveNamingTheEntry) {
  // A ".." counts when it is a whole part of the name, even in "OEBPS/..", which would stay
  // inside; "..e" and "f.." pass. The rows with "OEBPS-x" and "OEBPS0" are there for the sort
  // order: "-" comes before "/" and "0" after it, so a file and an entry inside it need not be
  // neighbours in a sorted list, and a check of adjacent names would miss the first of these rows.
  const struct {
    std::vector<std::string> names;
    std::string want;  // "" when the archive opens
  } cases[] = {
      {{"../../x"}, R"(zip: entry "../../x": ".." in name)"},
      {{"OEBPS/../../x"}, R"(zip: entry "OEBPS/../../x": ".." in name)"},
      {{"OEBPS/.."}, R"(zip: entry "OEBPS/..": ".." in name)"},
      {{"/x"}, R"(zip: entry "/x": absolute name)"},
      {{"..\\..\\x"}, R"(zip: entry "..\\..\\x": backslash in name)"},
      {{"OEBPS\\ch1.xhtml"}, R"(zip: entry "OEBPS\\ch1.xhtml": backslash in name)"},
      {{std::string("a\0b", 3)}, R"(zip: entry "a\x00b": NUL in name)"},
      {{"caf\xe9.txt"}, R"(zip: entry "caf\xe9.txt": name is not UTF-8)"},
      {{"\xc0\xaf.txt"}, R"(zip: entry "\xc0\xaf.txt": name is not UTF-8)"},  // an overlong "/"
      {{"a.txt", "b.txt", "a.txt"}, R"(zip: entry "a.txt": name given twice)"},
      {{"OEBPS/a.txt", "OEBPS//a.txt"}, R"(zip: entry "OEBPS//a.txt": same name as entry "OEBPS/a.txt")"},
      {{"OEBPS", "OEBPS/"}, R"(zip: entry "OEBPS/": same name as entry "OEBPS")"},
      {{"OEBPS", "OEBPS-x", "OEBPS/a.txt"}, R"(zip: entry "OEBPS/a.txt": inside entry "OEBPS", which is a file)"},
      {{"OEBPS0", "OEBPS/a.txt", "OEBPS"}, R"(zip: entry "OEBPS/a.txt": inside entry "OEBPS", which is a file)"},
      {{"OEBPS", "OEBPS0/a.txt", "OEBPS-x/b.txt"}, ""},
      {{"OEBPS/", "OEBPS/a.txt", "./b.txt", "c//d.txt", "..e", "f..", "caf\xc3\xa9.txt", "a/", "a-b"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<RawEntry> es;
    for (const std::string& n : c.names) es.push_back(stored(n, "x"));
    const std::string bytes = buildArchive(es).bytes;
    auto r = zip::Reader::open(zip::memorySource(bytes), zip::ReadOptions{.strictNames = true});
    // An archive that opens counts as an empty message, so one comparison covers both outcomes,
    // and a refusal must match its text to the letter.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.names.front();
    EXPECT_TRUE(openBytes(bytes).ok()) << c.names.front();  // lax by default
  }
}

// A declared size is a promise kept on reading: open() refuses one over the
// limit before reading a byte, and inflating stops where it says.
TEST(Reader, OpenHoldsEntriesToTheirDeclaredSizeAndTheLimit) {
  const std::string text(100000, 'a');
  RawEntry big = deflated("OEBPS/big.xhtml", text + text);
  RawEntry plain = stored("OEBPS/plain.xhtml", text + text);
  RawEntry longer = deflated("OEBPS/longer.xhtml", text);
  // The two false sizes, 1000 and 100001, are both under the limit of 150000 set below, so these
  // entries get past the limit and fail on what they inflate to.
  longer.usize = 1000;
  RawEntry shorter = deflated("OEBPS/shorter.xhtml", text);
  shorter.usize = text.size() + 1;
  auto r = zip::Reader::open(zip::memorySource(buildArchive({big, plain, longer, shorter}).bytes),
                             zip::ReadOptions{.maxEntrySize = 150000});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The limit applies to the declared size, 200000 here, and holds for the stored entry as well as
  // for the deflated one.
  EXPECT_EQ((*r)->open(0).error().message(), R"(zip: entry "OEBPS/big.xhtml": 200000 bytes is over the limit of 150000)");
  EXPECT_EQ((*r)->open(1).error().message(),
            R"(zip: entry "OEBPS/plain.xhtml": 200000 bytes is over the limit of 150000)");
  const std::pair<std::size_t, std::string> lies[] = {
      {2, R"(zip: entry "OEBPS/longer.xhtml": inflates past the 1000 bytes it declares)"},
      {3, R"(zip: entry "OEBPS/shorter.xhtml": inflates to fewer bytes than the 100001 it declares)"},
  };
  for (const auto& [i, want] : lies) {
    auto got = readEntry(**r, i);
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_EQ(got.error().message(), want);
    // The message names the entry and the numbers, yet the error must still be recognised as a
    // format error by callers that test for the kind.
    EXPECT_TRUE(got.error().is(zip::ErrFormat())) << want;
  }
}

TEST(Reader, PreciseTimeFromTheLastTimeBlockInTheZoneOfTheMsDosFields) {
  const std::int64_t t = 1614834368;  // 2021-03-04 05:06:08 UTC
  // The block's 5 bytes are a flag byte and a 32-bit time; bit 0 of the flags says that the
  // modification time is present.
  auto extTime = [](std::uint8_t flags, std::uint32_t s) { return le16(0x5455) + le16(5) + char(flags) + le32(s); };
  // Two 32-bit times, access and then modification. The access time is left at zero, so a reader
  // that took the wrong one would report 1970.
  auto unixBlock = [](std::uint16_t id, std::uint32_t s) { return le16(id) + le16(8) + le32(0) + le32(s); };
  // The 32 bytes are 4 reserved ones, a tag and a size of 2 each, and 24 for three 64-bit times,
  // of which the first is the modification time.
  auto ntfs = [](std::uint64_t ticks) {
    return le16(0x000a) + le16(32) + le32(0) + le16(1) + le16(24) + le64(ticks) + le64(0) + le64(0);
  };
  // NTFS counts steps of 100 ns from 1601, which is 11644473600 seconds before 1970; 5000000 steps
  // make the half second.
  const std::uint64_t ntfsTicks = std::uint64_t(t + 11644473600) * 10000000 + 5000000;  // t + 0.5 s
  // The zone is the MS-DOS wall clock minus the UTC time of the block, rounded to a quarter of an
  // hour with halves going away from zero. At 06:13:38 against 05:06:08 the difference is 4050 s,
  // or 4.5 quarters, which becomes 5 and so 4500; -450 s is half a quarter and becomes -900.
  // Differences of -12:15 and +14:30 are taken for no zone, and the offset is then 0.
  struct Case {
    const char* what;
    // The 0xbeef block has an id the reader does not use and an odd length; it has to be stepped
    // over by that length for the NTFS block behind it to be found. When the extended timestamp
    // comes last instead, the NTFS fraction is dropped along with its time.
    std::string extra;
    std::uint16_t date, time;
    bool has;
    std::int64_t secs;
    // Nanoseconds count forward from `secs` even before 1970, so seconds round down. The earliest
    // NTFS time is -933981677285.4775808 s, which is given as -933981677286 and 522419200.
    std::int32_t nanos, offset;
  } cases[] = {
      {"no block: MS-DOS as UTC", "", dosDate(2021, 3, 4), dosTime(6, 6, 8), true, 1614837968, 0, 0},
      {"no block, no MS-DOS time", "", 0, 0, false, 0, 0, 0},
      {"extended timestamp at UTC+1", extTime(1, t), dosDate(2021, 3, 4), dosTime(6, 6, 8), true, t, 0, 3600},
      {"extended timestamp without its flag", extTime(0, t), dosDate(2021, 3, 4), dosTime(6, 6, 8), true,
       1614837968, 0, 0},
      {"truncated extended timestamp", le16(0x5455) + le16(3) + "\x01\x00\x00", dosDate(2021, 3, 4),
       dosTime(6, 6, 8), true, 1614837968, 0, 0},
      {"zero MS-DOS fields mean UTC", extTime(1, t), 0, 0, true, t, 0, 0},
      {"NTFS with its fraction", ntfs(ntfsTicks), dosDate(2021, 3, 4), dosTime(5, 6, 8), true, t, 500000000, 0},
      {"Unix block at +5:45", unixBlock(0x000d, t), dosDate(2021, 3, 4), dosTime(10, 51, 8), true, t, 0, 20700},
      {"Info-ZIP Unix block", unixBlock(0x5855, t), dosDate(2021, 3, 4), dosTime(8, 6, 8), true, t, 0, 10800},
      {"+1:07:30 rounds away to +1:15", extTime(1, t), dosDate(2021, 3, 4), dosTime(6, 13, 38), true, t, 0, 4500},
      {"-0:07:30 rounds away to -0:15", extTime(1, t), dosDate(2021, 3, 4), dosTime(4, 58, 38), true, t, 0, -900},
      {"-12:00 is still a zone", extTime(1, t), dosDate(2021, 3, 3), dosTime(17, 6, 8), true, t, 0, -43200},
      {"+14:30 is none: UTC", extTime(1, t), dosDate(2021, 3, 4), dosTime(19, 36, 8), true, t, 0, 0},
      {"-12:15 is none: UTC", extTime(1, t), dosDate(2021, 3, 3), dosTime(16, 51, 8), true, t, 0, 0},
      {"NTFS at its earliest", ntfs(std::uint64_t(1) << 63), 0, 0, true, -933981677286, 522419200, 0},
      {"NTFS at its latest", ntfs(~std::uint64_t(0) >> 1), 0, 0, true, 910692730085, 477580700, 0},
      {"the last block counts", extTime(1, 1000) + le16(0xbeef) + le16(1) + "z" + ntfs(ntfsTicks),
       dosDate(2021, 3, 4), dosTime(5, 6, 8), true, t, 500000000, 0},
      {"the last block counts, other order", ntfs(ntfsTicks) + extTime(1, t), dosDate(2021, 3, 4),
       dosTime(6, 6, 8), true, t, 0, 3600},
  };
  for (const Case& c : cases) {
    RawEntry e = stored("f", "x");
    e.extra = c.extra;
    e.dosDate = c.date;
    e.dosTime = c.time;
    auto r = openBytes(buildArchive({e}).bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    const zip::FileHeader& h = (*r)->entries().at(0).header;
    EXPECT_EQ(h.HasModified, c.has) << c.what;
    // Without a time, what the remaining time fields hold is left open, so the row's zeros for
    // them are not compared.
    if (!c.has) continue;
    EXPECT_EQ(h.ModifiedUnixSeconds, c.secs) << c.what;
    EXPECT_EQ(h.ModifiedNanos, c.nanos) << c.what;
    EXPECT_EQ(h.ModifiedOffsetSeconds, c.offset) << c.what;
    EXPECT_EQ(h.ModifiedDate, c.date) << c.what;  // stored fields stay as they were
    EXPECT_EQ(h.ModifiedTime, c.time) << c.what;
    EXPECT_EQ(h.Extra, c.extra) << c.what;
  }
}

TEST(Reader, ReadTimeSurvivesARewriteWithTheSameWallClock) {
  // What a transformed entry goes through: read its header, write a new entry
  // with that time; the MS-DOS fields must show the source's wall clock.
  RawEntry e = stored("f", "x");
  e.extra = le16(0x5455) + le16(5) + "\x01" + le32(1614834368);
  e.dosDate = dosDate(2021, 3, 4);
  // The wall clock reads 10:51:08 while the block says 05:06:08 UTC, so the zone is +5:45. If the
  // rewrite lost it, the new MS-DOS time would come out as 05:06:08.
  e.dosTime = dosTime(10, 51, 8);
  auto src = openBytes(buildArchive({e}).bytes);
  ASSERT_TRUE(src.ok());
  // The writer owns flags, versions, CRC and sizes, so the whole header can go.
  zip::FileHeader h = (*src)->entries()[0].header;
  h.Method = zip::Deflate;
  io::Buffer sink;
  zip::Writer w(sink);
  ASSERT_TRUE(w.create(h).ok());
  // Nothing is written to the entry, as just its header matters here. The archive can be opened
  // after close(), since the directory belongs at its end.
  ASSERT_TRUE(w.close().ok());
  auto out = openBytes(sink.bytes());
  ASSERT_TRUE(out.ok());
  const zip::FileHeader& got = (*out)->entries()[0].header;
  EXPECT_EQ(got.ModifiedDate, e.dosDate);
  EXPECT_EQ(got.ModifiedTime, e.dosTime);
  // Two extended timestamps now; the new one is last and holds the same time.
  EXPECT_EQ(got.Extra, e.extra + e.extra);
  EXPECT_EQ(got.ModifiedUnixSeconds, 1614834368);
  EXPECT_EQ(got.ModifiedOffsetSeconds, 20700);
}

TEST(FileHeader, SetModifiedComputesWallClockFieldsClampedToTheMsDosRange) {
  // The fields show `secs` plus `offset` as a wall clock, so moving 05:06:08 back by six hours
  // lands on 23:06:08 of the day before. The year has seven bits, which end at 1980 + 127 = 2107;
  // later times are held at the last moment that fits, and earlier ones at the start of 1980.
  struct Case {
    std::int64_t secs;
    std::int32_t offset;
    std::uint16_t date, time;
  } cases[] = {
      {1614834368, 0, dosDate(2021, 3, 4), dosTime(5, 6, 8)},
      {1614834368, -5 * 3600, dosDate(2021, 3, 4), dosTime(0, 6, 8)},
      {1614834368, -6 * 3600, dosDate(2021, 3, 3), dosTime(23, 6, 8)},
      {951782400 + 59, 0, dosDate(2000, 2, 29), dosTime(0, 0, 58)},  // leap day, odd second
      {315532800, 0, dosDate(1980, 1, 1), 0},
      {0, 0, dosDate(1980, 1, 1), 0},        // 1970: before MS-DOS time began
      {-86400, 0, dosDate(1980, 1, 1), 0},
      {4354819200 + 86400, 0, dosDate(2107, 12, 31), dosTime(23, 59, 58)},  // 2108-01-02
  };
  for (const Case& c : cases) {
    zip::FileHeader h;
    h.setModified(c.secs, 0, c.offset);
    EXPECT_TRUE(h.HasModified);
    EXPECT_EQ(h.ModifiedDate, c.date) << c.secs << " " << c.offset;
    EXPECT_EQ(h.ModifiedTime, c.time) << c.secs << " " << c.offset;
  }
}

TEST(Reader, RawDataIsFoundThroughTheLocalHeadersOwnLengths) {
  RawEntry a = stored("a.txt", "alpha");
  // This extra block takes 10 bytes in the local header, against 4 for the one in the directory.
  a.localExtra = le16(0x9999) + le16(6) + "padpad";  // longer than the central one
  a.extra = le16(0x9999) + le16(0);
  RawEntry b = deflated("b.txt", "bravo bravo bravo bravo");
  b.localExtra = a.localExtra;  // a small entry read in one go, header and all
  RawEntry c = stored("c.bin", "charlie");
  // Only decoding depends on the method: the raw bytes must still come out, while open() reports
  // the algorithm error instead of a format error.
  c.method = 99;  // nothing here can decode it
  auto r = openBytes(buildArchive({a, b, c}).bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();

  EXPECT_EQ(readRaw(**r, 0), "alpha");
  EXPECT_EQ(readEntry(**r, 0).value(), "alpha");
  EXPECT_EQ(readRaw(**r, 1), b.data);
  EXPECT_EQ(readEntry(**r, 1).value(), "bravo bravo bravo bravo");
  EXPECT_EQ(readRaw(**r, 2), "charlie");
  auto o = (*r)->open(2);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().is(zip::ErrAlgorithm()));
  EXPECT_EQ(o.error().message(), "zip: unsupported compression algorithm");

  auto range = (*r)->dataRange(0);
  ASSERT_TRUE(range.ok());
  // 30 header bytes, 5 of name and 10 of local extra make 45. With the directory's extra length
  // the data would seem to start at 39, inside the padding.
  EXPECT_EQ(range->first, 30u + 5 + 10);
  EXPECT_EQ(range->second, 5u);
  // Index 3 is one past the last entry, and must give an error rather than reach beyond the list.
  EXPECT_FALSE((*r)->dataRange(3).ok());
  EXPECT_FALSE((*r)->open(3).ok());
}

TEST(Reader, ChecksumMismatchFailsTheReadButNotTheRawCopy) {
  RawEntry s = stored("s.txt", "stored text");
  // The data stays right and the recorded CRC is off by its lowest bit; the other entry has its
  // highest bit flipped, so a comparison of part of the value would let one of them through.
  s.crc ^= 1;
  RawEntry d = deflated("d.txt", "deflated text deflated text");
  d.crc ^= 0x80000000;
  auto r = openBytes(buildArchive({s, d}).bytes);
  ASSERT_TRUE(r.ok());
  for (std::size_t i : {0u, 1u}) {
    auto got = readEntry(**r, i);
    ASSERT_FALSE(got.ok()) << i;
    EXPECT_TRUE(got.error().is(zip::ErrChecksum())) << got.error().message();
    EXPECT_EQ(got.error().message(), "zip: checksum error");
  }
  // Raw reads do not check the CRC, so such an entry can still be copied as it is.
  EXPECT_EQ(readRaw(**r, 0), "stored text");
  EXPECT_EQ(readRaw(**r, 1), d.data);
}

// The inflated buffer is handed over whole only to an empty string and only
// before anything was read; the bytes are the same every way.
TEST(Reader, DeflatedEntryReadWholeAppendedOrAfterPieces) {
  const std::string text = "deflated text, long enough to be worth a second look";
  auto r = openBytes(buildArchive({deflated("d.txt", text)}).bytes);
  ASSERT_TRUE(r.ok());
  {
    auto rd = (*r)->open(0);
    ASSERT_TRUE(rd.ok());
    std::string out;
    ASSERT_TRUE(io::readAll(**rd, out).ok());
    EXPECT_EQ(out, text);
    char c;
    // The buffer may have been given away by now, so the stream must still know that it is at its
    // end: no bytes, and the end-of-file mark as the error.
    io::ReadResult after = (*rd)->read(std::span<char>(&c, 1));
    EXPECT_EQ(after.n, 0u);
    EXPECT_TRUE(after.err.is(io::eof()));
  }
  {
    auto rd = (*r)->open(0);
    ASSERT_TRUE(rd.ok());
    // readAll appends, so what the string held before has to survive in front of the text.
    std::string out = "before:";
    ASSERT_TRUE(io::readAll(**rd, out).ok());
    EXPECT_EQ(out, "before:" + text);
  }
  {
    auto rd = (*r)->open(0);
    ASSERT_TRUE(rd.ok());
    char head[9];
    // The first nine bytes are taken out of the stream here; readAll must then deliver the rest
    // without repeating them.
    ASSERT_EQ((*rd)->read(head).n, sizeof head);
    std::string out;
    ASSERT_TRUE(io::readAll(**rd, out).ok());
    EXPECT_EQ(std::string(head, sizeof head) + out, text);
  }
}

TEST(Reader, UnicodeNamesAndTheNonUtf8Mark) {
  // 0x800 is the flag bit by which an archive declares a name to be UTF-8. Plain ASCII reads the
  // same either way and needs no mark. The bytes of the name are handed on unchanged in each case,
  // and the mark alone tells the caller to be careful.
  struct Case {
    const char* name;
    std::uint16_t flags;
    bool nonUTF8;
  } cases[] = {
      {"plain.txt", 0, false},
      {"plain.txt", 0x800, false},
      {"caf\xc3\xa9.txt", 0x800, false},
      {"caf\xc3\xa9.txt", 0, true},     // valid UTF-8, but not marked: could be a code page
      {"caf\x82.txt", 0x800, true},     // marked, but not UTF-8
  };
  for (const Case& c : cases) {
    RawEntry e = stored(c.name, "");
    e.flags = c.flags;
    auto r = openBytes(buildArchive({e}).bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->entries()[0].header.NonUTF8, c.nonUTF8) << c.name << " " << c.flags;
    EXPECT_EQ((*r)->entries()[0].header.Name, c.name);
  }
}

TEST(Reader, ArchiveCommentAndDataDescriptorsAreUnderstood) {
  RawEntry d = deflated("d.txt", "described afterwards");
  // Flag 8 says that CRC and sizes follow the data instead of standing in the local header, so the
  // reader has to rely on the directory for them.
  d.flags = 8;
  RawArchive a = buildArchive({d, stored("s", "s")});
  // The text holds the signature of an end record with 34 bytes from there to the end of the file,
  // enough for a whole record. A search backwards from the end meets it before the real one and
  // must see that it does not fit.
  const std::string comment = "made by hand; PK\x05\x06 inside a comment is only text";
  // The last two bytes are the length of the empty comment; they are replaced by the real length
  // and the text.
  a.bytes.resize(a.bytes.size() - 2);
  a.bytes += le16(std::uint16_t(comment.size())) + comment;
  auto r = openBytes(a.bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), 2u);
  EXPECT_EQ(readEntry(**r, 0).value(), "described afterwards");
  EXPECT_EQ(readEntry(**r, 1).value(), "s");
}

TEST(Reader, ConcurrentReadsFromManyThreads) {
  std::mt19937 rng(11);
  io::Buffer sink;
  zip::Writer w(sink);
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    std::string s;
    const std::size_t n = 1000 + rng() % 60000;
    while (s.size() < n) s += "word" + std::to_string(rng() % 1000) + (rng() % 7 ? " " : ".\n");
    zip::FileHeader h;
    h.Name = "OEBPS/" + std::to_string(i) + ".xhtml";
    // Every fifth entry is stored and the others are deflated, so the threads go through both ways
    // of reading at the same time.
    h.Method = i % 5 == 0 ? zip::Store : zip::Deflate;
    auto e = w.create(h);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->write(s).ok());
    contents.push_back(std::move(s));
  }
  ASSERT_TRUE(w.close().ok());
  const std::string path = tempFile("concurrent.zip", sink.bytes());
  auto r = zip::Reader::openFile(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // All threads share this one reader without a lock, which is the use under test.
  const zip::Reader& z = **r;

  // Each thread counts in its own slot of a vector that never changes size, so the counters need
  // no lock either.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; the
    // rest is shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < contents.size(); ++k) {
          // 7 has no factor in common with the 40 entries, so each round visits every entry once.
          // The thread and the round shift the start: thread 1 begins at 13, 20, 27, so different
          // entries are in use at once.
          const std::size_t i = (k * 7 + std::size_t(t) * 13 + std::size_t(round)) % contents.size();
          auto got = readEntry(z, i);
          if (!got.ok() || *got != contents[i]) ++mismatches[std::size_t(t)];
          if (readRaw(z, i).size() != z.entries()[i].header.CompressedSize64) ++mismatches[std::size_t(t)];
        }
      }
    });
  }
  // The counts may be read after the joins and not before.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[std::size_t(t)], 0) << "thread " << t;
  std::remove(path.c_str());
}

TEST(Reader, FileSourceErrorsNameTheFileAndNonArchivesAreNotValid) {
  const std::string missing = ::testing::TempDir() + "dq_zip_no_such_file.zip";
  auto r = zip::Reader::openFile(missing);
  ASSERT_FALSE(r.ok());
  // The error must carry the file name, since a bare system message would not say which file was
  // meant.
  EXPECT_NE(r.error().message().find("dq_zip_no_such_file.zip"), std::string::npos) << r.error().message();

  const std::string notes = tempFile("notes.epub", "These are my notes, not a book.\n");
  auto n = zip::Reader::openFile(notes);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is(zip::ErrFormat()));
  EXPECT_EQ(n.error().message(), "zip: not a valid zip file");
  std::remove(notes.c_str());

  // On some systems a folder can be opened like a file and fails at the first read, so the test
  // asks for a failure and not for a certain message.
  auto dir = zip::Reader::openFile(::testing::TempDir());
  EXPECT_FALSE(dir.ok());
}

// A thread reads a window of a file ahead when its small reads go on where
// they stopped, and serves the next ones from it: whatever the order (in
// turn, across the window's end, back and forth, two files taking turns, two
// threads at once, a file cut short under the reader), every read gives the
// file's bytes or fails.
TEST(Source, FileReadsGiveTheFileInAnyOrder) {
  std::mt19937 rng(5);
  std::string a(300000, '\0'), b(70000, '\0');
  for (char& c : a) c = static_cast<char>(rng());
  for (char& c : b) c = static_cast<char>(rng());
  const std::string pa = tempFile("source_a.bin", a), pb = tempFile("source_b.bin", b);
  auto sa = zip::fileSource(pa);
  auto sb = zip::fileSource(pb);
  ASSERT_TRUE(sa.ok() && sb.ok());
  // The whole of `got` has to be filled, so callers keep `at + n` within the file; a read across
  // the end is an error and not a short result.
  auto expectRead = [](const zip::Source& s, const std::string& want, std::uint64_t at, std::size_t n) {
    std::string got(n, '\0');
    Error e = s.readAt(got, at);
    EXPECT_TRUE(e.ok()) << at << "+" << n << ": " << e.message();
    EXPECT_TRUE(got == want.substr(static_cast<std::size_t>(at), n)) << at << "+" << n;
  };
  // The two files take turns until the shorter one is used up, after which the longer one goes on
  // alone. Each read starts where the last one of the same file stopped, and the minimum trims the
  // final read to what is left.
  for (std::uint64_t at = 0, bt = 0; at < a.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % 5000, a.size() - at);
    expectRead(**sa, a, at, n);
    at += n;
    if (bt < b.size()) {
      const std::size_t m = std::min<std::size_t>(1 + rng() % 3000, b.size() - bt);
      expectRead(**sb, b, bt, m);
      bt += m;
    }
  }
  // Reads at random places and of up to 20000 bytes, so nothing kept from the reads before may be
  // taken for the bytes now asked for.
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t at = rng() % a.size();
    expectRead(**sa, a, at, std::min<std::size_t>(1 + rng() % 20000, a.size() - at));
  }
  std::string one(1, '\0');
  // The offset just past the last byte has nothing to give, and even one byte from there must
  // fail.
  EXPECT_FALSE((*sa)->readAt(one, a.size()).ok());
  // Both threads read the same source at once, in steps of 700 and 900 bytes, so their positions
  // drift apart and neither may be served from the other's place in the file.
  std::thread other([&] {
    for (std::uint64_t at = 0; at < b.size(); at += 700) expectRead(**sb, b, at, std::min<std::size_t>(700, b.size() - at));
  });
  for (std::uint64_t at = 0; at < b.size(); at += 900) expectRead(**sb, b, at, std::min<std::size_t>(900, b.size() - at));
  other.join();

  // The file shrinks while the source is open. Whatever is read ahead near the new end comes up
  // short, yet the ten reads that still lie inside must succeed, and the byte at 100000, which was
  // there before, must now fail.
  std::filesystem::resize_file(pa, 100000);
  for (std::uint64_t at = 90000; at < 100000; at += 1000) expectRead(**sa, a, at, 1000);
  EXPECT_FALSE((*sa)->readAt(one, 100000).ok());
  std::remove(pa.c_str());
  std::remove(pb.c_str());
}

// The bytes this process has read from files so far; -1 where the system
// does not say.
std::int64_t bytesRead() {
  // The "rchar" line counts the bytes that read calls returned to the process, even when the
  // system had them in memory, so the figure does not depend on what was cached.
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  long long n = -1;
  char key[32];
  long long v;
  // The width of 31 leaves room for the closing NUL in `key`, and the newline in the format eats
  // the line end so that the next key starts clean.
  while (std::fscanf(f, "%31[^:]: %lld\n", key, &v) == 2) {
    if (std::string_view(key) == "rchar") n = v;
  }
  std::fclose(f);
  return n;
}

// A local header and then its entry's data, read for each entry of a
// directory that lists them backwards: every pair goes on where its first
// read ended, and must not read a whole window ahead each time (which reads
// this file some thirty times over).
TEST(Source, SmallReadsInPairsReadLittleMoreThanTheyAsk) {
  const std::string data(1 << 20, 'x');
  const std::string path = tempFile("source_pairs.bin", data);
  auto s = zip::fileSource(path);
  ASSERT_TRUE(s.ok());
  // Taken after the source is open, so the difference below covers the reads in the loop and not
  // the opening.
  const std::int64_t before = bytesRead();
  if (before < 0) GTEST_SKIP() << "no /proc/self/io";
  std::uint64_t asked = 0;
  // Walks down to 4096 and stops before 0, so the unsigned offset can't wrap. That makes 255 pairs
  // of 50 bytes, 12750 bytes in all.
  for (std::uint64_t at = data.size() - 4096; at > 0; at -= 4096) {
    std::string header(30, '\0'), body(20, '\0');
    ASSERT_TRUE((*s)->readAt(header, at).ok());
    ASSERT_TRUE((*s)->readAt(body, at + header.size()).ok());
    EXPECT_EQ(header + body, data.substr(at, 50));
    asked += header.size() + body.size();
  }
  // The bound is 524288 bytes, far above what is asked for but well below one window for each
  // pair. It leaves room for some reading ahead without fixing the size of the window.
  EXPECT_LT(bytesRead() - before, static_cast<std::int64_t>(data.size() / 2)) << asked << " bytes asked for";
  std::remove(path.c_str());
}

// Every book of the shared corpus: every entry reads back with its CRC, and a
// raw copy of the whole archive reads back the same.
TEST(Reader, CorpusBooksReadWholeAndCopyRaw) {
  const std::filesystem::path dir = DQ_SOURCE_DIR "/../shared/corpus";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus";
  int books = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().extension() != ".epub") continue;
    ++books;
    const std::string name = f.path().filename().string();
    auto r = zip::Reader::openFile(f.path().string());
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    const zip::Reader& z = **r;
    // Each EPUB must have this file, so its index is 0 or more; a miss would point to the name
    // index.
    EXPECT_GE(z.lookup("META-INF/container.xml"), 0) << name;
    io::Buffer sink;
    zip::Writer w(sink);
    for (std::size_t i = 0; i < z.entries().size(); ++i) {
      auto got = readEntry(z, i);
      ASSERT_TRUE(got.ok()) << name << " " << z.entries()[i].header.Name << ": " << got.error().message();
      EXPECT_EQ(got->size(), z.entries()[i].header.UncompressedSize64);
      // Copies the entry in its compressed form, which is why the raw bytes can be compared below
      // without regard to how a deflater would have packed them.
      ASSERT_TRUE(w.copy(z, i).ok());
    }
    ASSERT_TRUE(w.close().ok());
    auto c = openBytes(sink.bytes());
    ASSERT_TRUE(c.ok()) << name;
    ASSERT_EQ((*c)->entries().size(), z.entries().size());
    for (std::size_t i = 0; i < z.entries().size(); ++i) {
      // Compares what a copy has to carry over, in the same order of entries. Offsets are left
      // out, since the new archive may lay its entries out differently.
      const zip::FileHeader &a = z.entries()[i].header, &b = (*c)->entries()[i].header;
      EXPECT_EQ(a.Name, b.Name);
      EXPECT_EQ(a.Extra, b.Extra);
      EXPECT_EQ(a.CRC32, b.CRC32);
      EXPECT_EQ(a.Flags, b.Flags);
      EXPECT_EQ(a.CreatorVersion, b.CreatorVersion);
      EXPECT_EQ(a.ExternalAttrs, b.ExternalAttrs);
      EXPECT_TRUE(readRaw(z, i) == readRaw(**c, i)) << name << " " << a.Name;
    }
  }
  // A folder without books is reported as skipped, so that a run that checked nothing does not
  // look like a pass.
  if (books == 0) GTEST_SKIP() << "no books in the corpus";
}

}  // namespace
