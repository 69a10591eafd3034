/*
 * Exercises zip::Writer mainly in two ways: by comparing its output byte for byte with archives
 * spelled out by hand, and by reading that output back through zip::Reader. The usual path is a
 * sink, a Writer on top of it, then create() and write(), createCompressed() or copy() for the
 * entries, and at last close(), which adds the central directory that readers need. An entry has
 * no close of its own: starting the next one or closing the writer ends it and writes its data
 * descriptor. The failure tests turn on one distinction: an entry refused before its first byte
 * leaves the writer usable, while a failure after bytes have gone out ends the archive.
 */
#include <gtest/gtest.h>

#include <random>

#include "internal/base/quote.h"
#include "internal/zip/zip.h"
#include "zip_testutil.h"

using namespace dq;
using namespace ztest;

namespace {

// Returns the finished bytes of a one-entry archive. The checks are EXPECT and not ASSERT because
// a failing ASSERT returns without a value, which a function returning a string cannot do. For the
// same reason the result of create() is tested again before it is dereferenced. The bytes are
// taken after close(), since before it the directory is missing.
std::string writeOne(const zip::FileHeader& h, std::string_view data) {
  io::Buffer sink;
  zip::Writer w(sink);
  auto e = w.create(h);
  EXPECT_TRUE(e.ok()) << e.error().message();
  if (e) {
    EXPECT_TRUE((*e)->write(data).ok());
  }
  EXPECT_TRUE(w.close().ok());
  return sink.bytes();
}

// Fails every write after `budget` bytes have gone through; records the size
// of every write it is given.
class LimitedSink final : public io::Writer {
 public:
  explicit LimitedSink(std::size_t budget) : budget_(budget) {}
  Error write(std::string_view d) override {
    writes.push_back(d.size());
    // An oversized write is refused whole and spends no budget, so a shorter one may still pass
    // later. With 100 left, a write of 60 leaves 40, a write of 50 then fails, and one of 40 would
    // succeed.
    if (d.size() > budget_) return Error("disk full");
    budget_ -= d.size();
    got.append(d);
    return Error();
  }
  std::vector<std::size_t> writes;
  std::string got;

 private:
  std::size_t budget_;
};

// Pins the complete layout of the simplest archive. No modification time is set, so no timestamp
// block lands between name and content, and the content starts at byte 30 + 8 = 38.
TEST(Writer, MimetypeEntryIsExactlyTheFirstBytesOfTheArchive) {
  zip::FileHeader h;
  h.Name = "mimetype";
  h.Method = zip::Store;
  const std::string got = writeOne(h, "application/epub+zip");

  // Flag 8 says that the CRC and sizes follow the data, so the three le32(0) fields here are
  // placeholders and the real values stand in the 16-byte descriptor after the content. The whole
  // local part is 30 + 8 + 20 + 16 = 74 bytes.
  const std::string local = le32(0x04034b50) + le16(20) + le16(8) + le16(0) + le16(0) + le16(0) + le32(0) +
                            le32(0) + le32(0) + le16(8) + le16(0) + "mimetype" + "application/epub+zip" +
                            le32(0x08074b50) + le32(0x2cab616f) + le32(20) + le32(20);
  // The directory repeats the entry with the real CRC and sizes. Its last le32(0) is the offset of
  // the local header, zero because this entry opens the archive.
  const std::string central = le32(0x02014b50) + le16(20) + le16(20) + le16(8) + le16(0) + le16(0) + le16(0) +
                              le32(0x2cab616f) + le32(20) + le32(20) + le16(8) + le16(0) + le16(0) + le16(0) +
                              le16(0) + le32(0) + le32(0) + "mimetype";
  // The end record gives the directory's size, 46 + 8 = 54, and its offset, which equals the
  // length of the local part, 74.
  const std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                          le32(std::uint32_t(central.size())) + le32(std::uint32_t(local.size())) + le16(0);
  EXPECT_EQ(got, local + central + end);
  EXPECT_EQ(got.substr(30, 8), "mimetype");
  EXPECT_EQ(got.substr(38, 20), "application/epub+zip");
}

TEST(Writer, CreatedEntryTakesHostAttributesCommentExtraAndTimeButOwnsTheRest) {
  zip::FileHeader h;
  h.Name = "OEBPS/a.txt";
  h.Comment = "note";
  h.Method = zip::Store;
  h.CreatorVersion = 3 << 8 | 30;  // Unix, version 3.0
  h.ReaderVersion = 45;
  h.Flags = 0x0801;                  // ignored: the writer decides the flags
  h.CRC32 = 0xdeadbeef;              // ignored: computed
  h.ExternalAttrs = 0100644u << 16;  // regular file, 0644
  h.Extra = le16(0xcafe) + le16(2) + "xy";
  // 2021-03-04 05:06:08 UTC, shown at UTC+1: the MS-DOS fields say 06:06:08.
  h.setModified(1614834368, 0, 3600);
  const std::string got = writeOne(h, "hello");

  // MS-DOS time packs hours, minutes and half seconds, so 06:06:08 becomes 6, 6 and 4. The date
  // counts years from 1980, so 2021 becomes 41.
  const std::uint16_t dosTime = 6 << 11 | 6 << 5 | 4, dosDate = 41 << 9 | 3 << 5 | 4;
  // The caller's block stays in front and the writer appends its own 9-byte timestamp block,
  // giving 6 + 9 = 15 bytes. The timestamp holds UTC seconds, unlike the MS-DOS fields, which are
  // shifted by the offset of 3600.
  const std::string extra = h.Extra + le16(0x5455) + le16(5) + "\x01" + le32(1614834368);
  const std::string local = le32(0x04034b50) + le16(20) + le16(8) + le16(0) + le16(dosTime) + le16(dosDate) +
                            le32(0) + le32(0) + le32(0) + le16(11) + le16(std::uint16_t(extra.size())) + h.Name +
                            extra + "hello" + le32(0x08074b50) + le32(0x3610a686) + le32(5) + le32(5);
  // The creator's host byte, 3, survives, but its version 30 is replaced by 20, and the reader
  // version 45 by 20 as well. The comment and the external attributes appear here and not in the
  // local header, which has no fields for them.
  const std::string central = le32(0x02014b50) + le16(3 << 8 | 20) + le16(20) + le16(8) + le16(0) + le16(dosTime) +
                              le16(dosDate) + le32(0x3610a686) + le32(5) + le32(5) + le16(11) +
                              le16(std::uint16_t(extra.size())) + le16(4) + le16(0) + le16(0) +
                              le32(0100644u << 16) + le32(0) + h.Name + extra + "note";
  const std::string end = le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) +
                          le32(std::uint32_t(central.size())) + le32(std::uint32_t(local.size())) + le16(0);
  EXPECT_EQ(got, local + central + end);
}

TEST(Writer, HeaderWithoutPreciseTimeKeepsItsMsDosFieldsAndGetsNoTimestamp) {
  zip::FileHeader h;
  h.Name = "x";
  h.Method = zip::Deflate;
  // Setting the raw fields directly, without setModified(), leaves the header with no precise
  // time. The writer must pass both values through and must not derive a timestamp block from
  // them.
  h.ModifiedTime = 0x1234;
  h.ModifiedDate = 0x5678;
  auto r = openBytes(writeOne(h, "data"));
  ASSERT_TRUE(r.ok());
  const zip::FileHeader& got = (*r)->entries().at(0).header;
  EXPECT_EQ(got.ModifiedTime, 0x1234);
  EXPECT_EQ(got.ModifiedDate, 0x5678);
  EXPECT_EQ(got.Extra, "");
}

TEST(Writer, Utf8FlagOnlyForNonAsciiValidNameAndComment) {
  // One flag bit, 0x0800, covers both name and comment, so they are judged together. Non-ASCII
  // text in either one is enough to set it, as with the plain name "a.xhtml" and its accented
  // comment. Invalid UTF-8 in either one clears it, as with a good name whose comment is a lone
  // 0xc3. Plain ASCII needs no flag.
  struct Case {
    const char* name;
    const char* comment;
    bool nonUTF8;
    bool flag;
  } cases[] = {
      {"OEBPS/ch1.xhtml", "", false, false},
      {"OEBPS/caf\xc3\xa9.xhtml", "", false, true},
      {"a.xhtml", "r\xc3\xa9sum\xc3\xa9", false, true},
      {"\xe6\x97\xa5\xe6\x9c\xac.html", "plain", false, true},
      {"bad\xff.xhtml", "", false, false},               // not UTF-8
      {"caf\xc3\xa9", "\xc3", false, false},              // comment cut mid-character
      {"over\xc0\xaflong", "", false, false},             // overlong "/"
      {"caf\xc3\xa9.xhtml", "", true, false},            // caller says legacy code page
  };
  for (const Case& c : cases) {
    zip::FileHeader h;
    h.Name = c.name;
    h.Comment = c.comment;
    h.NonUTF8 = c.nonUTF8;
    h.Method = zip::Deflate;
    h.Flags = 0x0800;  // a source's flag must not leak through
    auto r = openBytes(writeOne(h, "x"));
    ASSERT_TRUE(r.ok()) << c.name;
    const zip::FileHeader& got = (*r)->entries().at(0).header;
    EXPECT_EQ((got.Flags & 0x0800) != 0, c.flag) << quote(c.name);
    // Bit 3 is the writer's own mark that a data descriptor follows; it must be there although the
    // caller's Flags did not ask for it.
    EXPECT_EQ(got.Flags & 0x0008, 0x0008);
    EXPECT_EQ(got.Name, c.name);
    EXPECT_EQ(got.Comment, c.comment);
  }
}

TEST(Writer, RoundTripsStoredAndDeflatedEntriesOfManySizes) {
  // The fixed seed makes the noise identical on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto randomBytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = char(rng());
    return s;
  };
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "It was the best of times, it was the worst of times. ";
  struct Item {
    std::string name;
    std::uint16_t method;
    std::string data;
  };
  // The order matters: the checks after the loop pick the long text by index 5 and the directory
  // by index 6. The empty items get no write() call at all and must still come out as entries.
  const std::vector<Item> items = {
      {"empty-stored", zip::Store, ""},
      {"empty-deflated", zip::Deflate, ""},
      {"OEBPS/Text/ch1.xhtml", zip::Deflate, "<p>Hello</p>"},
      {"OEBPS/Images/noise.bin", zip::Store, randomBytes(1 << 20)},
      {"OEBPS/Images/noise-deflated.bin", zip::Deflate, randomBytes(300000)},
      {"OEBPS/Text/long.xhtml", zip::Deflate, text},
      {"OEBPS/", zip::Store, ""},
  };
  io::Buffer sink;
  zip::Writer w(sink);
  for (const Item& it : items) {
    zip::FileHeader h;
    h.Name = it.name;
    h.Method = it.method;
    h.setModified(946684800 + 3);  // odd second: MS-DOS rounds down
    // Creating an entry ends the one before it, so the previous handle must not be written to
    // after this call. The 1 MiB item arrives in eleven pieces, ten of 100000 bytes and a last one
    // of 48576.
    auto e = w.create(h);
    ASSERT_TRUE(e.ok());
    // In pieces, so entries are built from several writes.
    for (std::size_t at = 0; at < it.data.size(); at += 100000)
      ASSERT_TRUE((*e)->write(std::string_view(it.data).substr(at, 100000)).ok());
  }
  ASSERT_TRUE(w.close().ok());

  auto r = openBytes(sink.bytes());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->entries().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const zip::FileHeader& h = (*r)->entries()[i].header;
    EXPECT_EQ(h.Name, items[i].name);
    EXPECT_EQ(h.Method, items[i].method);
    EXPECT_EQ(h.UncompressedSize64, items[i].data.size());
    EXPECT_EQ(h.CRC32, zip::crc32(items[i].data));
    EXPECT_TRUE(h.HasModified);
    // The odd second survives only in the timestamp block. The MS-DOS field counts in steps of two
    // seconds, so 3 / 2 gives the 1 checked below.
    EXPECT_EQ(h.ModifiedUnixSeconds, 946684800 + 3);
    EXPECT_EQ(h.ModifiedOffsetSeconds, 0);
    EXPECT_EQ(h.ModifiedTime, 1);  // 00:00:02
    auto data = readEntry(**r, i);
    ASSERT_TRUE(data.ok()) << items[i].name << ": " << data.error().message();
    EXPECT_TRUE(*data == items[i].data) << items[i].name;
  }
  // Repeated text must shrink to under a twentieth, which shows that the data was really deflated
  // and not just labelled so.
  EXPECT_LT((*r)->entries()[5].header.CompressedSize64, text.size() / 20);
  EXPECT_TRUE((*r)->entries()[6].header.isDir());

  const std::string path = tempFile("roundtrip.zip", sink.bytes());
  checkWithOtherTools(path);
  std::remove(path.c_str());
}

// createCompressed() takes bytes that are already in their stored form, so the caller must supply
// the CRC and the size of the uncompressed content. The document here is 2000 * 31 = 62000 bytes.
TEST(Writer, CreateCompressedTakesTheCallersDeflatedBytes) {
  std::string doc;
  for (int i = 0; i < 2000; ++i) doc += "<span class=\"koboSpan\">x</span>";
  std::string deflated;
  ASSERT_TRUE(zip::deflateLevel5(doc, deflated).ok());
  ASSERT_LT(deflated.size(), doc.size());

  io::Buffer sink;
  zip::Writer w(sink);
  zip::FileHeader h;
  h.Name = "OEBPS/ch.xhtml";
  h.Method = zip::Deflate;
  h.CRC32 = zip::crc32(doc);
  h.UncompressedSize64 = doc.size();
  ASSERT_TRUE(w.createCompressed(h, deflated).ok());
  zip::FileHeader s;
  s.Name = "stored";
  s.Method = zip::Store;
  s.CRC32 = zip::crc32("abc");
  s.UncompressedSize64 = 4;  // disagrees with the 3 bytes given
  // For a stored entry both sizes must be equal, so 4 declared against 3 given is refused up
  // front. The same writer then accepts the corrected header, and the count of two entries below
  // proves that the refused one left no record.
  EXPECT_FALSE(w.createCompressed(s, "abc").ok());
  s.UncompressedSize64 = 3;
  ASSERT_TRUE(w.createCompressed(s, "abc").ok());
  ASSERT_TRUE(w.close().ok());

  auto r = openBytes(sink.bytes());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)->entries().size(), 2u);
  EXPECT_EQ((*r)->entries()[0].header.CompressedSize64, deflated.size());
  EXPECT_EQ((*r)->entries()[0].header.Flags & 8, 8);
  // The raw bytes must equal the input exactly; a second compression pass or a re-encoding would
  // show here even if the content still read back correctly.
  EXPECT_EQ(readRaw(**r, 0), deflated);
  auto data = readEntry(**r, 0);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, doc);
  EXPECT_EQ(readEntry(**r, 1).value(), "abc");
}

// Name, extra and comment lengths are 16-bit fields in the format, so 65535 is the largest that
// fits. Each refusal must come before anything is written, because the same writer goes on to
// produce a valid archive.
TEST(Writer, RefusesOversizedNamesAndFieldsAndStaysUsable) {
  io::Buffer sink;
  zip::Writer w(sink);
  zip::FileHeader longName;
  longName.Name = std::string(65536, 'n');
  EXPECT_FALSE(w.create(longName).ok());
  zip::FileHeader longExtra;
  longExtra.Name = "e";
  // The block is 4 + 65531 = 65535 bytes. The 9-byte timestamp block would bring it to 65544, so
  // the limit has to be checked after appending, not on the caller's value. A time of 0 still
  // counts as set.
  longExtra.Extra = le16(0x7777) + le16(65531) + std::string(65531, 'x');  // 65535 bytes: fits alone
  longExtra.setModified(0);  // ...but not with the timestamp appended
  EXPECT_FALSE(w.create(longExtra).ok());
  zip::FileHeader longComment;
  longComment.Name = "c";
  longComment.Comment = std::string(70000, 'c');
  EXPECT_FALSE(w.createCompressed(longComment, "").ok());
  zip::FileHeader lzma;
  lzma.Name = "l";
  lzma.Method = 14;
  auto bad = w.create(lzma);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is(zip::ErrAlgorithm()));

  zip::FileHeader fine;
  // The longest name that fits, one byte shorter than the one refused above.
  fine.Name = std::string(65535, 'n');
  auto e = w.create(fine);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE((*e)->write("ok").ok());
  ASSERT_TRUE(w.close().ok());
  auto r = openBytes(sink.bytes());
  ASSERT_TRUE(r.ok());
  // Exactly one entry, so none of the four refused headers reached the directory.
  ASSERT_EQ((*r)->entries().size(), 1u);
  EXPECT_EQ(readEntry(**r, 0).value(), "ok");
}

TEST(Writer, SinkFailureIsReturnedAndEndsTheArchive) {
  LimitedSink sink(100 * 1024);
  zip::Writer w(sink);
  zip::FileHeader h;
  h.Name = "big";
  h.Method = zip::Store;
  auto e = w.create(h);
  ASSERT_TRUE(e.ok());
  Error err;
  // An Error converts to true when it holds a failure, so the loop runs until the first one.
  // Buffering may delay the failure past the write that causes it, but ten writes make 640 KiB
  // against a budget of 100 KiB, so it must show within the loop.
  for (int i = 0; i < 10 && !err; ++i) err = (*e)->write(std::string(64 * 1024, 'b'));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "disk full");
  h.Name = "next";
  auto next = w.create(h);
  ASSERT_FALSE(next.ok());
  // The first failure is final: create() and close() both report the sink's own message again.
  EXPECT_EQ(next.error().message(), "disk full");
  EXPECT_EQ(w.close().message(), "disk full");
}

TEST(Writer, BuffersSmallWritesAndFlushesOnRequest) {
  LimitedSink sink(SIZE_MAX);
  zip::Writer w(sink);
  for (int i = 0; i < 300; ++i) addEntry(w, "f" + std::to_string(i), zip::Store, std::string(1000, 'x'));
  // This check has to come before flush() and close(), which push out whatever remains however
  // short it is. The 300 entries make about 315,000 bytes, enough to fill the buffer several
  // times.
  for (std::size_t n : sink.writes) EXPECT_GE(n, 60u * 1024);

  const std::size_t before = sink.got.size();
  ASSERT_TRUE(w.flush().ok());
  EXPECT_GT(sink.got.size(), before);
  // Every created byte is out, except the last entry's descriptor, which only
  // its end writes.
  EXPECT_EQ(sink.got.substr(sink.got.size() - 1000), std::string(1000, 'x'));
  ASSERT_TRUE(w.close().ok());
  auto r = openBytes(sink.got);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->entries().size(), 300u);
}

// Closing without entries still gives an archive that opens, with an empty directory. Afterwards
// create() is an error, and so is a second close().
TEST(Writer, ClosedWriterRefusesFurtherWork) {
  io::Buffer sink;
  zip::Writer w(sink);
  ASSERT_TRUE(w.close().ok());
  auto r = openBytes(sink.bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->entries().empty());
  zip::FileHeader h;
  h.Name = "late";
  EXPECT_FALSE(w.create(h).ok());
  EXPECT_FALSE(w.close().ok());
}

TEST(Writer, RawCopyKeepsTheSourceHeaderAndStoredBytesUnchanged) {
  // Sources the writer could never make: a Unix host, odd versions and flags,
  // a comment, an extra block; one with sizes in its local header, one with a
  // data descriptor.
  RawEntry plain;
  plain.name = "OEBPS/fonts/odd.bin";
  plain.data = "not really compressed";
  plain.crc = zip::crc32(plain.data);
  plain.creator = 3 << 8 | 63;
  plain.reader = 63;
  plain.flags = 0x0800 | 0x0002;
  plain.dosTime = 0x6000;
  plain.dosDate = 0x5264;
  // The literal is split because a hex escape takes every hex digit that follows it, so "abcd"
  // would be read as part of \x01. Together the pieces are the 5 bytes that the block declares.
  plain.extra = plain.localExtra = le16(0x7075) + le16(5) + "\x01" "abcd";
  plain.comment = "kept";
  plain.attrs = 0100600u << 16;
  RawEntry described = deflated("OEBPS/ch1.xhtml", "<p>copied, not recompressed</p>");
  // Flag 8 puts this entry's CRC and sizes in a descriptor after its data, while the entry above,
  // without that bit, has them in its local header. A copy must keep whichever form its source
  // used.
  described.flags = 8;
  described.creator = 0x0b14;
  described.attrs = 0x20;
  described.extra = described.localExtra = le16(0x000a) + le16(4) + le32(0);
  const RawArchive src = buildArchive({plain, described});
  auto r = openBytes(src.bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();

  io::Buffer sink;
  zip::Writer w(sink);
  // Copying in the source's order from the start keeps each entry at its old offset. That is why
  // the complete archives can be compared, including the offsets in the directory.
  ASSERT_TRUE(w.copy(**r, 0).ok());
  ASSERT_TRUE(w.copy(**r, 1).ok());
  ASSERT_TRUE(w.close().ok());
  // Both entries are laid out as the hand-made source laid them out, so the
  // local parts and the directory match it byte for byte.
  EXPECT_EQ(sink.bytes(), src.bytes);

  auto out = openBytes(sink.bytes());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(readEntry(**out, 0).value(), plain.data);
  EXPECT_EQ(readEntry(**out, 1).value(), "<p>copied, not recompressed</p>");
}

TEST(Writer, RawCopyOfAnEntryAfterOthersPointsAtItsNewPlace) {
  const RawArchive src = buildArchive({stored("a", "first"), stored("b", "second")});
  auto r = openBytes(src.bytes);
  ASSERT_TRUE(r.ok());
  io::Buffer sink;
  zip::Writer w(sink);
  addEntry(w, "mimetype", zip::Store, "application/epub+zip");
  ASSERT_TRUE(w.copy(**r, 1).ok());
  ASSERT_TRUE(w.close().ok());
  auto out = openBytes(sink.bytes());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ((*out)->entries().size(), 2u);
  // The copied entry follows a created one of 30 header, 8 name, 20 content and 16 descriptor
  // bytes, so it starts at 74. In the source it started at 30 + 1 + 5 = 36. The directory must
  // carry the new offset, not the old one.
  EXPECT_EQ((*out)->entries()[1].localHeaderOffset, 30u + 8 + 20 + 16);
  EXPECT_EQ(readEntry(**out, 1).value(), "second");
  // A copy's local header has the sizes, since its source's had them.
  const std::string& b = sink.bytes();
  EXPECT_EQ(b.substr(74, 30), src.bytes.substr(36, 30));
}

// Reads like memory until a given offset, then fails.
class FailingSource final : public zip::Source {
 public:
  FailingSource(std::string b, std::uint64_t failFrom) : b_(std::move(b)), failFrom_(failFrom) {}
  std::uint64_t size() const override { return b_.size(); }
  Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    // Only a read that touches a window of 1000 bytes from failFrom_ fails. With 100000, a read
    // ending exactly there passes, one crossing it fails, and one starting at 101000 or later
    // passes. The gap lets Reader::open() fetch the directory at the end of the file while a copy
    // running through the data still fails. The requested range must lie within size().
    if (offset + buf.size() > failFrom_ && offset < failFrom_ + 1000) return Error("read error");
    std::copy_n(b_.data() + offset, buf.size(), buf.data());
    return Error();
  }

 private:
  std::string b_;
  std::uint64_t failFrom_;
};

TEST(Writer, RawCopyFailures) {
  // A damaged local header: nothing is written, and the archive goes on.
  RawArchive a = buildArchive({stored("a", "alpha"), stored("b", "bravo")});
  // Breaks the signature of the first local header. Opening still succeeds, and the damage comes
  // to light when the entry is copied.
  a.bytes[0] = 'X';
  auto damaged = openBytes(a.bytes);
  ASSERT_TRUE(damaged.ok());
  io::Buffer sink;
  {
    zip::Writer w(sink);
    Error e = w.copy(**damaged, 0);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.is(zip::ErrFormat())) << e.message();
    // The source has two entries, so index 7 must give an error, and one that leaves the writer
    // usable for the copy after it.
    EXPECT_FALSE(w.copy(**damaged, 7).ok());
    ASSERT_TRUE(w.copy(**damaged, 1).ok());
    ASSERT_TRUE(w.close().ok());
  }
  auto out = openBytes(sink.bytes());
  ASSERT_TRUE(out.ok());
  ASSERT_EQ((*out)->entries().size(), 1u);
  EXPECT_EQ(readEntry(**out, 0).value(), "bravo");

  // The source fails in the middle of the stored bytes: the entry is half
  // written, so the archive cannot be finished.
  const std::string big(200000, 'z');
  const RawArchive b = buildArchive({stored("big", big)});
  auto r = zip::Reader::open(std::make_unique<FailingSource>(b.bytes, 100000));
  ASSERT_TRUE(r.ok()) << r.error().message();
  io::Buffer sink2;
  zip::Writer w(sink2);
  Error e = w.copy(**r, 0);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "read error");
  EXPECT_FALSE(w.close().ok());
}

// A copy checks the content its stored bytes stand for. What cannot be
// checked is refused before anything is written; what fails the check fails
// once its bytes are out, and leaves the archive unfinished.
TEST(Writer, RawCopyChecksTheContentOnTheWay) {
  const std::string text(300000, 'x');
  std::string deflated;
  ASSERT_TRUE(zip::deflateLevel5(text, deflated).ok());
  // Builds an entry whose method, data, CRC and declared size need not agree, so that each case
  // below can get exactly one of them wrong.
  auto entry = [&](std::uint16_t method, std::string data, std::uint32_t crc, std::uint64_t usize) {
    RawEntry e;
    e.name = "OEBPS/x.bin";
    e.method = method;
    e.data = std::move(data);
    e.crc = crc;
    e.usize = usize;
    return e;
  };
  std::string corrupt = deflated;
  // The low three bits of the first byte are 1 for the last block, then the two-bit type 3, which
  // deflate reserves.
  corrupt[0] = '\x07';  // a block of the reserved type
  const struct {
    const char* what;
    RawEntry e;
    // True when the fault shows only while the data goes through. Stored sizes of 3 and 4 disagree
    // in the headers alone, so that copy never starts. A deflated entry declaring 300001 bytes
    // must be inflated to its end before the missing byte is noticed.
    bool startsWriting;
    const Error& cause;
    std::string want;
  } cases[] = {
      {"unknown method", entry(99, "abc", zip::crc32("abc"), 3), false, zip::ErrAlgorithm(),
       "zip: unsupported compression algorithm"},
      {"stored with a wrong CRC", entry(zip::Store, "abc", 7, 3), true, zip::ErrChecksum(), "zip: checksum error"},
      {"stored with sizes that disagree", entry(zip::Store, "abc", zip::crc32("abc"), 4), false, zip::ErrFormat(),
       "zip: not a valid zip file: stored entry's sizes disagree"},
      {"deflated with a wrong CRC", entry(zip::Deflate, deflated, zip::crc32(text) ^ 1, text.size()), true,
       zip::ErrChecksum(), "zip: checksum error"},
      {"deflated, inflating past its size", entry(zip::Deflate, deflated, zip::crc32(text), 1000), true,
       zip::ErrFormat(), "zip: entry \"OEBPS/x.bin\": inflates past the 1000 bytes it declares"},
      {"deflated, inflating short of its size", entry(zip::Deflate, deflated, zip::crc32(text), text.size() + 1),
       true, zip::ErrFormat(), "zip: entry \"OEBPS/x.bin\": inflates to fewer bytes than the 300001 it declares"},
      {"corrupt deflate data", entry(zip::Deflate, corrupt, zip::crc32(text), text.size()), true, zip::ErrFormat(),
       "zip: entry \"OEBPS/x.bin\": corrupt deflate data"},
      {"deflate data cut short", entry(zip::Deflate, deflated.substr(0, deflated.size() - 1), zip::crc32(text),
                                       text.size()),
       true, zip::ErrFormat(), "zip: entry \"OEBPS/x.bin\": corrupt deflate data"},
  };
  for (const auto& c : cases) {
    auto r = openBytes(buildArchive({c.e}).bytes);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
    io::Buffer sink;
    zip::Writer w(sink);
    Error e = w.copy(**r, 0);
    EXPECT_EQ(e.message(), c.want) << c.what;
    EXPECT_TRUE(e.is(c.cause)) << c.what;
    // close() works exactly when the copy was refused before its first byte; otherwise half an
    // entry is already in the sink and the archive cannot be completed.
    EXPECT_EQ(w.close().ok(), !c.startsWriting) << c.what;
  }
}

TEST(Checksum, MatchesTheStandardCheckValueAndChains) {
  EXPECT_EQ(zip::crc32("123456789"), 0xcbf43926u);
  // The second argument is the checksum of the bytes before, so a long input can be summed in
  // pieces: "12345" and then "6789" gives the same value as the whole string.
  EXPECT_EQ(zip::crc32("6789", zip::crc32("12345")), 0xcbf43926u);
  EXPECT_EQ(zip::crc32(""), 0u);
}

}  // namespace
