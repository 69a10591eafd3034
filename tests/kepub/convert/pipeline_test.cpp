// The conversion driver end to end, with transforms of the tests' own making
// (so order, failures and cancellation are under control) and with the
// converter's own transforms.
#include "kepub/convert/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "internal/base/quote.h"
#include "kepub/convert/limits.h"
#include "kepub/convert/output.h"
#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"
#include "tests/kepub/convert/endings.h"
#include "tests/kepub/convert/map_tree.h"

namespace {

using dq::zip::FileHeader;
using kepub::Transforms;
using kepub::testing::MapTree;

// Builds small EPUB archives in memory, converts them and checks the resulting zip, or the error,
// entry by entry. In the usual path a list of Src goes through buildZip() and openZip(), Marking
// supplies transforms with a visible effect, and run() converts on a pool of its own and reopens a
// successful output for the accessors of Output. Damage is done to the bytes between buildZip()
// and openZip(), because the tree keeps its own copy. Many tests change minimalBook() by index, so
// its order matters to them. Exact entry order is compared for one worker; with several it depends
// on scheduling.
const char* const kContainer =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
    R"(</rootfiles></container>)";

// The hrefs go into the attribute as they are, so a caller must escape them for XML, as the test
// with a quoted file name does with &quot;. Each item gets the XHTML media type, whatever its name
// ends in.
std::string opf(std::initializer_list<const char*> hrefs) {
  std::string s = R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0">)"
                  R"(<metadata/><manifest>)";
  for (const char* h : hrefs) s += std::string(R"(<item media-type="application/xhtml+xml" href=")") + h + "\"/>";
  return s + "</manifest><spine/></package>";
}

// Other tests lean on this text: "dark night" is the spot they damage in a stored chapter, and the
// closing "ml>" is what a transform that keeps the last three characters shows.
const char* const kChapter =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>One"
    "</title></head><body><p>It was a dark night. The end.</p></body></html>";

// Entries are deflated unless they ask for Store, which a test needs when it wants to find the
// content as plain text in the archive bytes.
struct Src {
  std::string name;
  std::string data;
  std::uint16_t method = dq::zip::Deflate;
  std::function<void(FileHeader&)> tweak = nullptr;
};

std::string buildZip(const std::vector<Src>& entries) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const Src& e : entries) {
    FileHeader h;
    h.Name = e.name;
    h.Method = e.method;
    // Runs after the name and method are set, so a tweak can override them as well as add times,
    // attributes or extra fields.
    if (e.tweak) e.tweak(h);
    auto ew = w.create(h);
    EXPECT_TRUE(ew.ok()) << ew.error().message();
    EXPECT_TRUE((*ew)->write(e.data).ok());
  }
  // Closing writes the central directory, so the bytes may be taken only afterwards.
  EXPECT_TRUE(w.close().ok());
  return out.bytes();
}

// Tests address these by position: 1 is the container, 2 the package document, 3 the first
// chapter. The stylesheet sits between the two chapters, so an output that puts copies before
// documents differs visibly from the source order.
std::vector<Src> minimalBook() {
  return {{"mimetype", "application/epub+zip", dq::zip::Store},
          {"META-INF/container.xml", kContainer},
          {"OEBPS/content.opf", opf({"ch1.xhtml", "ch2.xhtml"})},
          {"OEBPS/ch1.xhtml", kChapter},
          {"OEBPS/style.css", "p { margin: 0 }"},
          {"OEBPS/ch2.xhtml", kChapter}};
}

// Takes the bytes by value, so changing the caller's string later does not reach the tree. An
// archive that does not open is recorded as a test failure and gives null.
std::unique_ptr<kepub::ZipTree> openZip(std::string bytes) {
  auto t = kepub::ZipTree::open(dq::zip::memorySource(std::move(bytes)));
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(t).value() : nullptr;
}

// Offsets of the fields of a central-directory record and a local header.
constexpr std::size_t kCentralFlags = 8, kCentralMethod = 10, kCentralCRC = 16, kLocalFlags = 6, kLocalMethod = 8;

// Sets a 16-bit field of the named entry's central-directory record.
void patchCentral(std::string& zip, std::string_view name, std::size_t field, std::uint16_t v) {
  // A signature can also turn up by chance inside entry data, hence the comparison of the name
  // before anything is written. The search resumes 4 bytes on, past the signature just seen.
  for (std::size_t p = zip.find("PK\x01\x02"); p != std::string::npos; p = zip.find("PK\x01\x02", p + 4)) {
    // The name's length is stored low byte first at offset 28, and the name itself follows the
    // record's 46 fixed bytes.
    std::size_t n = static_cast<unsigned char>(zip[p + 28]) | static_cast<unsigned char>(zip[p + 29]) << 8;
    if (std::string_view(zip).substr(p + 46, n) == name) {
      // Zip fields are little-endian: 0xdead is written as AD DE. Only 16 bits change, so for the
      // CRC the upper half of the field stays as it was.
      zip[p + field] = static_cast<char>(v & 0xFF);
      zip[p + field + 1] = static_cast<char>(v >> 8);
      return;
    }
  }
  ADD_FAILURE() << "no central record for " << name;
}

// Unlike patchCentral(), this asks the reader where the local header starts, so the archive must
// still open at this point, even if its central record has been patched already. The offset holds
// for the caller's string because the tree was opened from an identical copy.
void patchLocal(std::string& zip, std::string_view name, std::size_t field, std::uint16_t v) {
  auto tree = openZip(zip);
  std::int64_t i = tree->reader().lookup(name);
  ASSERT_GE(i, 0);
  std::size_t p = tree->reader().entries()[static_cast<std::size_t>(i)].localHeaderOffset;
  zip[p + field] = static_cast<char>(v & 0xFF);
  zip[p + field + 1] = static_cast<char>(v >> 8);
}

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on each run.
// Such data hardly shrinks under deflate, which lets tests count on its size after compression.
std::string randomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Transforms that mark what they did: content documents become "C(...)",
// the package document "O(...)".
struct Marking {
  // Counters shared with the transforms, which outlive a temporary Marking.
  std::shared_ptr<std::atomic<int>> contentCalls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> titlepageCalls = std::make_shared<std::atomic<int>>(0);
  Transforms t;
  Marking() {
    t.content = [calls = contentCalls](dq::io::Writer& w, dq::io::Reader& r) {
      // Counted before the read, so a document whose reading fails is included.
      ++*calls;
      std::string s;
      if (dq::Error e = dq::io::readAll(r, s)) return e;
      return w.write("C(" + s + ")");
    };
    t.opf = [](dq::io::Writer& w, dq::io::Reader& r, kepub::RewrittenOPF*) {
      std::string s;
      if (dq::Error e = dq::io::readAll(r, s)) return e;
      return w.write("O(" + s + ")");
    };
    t.titlepage = [calls = titlepageCalls](dq::fs::Tree&, std::string_view, const kepub::TitlepageLead&, dq::io::Buffer&, kepub::RewrittenOPF*) {
      // The default result adds no page and reports no error, so the call shows in the counter
      // alone.
      ++*calls;
      return kepub::TitlepageResult{};
    };
  }
};

// After a failed conversion zip stays null and names() gives an empty list. header() and content()
// go straight through zip, so call them only after checking err, and with a name that is in the
// archive.
struct Output {
  dq::Error err;
  std::string bytes;
  std::unique_ptr<dq::zip::Reader> zip;  // when the archive is complete

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (zip) {
      for (const auto& e : zip->entries()) out.push_back(e.header.Name);
    }
    return out;
  }
  // The reference points into zip and ends with this Output.
  const FileHeader& header(std::string_view name) const {
    return zip->entries()[static_cast<std::size_t>(zip->lookup(name))].header;
  }
  std::string content(std::string_view name) const {
    auto r = zip->open(static_cast<std::size_t>(zip->lookup(name)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::string s;
    EXPECT_TRUE(dq::io::readAll(**r, s).ok());
    return s;
  }
  // Looks for the signature of the end record, which is written last. Tests of failures use its
  // absence as proof that a broken conversion did not leave something that passes for a finished
  // book.
  bool hasCentralDirectory() const { return bytes.find("PK\x05\x06") != std::string::npos; }
};

// Each call has its own pool and sink, so tests that share a pool between conversions, or need a
// sink that fails, call convertWith() themselves.
Output run(kepub::EntrySource& tree, const Transforms& t, int workers = 1, const dq::Context& ctx = dq::Context()) {
  Output o;
  dq::io::Buffer sink;
  dq::sync::WorkerPool pool(workers);
  o.err = kepub::convertWith(ctx, sink, tree, t, pool, kepub::kDefaultMemoryBudget);
  o.bytes = sink.bytes();
  // A failed conversion leaves an archive without its directory, which could not be opened, so the
  // bytes alone are kept for inspection.
  if (!o.err) {
    auto r = dq::zip::Reader::open(dq::zip::memorySource(o.bytes));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (r) o.zip = std::move(r).value();
  }
  return o;
}

// The bytes of an entry as stored: local header, data, and data descriptor.
std::string storedForm(const std::string& zip, const dq::zip::Reader& r, std::string_view name) {
  std::size_t i = static_cast<std::size_t>(r.lookup(name));
  std::size_t start = r.entries()[i].localHeaderOffset;
  auto range = r.dataRange(i);
  EXPECT_TRUE(range.ok());
  // The range is a start and a length. Flag bit 3 says that a data descriptor follows the data:
  // signature, CRC and two sizes of 4 bytes each, 16 in all.
  std::size_t end = range->first + range->second + ((r.entries()[i].header.Flags & 8) ? 16 : 0);
  return zip.substr(start, end - start);
}

TEST(Convert, WritesTheLayoutInOrder) {
  std::string src = buildZip(minimalBook());
  auto tree = openZip(src);
  Marking m;
  Output o = run(*tree, m.t);
  ASSERT_TRUE(o.err.ok()) << o.err.message();

  // One worker: the untouched entries in source order, then the documents in
  // source order.
  EXPECT_EQ(o.names(), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/style.css",
                                                 "OEBPS/content.opf", "OEBPS/ch1.xhtml", "OEBPS/ch2.xhtml"}));
  // The length is given explicitly because the literal contains zero bytes, at which a plain
  // conversion would stop. The 16 zeros are time, date, CRC and both sizes; flag 8 defers CRC and
  // sizes to the descriptor after the data.
  const std::string head = std::string("PK\x03\x04\x14\x00\x08\x00\x00\x00", 10) + std::string(16, '\0') +
                           std::string("\x08\x00\x00\x00", 4) + "mimetypeapplication/epub+zip";
  // 10 + 16 + 4 bytes of header, then 8 of name and 20 of content. With no extra field between
  // them, the media type starts at byte 38.
  ASSERT_EQ(head.size(), 58u);
  EXPECT_EQ(o.bytes.substr(0, 58), head);
  const FileHeader& mt = o.header("mimetype");
  EXPECT_EQ(mt.Method, dq::zip::Store);
  EXPECT_EQ(mt.CreatorVersion, 20);
  EXPECT_EQ(mt.ExternalAttrs, 0u);

  EXPECT_EQ(o.content("OEBPS/ch1.xhtml"), std::string("C(") + kChapter + ")");
  EXPECT_EQ(o.content("OEBPS/content.opf"), "O(" + opf({"ch1.xhtml", "ch2.xhtml"}) + ")");
  EXPECT_EQ(o.content("OEBPS/style.css"), "p { margin: 0 }");
  EXPECT_EQ(*m.titlepageCalls, 1);

  // Untouched entries are copied in their stored form, local header included.
  for (const char* name : {"META-INF/container.xml", "OEBPS/style.css"}) {
    EXPECT_EQ(storedForm(o.bytes, *o.zip, name), storedForm(src, tree->reader(), name)) << name;
  }
}

// Untouched entries keep their stored bytes, but are checked as they pass: a
// damaged one fails the conversion under its name, as no reader could open it
// in the output either.
TEST(Convert, CopiesUntouchedEntriesRawAndChecksThemOnTheWay) {
  // Half noise and half a single repeated letter, so the deflated form holds both data that barely
  // compresses and data that compresses very well.
  const std::string font = randomBytes(100000) + std::string(100000, 'f');
  {
    std::vector<Src> book = minimalBook();
    book.push_back({"OEBPS/font.otf", font});
    book.push_back({"OEBPS/stored.bin", "stored bytes", dq::zip::Store});
    const std::string src = buildZip(book);
    auto tree = openZip(src);
    Output o = run(*tree, Marking().t);
    ASSERT_TRUE(o.err.ok()) << o.err.message();
    for (const char* name : {"OEBPS/font.otf", "OEBPS/stored.bin"})
      EXPECT_EQ(storedForm(o.bytes, *o.zip, name), storedForm(src, tree->reader(), name)) << name;
  }
  const struct {
    const char* what;
    std::uint16_t method;
    std::function<void(std::string&)> damage;
    const dq::Error& cause;
    std::string want;
  } cases[] = {
      {"a stored entry whose CRC no longer matches", dq::zip::Store,
       [](std::string& z) { z[z.find("stored bytes")] = 'S'; }, dq::zip::ErrChecksum(),
       "copy \"OEBPS/x.bin\" to output EPUB: zip: checksum error"},
      {"a deflated entry whose CRC no longer matches", dq::zip::Deflate,
       [](std::string& z) { patchCentral(z, "OEBPS/x.bin", kCentralCRC, 0xdead); },
       dq::zip::ErrChecksum(), "copy \"OEBPS/x.bin\" to output EPUB: zip: checksum error"},
      {"corrupt deflate data", dq::zip::Deflate,
       [](std::string& z) {
         // The tree is opened only to learn where the data begins; it works on its own copy, so z
         // can be changed while it is open.
         auto t = openZip(z);
         auto range = t->reader().dataRange(t->reader().lookup("OEBPS/x.bin")).value();
         // 0x07 sets the lowest three bits: the first marks the last block, the next two give
         // block type 3.
         z[range.first] = '\x07';  // a block of the reserved type
       },
       dq::zip::ErrFormat(), "copy \"OEBPS/x.bin\" to output EPUB: zip: entry \"OEBPS/x.bin\": corrupt deflate data"},
      {"a method nothing here decodes", dq::zip::Store,
       [](std::string& z) {
         // Both headers get the same number, so a disagreement between them cannot be what the
         // conversion reports.
         patchCentral(z, "OEBPS/x.bin", kCentralMethod, 99);
         patchLocal(z, "OEBPS/x.bin", kLocalMethod, 99);
       },
       dq::zip::ErrAlgorithm(), "copy \"OEBPS/x.bin\" to output EPUB: zip: unsupported compression algorithm"},
  };
  for (const auto& c : cases) {
    std::vector<Src> book = minimalBook();
    book.push_back({"OEBPS/x.bin", c.method == dq::zip::Store ? std::string("stored bytes") : font, c.method});
    std::string src = buildZip(book);
    c.damage(src);
    auto tree = openZip(src);
    // The damage has to leave the archive openable, or the failure would not come from the copying
    // under test.
    ASSERT_NE(tree, nullptr) << c.what;
    Output o = run(*tree, Marking().t);
    EXPECT_EQ(o.err.message(), c.want) << c.what;
    // The message is wrapped with the entry's name, but the original cause must still be found by
    // is().
    EXPECT_TRUE(o.err.is(c.cause)) << c.what;
    EXPECT_FALSE(o.hasCentralDirectory()) << c.what;
  }
}

TEST(Convert, RewrittenEntriesTakeOverTheirSourceHeader) {
  std::vector<Src> book = minimalBook();
  // The high byte 3 names Unix as the host, which makes the upper 16 bits of ExternalAttrs a file
  // mode; 0100644 is a regular file.
  book[3].tweak = [](FileHeader& h) {  // OEBPS/ch1.xhtml, made on Unix
    h.Comment = "chapter one";
    h.CreatorVersion = 3 << 8 | 30;
    h.ExternalAttrs = 0100644u << 16;
    h.setModified(1600000000, 0, 3600);
  };
  // An extra field is an id, a length and the data: CA FE, then 2, then "hi", 6 bytes in all. The
  // size is spelled out because of the zero byte.
  book[2].tweak = [](FileHeader& h) { h.Extra = std::string("\xCA\xFE\x02\x00hi", 6); };  // the package document
  book.push_back({"OEBPS/\xC3\xA9t\xC3\xA9.xhtml", kChapter});
  book[2].data = opf({"ch1.xhtml", "ch2.xhtml", "\xC3\xA9t\xC3\xA9.xhtml"});
  std::string src = buildZip(book);
  // An ASCII name whose source claims UTF-8 loses the flag.
  patchCentral(src, "OEBPS/ch2.xhtml", kCentralFlags, 0x0808);
  auto tree = openZip(src);
  // Makes sure the patch reached ch2.xhtml, the sixth entry; otherwise the later check for a
  // cleared flag would pass without testing anything.
  ASSERT_TRUE(tree->reader().entries()[5].header.Flags & 0x800);
  Output o = run(*tree, Marking().t);
  ASSERT_TRUE(o.err.ok()) << o.err.message();

  const FileHeader& srcCh1 = tree->reader().entries()[3].header;
  const FileHeader& ch1 = o.header("OEBPS/ch1.xhtml");
  EXPECT_EQ(ch1.Method, dq::zip::Deflate);
  EXPECT_EQ(ch1.Comment, "chapter one");
  EXPECT_EQ(ch1.CreatorVersion, 20);  // host 0
  EXPECT_EQ(ch1.ReaderVersion, 20);
  // The mode survives even though the host byte that gave it its meaning is reset above.
  EXPECT_EQ(ch1.ExternalAttrs, 0100644u << 16);
  EXPECT_EQ(ch1.Flags, 0x0008);
  EXPECT_EQ(ch1.ModifiedTime, srcCh1.ModifiedTime);
  EXPECT_EQ(ch1.ModifiedDate, srcCh1.ModifiedDate);
  // The source's extra field, then a fresh extended timestamp with its time.
  ASSERT_EQ(ch1.Extra.size(), srcCh1.Extra.size() + 9);
  EXPECT_EQ(ch1.Extra.substr(0, srcCh1.Extra.size()), srcCh1.Extra);
  // Id 55 54, length 5, flag 1 for the modification time, then 1600000000 = 0x5F5E1000 with its
  // low byte first: 00 10 5E 5F. That is 2 + 2 + 1 + 4 = 9 bytes.
  EXPECT_EQ(ch1.Extra.substr(srcCh1.Extra.size()), std::string("\x55\x54\x05\x00\x01\x00\x10\x5E\x5F", 9));

  const FileHeader& pkg = o.header("OEBPS/content.opf");
  EXPECT_EQ(pkg.Extra, std::string("\xCA\xFE\x02\x00hi", 6));  // no time, no timestamp block
  EXPECT_EQ(pkg.Flags, 0x0008);
  EXPECT_EQ(o.header("OEBPS/ch2.xhtml").Flags, 0x0008);
  // The name is not ASCII, so the UTF-8 flag 0x800 stays beside the descriptor flag 8.
  EXPECT_EQ(o.header("OEBPS/\xC3\xA9t\xC3\xA9.xhtml").Flags, 0x0808);
}

// Decides entry by entry between leaving out, copying and transforming. Folders go whichever way
// they are recognised, and Thumbs.db goes although the manifest names it. A manifest item with no
// matching entry, like missing.xhtml, does not fail the book.
TEST(Convert, MarksEntries) {
  std::vector<Src> book = {
      {"OEBPS/", ""},                                        // a folder by its name
      {"META-INF/container.xml", kContainer},
      {"mimetype", "application/epub+zip"},                  // compressed and not first
      {"OEBPS/content.opf", opf({"Text/Chapter1.xhtml", "missing.xhtml", "ch2.xhtml#frag", "Thumbs.db"})},
      {"OEBPS/text/chapter1.xhtml", "one"},                  // found without regard to case
      {"OEBPS/ch2.xhtml", "two"},                            // its href has a fragment: copied
      {"OEBPS/Thumbs.db", "junk"},
      {"__MACOSX/._content.opf", "junk"},
      {"__MACOSX/OEBPS/._keep", "kept"},
      {"OEBPS/images", "", dq::zip::Deflate, [](FileHeader& h) {  // a folder by its Unix mode
         // Host 3 makes the upper half of the attributes a Unix mode, and 040755 is that of a
         // folder; the name has no trailing slash to tell.
         h.CreatorVersion = 3 << 8 | 20;
         h.ExternalAttrs = 040755u << 16;
       }},
      {"OEBPS/dosdir", "", dq::zip::Deflate, [](FileHeader& h) { h.ExternalAttrs = 0x10; }},
  };
  auto tree = openZip(buildZip(book));
  Marking m;
  Output o = run(*tree, m.t);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(o.names(), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/ch2.xhtml",
                                                 "__MACOSX/OEBPS/._keep", "OEBPS/content.opf",
                                                 "OEBPS/text/chapter1.xhtml"}));
  EXPECT_EQ(o.content("OEBPS/text/chapter1.xhtml"), "C(one)");
  EXPECT_EQ(o.content("OEBPS/ch2.xhtml"), "two");
  // The source had mimetype deflated and in third place. Here its name follows the 30 header bytes
  // at once and the content follows the name as plain text, so it was moved to the front and
  // stored.
  EXPECT_EQ(o.bytes.substr(30, 28), "mimetypeapplication/epub+zip");
}

// The manifest is still obeyed, since ch2.xhtml is transformed. The package document itself is
// neither rewritten nor offered to the title-page fix.
TEST(Convert, PackageNotNamedExactlyIsCopied) {
  // The tree opens the entry under its cleaned name, but the entry's own name
  // differs from the path the container gives.
  std::vector<Src> book = minimalBook();
  book[2].name = "./OEBPS/content.opf";
  auto tree = openZip(buildZip(book));
  Marking m;
  Output o = run(*tree, m.t);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  EXPECT_EQ(*m.titlepageCalls, 0);
  EXPECT_EQ(o.names()[2], "./OEBPS/content.opf");
  EXPECT_EQ(o.content("OEBPS/content.opf"), opf({"ch1.xhtml", "ch2.xhtml"}));
  EXPECT_EQ(o.content("OEBPS/ch2.xhtml"), std::string("C(") + kChapter + ")");
}

// With both errors empty this describes a fix that succeeds. Setting err makes the fix itself
// fail; setting readErr lets it succeed and then fails the reading of the page it supplied.
struct TitlePage {
  std::string name = "OEBPS/titlepage.xhtml";
  std::string content = "<page/>";
  dq::Error err;         // returned by the fix
  dq::Error readErr;     // returned when its page is read
};

Transforms withTitlePage(Transforms t, const TitlePage& tp) {
  // tp is captured by value because the returned transforms outlive it: failingTitlePage() passes
  // a local.
  t.titlepage = [tp](dq::fs::Tree&, std::string_view pkg, const kepub::TitlepageLead&, dq::io::Buffer& opfBuf, kepub::RewrittenOPF*) {
    kepub::TitlepageResult r;
    EXPECT_EQ(pkg, "OEBPS/content.opf");
    // Appended to whatever the buffer holds when the fix runs. An output of "O(...)+fixed"
    // therefore shows that the package transform ran first and the fix worked on its result.
    opfBuf.bytes() += "+fixed";
    r.err = tp.err;
    r.add = true;
    r.name = tp.name;
    if (tp.readErr) {
      struct Failing final : dq::io::Reader {
        // A local class cannot use the lambda's captures, so the error is handed over through this
        // member after construction.
        dq::Error e;
        dq::io::ReadResult read(std::span<char>) override { return {0, e}; }
      };
      auto f = std::make_unique<Failing>();
      f->e = tp.readErr;
      r.content = std::move(f);
    } else {
      r.content = std::make_unique<kepub::testing::StringReader>(tp.content);
    }
    return r;
  };
  return t;
}

TEST(Convert, AddsTheTitlePageBeforeThePackageDocument) {
  std::vector<Src> book = minimalBook();
  // Without the swap the package document would precede the chapters anyway, and the test could
  // not tell its priority from plain source order.
  std::swap(book[2], book[3]);  // the package document after a chapter
  std::string src = buildZip(book);
  for (int workers : {1, 3}) {
    auto tree = openZip(src);
    Output o = run(*tree, withTitlePage(Marking().t, TitlePage()), workers);
    ASSERT_TRUE(o.err.ok()) << o.err.message();
    auto names = o.names();
    // A missing name yields names.size(), so a title page that was never written fails the
    // comparison below instead of passing it.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    ASSERT_EQ(names.size(), 7u);
    EXPECT_LT(at("OEBPS/titlepage.xhtml"), at("OEBPS/content.opf")) << workers;
    if (workers == 1) {
      // The package document goes first, then the others largest first.
      EXPECT_EQ(names, (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/style.css",
                                                 "OEBPS/titlepage.xhtml", "OEBPS/content.opf", "OEBPS/ch1.xhtml",
                                                 "OEBPS/ch2.xhtml"}));
    }
    EXPECT_EQ(o.content("OEBPS/titlepage.xhtml"), "<page/>");
    EXPECT_EQ(o.content("OEBPS/content.opf"), "O(" + opf({"ch1.xhtml", "ch2.xhtml"}) + ")+fixed");
    const FileHeader& h = o.header("OEBPS/titlepage.xhtml");
    EXPECT_EQ(h.Method, dq::zip::Deflate);
    // The upper half is 0x81B6, octal 100666: a regular file that everyone may read and write.
    EXPECT_EQ(h.ExternalAttrs, 0x81B60000u);
    // The page has no source entry to take a time from, so the date, the time and the timestamp
    // block in Extra all stay empty.
    EXPECT_EQ(h.ModifiedDate, 0);
    EXPECT_EQ(h.ModifiedTime, 0);
    EXPECT_EQ(h.Extra, "");
    EXPECT_EQ(h.CreatorVersion, 20);
    EXPECT_EQ(h.Flags, 0x0008);
  }
}

TEST(Convert, ReportsProgress) {
  std::vector<Src> book = minimalBook();
  book.push_back({"OEBPS/", ""});
  auto tree = openZip(buildZip(book));
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  // A step of -1 lets each advance through, however small, which makes the expected list complete.
  dq::Context ctx = dq::Context().withProgress([&](std::int64_t n, std::int64_t t) { calls.emplace_back(n, t); }, -1);
  Output o = run(*tree, withTitlePage(Marking().t, TitlePage()), 2, ctx);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  // Seven source entries; the skipped ones and the added page are not counted.
  std::vector<std::pair<std::int64_t, std::int64_t>> want = {{0, 0}, {1, 7}, {2, 7}, {3, 7},
                                                             {4, 7}, {5, 7}, {5, 5}};
  EXPECT_EQ(calls, want);

  calls.clear();
  dq::Context coarse = dq::Context().withProgress([&](std::int64_t n, std::int64_t t) { calls.emplace_back(n, t); }, 0.5);
  o = run(*tree, Marking().t, 1, coarse);
  ASSERT_TRUE(o.err.ok());
  // From the start's fraction 1: 1/7 moves by >= 0.5, then 5/7 does.
  want = {{0, 0}, {1, 7}, {5, 7}, {5, 5}};
  EXPECT_EQ(calls, want);
}

// A title-page fix that fails itself, or whose page fails to be read.
std::function<void(Transforms&)> failingTitlePage(dq::Error TitlePage::*which, const char* text) {
  // The pointer to member picks which of the two errors in TitlePage is set, so one helper serves
  // both cases. text is kept as a bare pointer, which suits the string literals passed here.
  return [which, text](Transforms& t) {
    TitlePage tp;
    tp.*which = dq::Error(text);
    t = withTitlePage(t, tp);
  };
}

TEST(Convert, FailsWithTheStepsMessage) {
  std::string good = buildZip(minimalBook());
  struct Case {
    const char* name;
    std::function<void(std::vector<Src>&)> book;
    // Either function may be null, which leaves the minimal book or the marking transforms as they
    // are.
    std::function<void(Transforms&)> transforms;
    std::string want;
  };
  auto bookWithout = [](const char* name) {
    return [name](std::vector<Src>& b) {
      // Erasing shifts the later entries down, so the fixed positions of minimalBook() no longer
      // hold for this book.
      std::erase_if(b, [&](const Src& s) { return s.name == name; });
    };
  };
  const Case cases[] = {
      {"no container", bookWithout("META-INF/container.xml"), nullptr,
       "read source EPUB: parse OCF container: open META-INF/container.xml: "},
      {"bad version",
       [](std::vector<Src>& b) {
         // The search includes the word "container" because the XML declaration before it also
         // says version="1.0". The text replaced is 9 + 1 + 7 + 1 + 5 = 23 characters long.
         b[1].data.replace(b[1].data.find("container version=\"1.0\""), 23, "container version=\"2.0\"");
       }, nullptr,
       "read source EPUB: parse OCF container: invalid OCF version \"2.0\""},
      {"no package", bookWithout("OEBPS/content.opf"), nullptr,
       "read source EPUB: parse OPF package: open OEBPS/content.opf: "},
      {"bad package", [](std::vector<Src>& b) { b[2].data = "<package"; }, nullptr,
       "read source EPUB: parse OPF package: XML syntax error on line 1: "},
      {"content transform", nullptr,
       [](Transforms& t) {
         // This fails for both chapters; with one worker ch1.xhtml comes first, so the expected
         // message can name it.
         t.content = [](dq::io::Writer&, dq::io::Reader&) { return dq::Error("parse html: boom"); };
       },
       "transform \"OEBPS/ch1.xhtml\": parse html: boom"},
      {"package transform", nullptr,
       [](Transforms& t) { t.opf = [](dq::io::Writer&, dq::io::Reader&, kepub::RewrittenOPF*) { return dq::Error("bad opf"); }; },
       "transform \"OEBPS/content.opf\": bad opf"},
      {"title page fix", nullptr, failingTitlePage(&TitlePage::err, "no spine"),
       "transform \"OEBPS/content.opf\": no spine"},
      {"title page read", nullptr, failingTitlePage(&TitlePage::readErr, "short read"),
       "transform \"OEBPS/content.opf\": apply title page fix: short read"},
      {"corrupt content document",
       [](std::vector<Src>& b) {
         // Stored, so that the text to be damaged can be found in the archive bytes.
         b[3].method = dq::zip::Store;
         // The quotes test two conversions at once: the manifest has to be unescaped to match this
         // name, and the message has to escape it again.
         b[3].name = "OEBPS/ch\"1\".xhtml";
         b[2].data = opf({"ch&quot;1&quot;.xhtml"});
       },
       nullptr, "transform \"OEBPS/ch\\\"1\\\".xhtml\": zip: checksum error"},
  };
  for (const Case& c : cases) {
    std::vector<Src> book = minimalBook();
    if (c.book) c.book(book);
    std::string src = buildZip(book);
    // Changed after the archive is built; changed before, the writer would compute a CRC that
    // matches. The first chapter is the only one stored as plain text, so the search lands in it.
    if (std::string_view(c.name) == "corrupt content document") src[src.find("dark night")] = 'D';
    auto tree = openZip(src);
    Transforms t = Marking().t;
    if (c.transforms) c.transforms(t);
    Output o = run(*tree, t);
    ASSERT_FALSE(o.err.ok()) << c.name;
    // Only the beginning is compared, because some expected texts stop where the wording of a
    // lower layer starts.
    EXPECT_EQ(o.err.message().substr(0, c.want.size()), c.want) << c.name << ": " << o.err.message();
    EXPECT_FALSE(o.hasCentralDirectory()) << c.name;
  }
}

TEST(Convert, CauseStaysAttached) {
  std::vector<Src> book = minimalBook();
  book[3].method = dq::zip::Store;
  std::string src = buildZip(book);
  src[src.find("dark night")] = 'D';
  auto tree = openZip(src);
  Output o = run(*tree, Marking().t);
  // is() must see the checksum error through the "transform" message around it, as a caller would
  // use it to tell causes apart.
  EXPECT_TRUE(o.err.is(dq::zip::ErrChecksum())) << o.err.message();
}

// A sink that takes `room` bytes and then fails.
class FullSink final : public dq::io::Writer {
 public:
  explicit FullSink(std::size_t room) : room_(room) {}
  // Takes a write whole or not at all. A refused write leaves room_ unchanged, so a smaller one
  // after it can still succeed; 400 then 700 bytes into 1000 accepts the first and refuses the
  // second.
  dq::Error write(std::string_view data) override {
    if (data.size() > room_) return dq::Error("disk full");
    room_ -= data.size();
    got += data;
    return dq::Error();
  }
  std::string got;

 private:
  std::size_t room_;
};

TEST(Convert, WriterFailuresNameTheEntry) {
  // One mebibyte of noise stays far above the 1000 bytes of room even after deflate, so the
  // rewritten chapter and the added page overflow the sink just as the stored copy does.
  const std::string big = randomBytes(1 << 20);
  struct Case {
    const char* name;
    std::function<void(std::vector<Src>&, Transforms&)> setup;
    std::size_t room;
    std::string want;
  };
  // Each step that writes has its own wording. In the last case the sink takes nothing at all and
  // the error is still expected from finalizing, so output this small must reach the sink only
  // when the archive is closed.
  const Case cases[] = {
      {"copy", [&](std::vector<Src>& b, Transforms&) { b.push_back({"OEBPS/big.bin", big, dq::zip::Store}); }, 1000,
       "copy \"OEBPS/big.bin\" to output EPUB: disk full"},
      {"rewritten",
       [&](std::vector<Src>&, Transforms& t) {
         // Captures big by reference; it is declared before the cases and outlives them.
         t.content = [&](dq::io::Writer& w, dq::io::Reader&) { return w.write(big); };
       },
       1000, "write \"OEBPS/ch1.xhtml\" to output EPUB: disk full"},
      {"new file",
       [&](std::vector<Src>&, Transforms& t) {
         TitlePage tp;
         tp.content = big;
         t = withTitlePage(t, tp);
       },
       1000, "write new file \"OEBPS/titlepage.xhtml\" to output EPUB: disk full"},
      {"finalize", nullptr, 0, "finalize output EPUB: disk full"},
  };
  for (const Case& c : cases) {
    std::vector<Src> book = minimalBook();
    Transforms t = Marking().t;
    if (c.setup) c.setup(book, t);
    auto tree = openZip(buildZip(book));
    FullSink sink(c.room);
    dq::sync::WorkerPool pool(1);
    dq::Error err = kepub::convertWith(dq::Context(), sink, *tree, t, pool, kepub::kDefaultMemoryBudget);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

// The minimal book with `n` more chapters, "chNN.xhtml" each holding its own
// name.
std::vector<Src> bookWithChapters(int n) {
  std::vector<Src> book = minimalBook();
  std::string items;
  // Starts from an empty manifest, so the minimal book's own two chapters are no longer listed and
  // are copied. The result has n + 6 entries, n of them documents to transform.
  book[2].data = opf({});
  for (int i = 0; i < n; ++i) {
    char name[32];
    // Two digits at least: 5 becomes "ch05.xhtml" and cannot collide with the minimal book's
    // "ch1.xhtml", while 100 and above simply take three.
    std::snprintf(name, sizeof name, "ch%02d.xhtml", i);
    // The content is the bare file name, which is how the transforms in the tests recognise the
    // chapter they are given: they see a reader, not a name.
    book.push_back({std::string("OEBPS/") + name, name});
    items += std::string(R"(<item media-type="application/xhtml+xml" href=")") + name + "\"/>";
  }
  // Replacing zero characters inserts the items just before the closing tag.
  book[2].data.replace(book[2].data.find("</manifest>"), 0, items);
  return book;
}

TEST(Convert, FirstErrorCancelsTheRest) {
  std::vector<Src> book = bookWithChapters(40);
  auto tree = openZip(buildZip(book));

  // Four workers count at once, hence the atomic.
  std::atomic<int> started{0};
  Transforms t = Marking().t;
  t.content = [&](dq::io::Writer& w, dq::io::Reader& r) {
    ++started;
    std::string s;
    (void)dq::io::readAll(r, s);
    if (s == "ch03.xhtml") return dq::Error("first");
    if (s == "ch04.xhtml") {
      // Fails later than ch03, while it is still in hand.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return dq::Error("second");
    }
    // Slows the other chapters down, so the 40 cannot all be finished before the first error is
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return w.write(s);
  };
  Output o = run(*tree, t, 4);
  // The earliest failure wins, although the one from ch04.xhtml arrives while the conversion is
  // winding down.
  EXPECT_EQ(o.err.message(), "transform \"OEBPS/ch03.xhtml\": first");
  EXPECT_FALSE(o.hasCentralDirectory());
  // The feeder stops handing out work: only what was in hand goes on.
  EXPECT_LT(started.load(), 20);
}

// The largest entries named like content documents begin before the plan
// is known; only the plan decides what they are. One the manifest leaves out
// is copied as it is, even when its transform fails; one it names that fails
// fails the book; and a book that cannot be planned fails as such.
TEST(Convert, DocumentsBegunBeforeThePlanGoAsThePlanSays) {
  // At about 20000 bytes each, these two outweigh the rest of the book and so are the ones begun
  // early.
  const std::string big(20000, 'x');
  std::vector<Src> book = minimalBook();
  book.push_back({"OEBPS/loose.xhtml", big + "loose"});  // the largest, and in no manifest
  book.push_back({"OEBPS/ch3.XHTML", big + "ch3"});
  book[2].data = opf({"ch1.xhtml", "ch2.xhtml", "ch3.XHTML"});
  const std::string zip = buildZip(book);
  // Three rounds: the unlisted document fails, the listed one fails, and nothing fails.
  for (const std::string fails : {"loose", "ch3", ""}) {
    Transforms t = Marking().t;
    std::atomic<int> calls{0};
    t.content = [&, fails](dq::io::Writer& w, dq::io::Reader& r) {
      ++calls;
      std::string s;
      if (dq::Error e = dq::io::readAll(r, s)) return e;
      if (!fails.empty() && s.ends_with(fails)) return dq::Error("bad " + fails);
      // The last three characters are enough to tell the documents apart: "ch3" for the large one,
      // "ml>" from the closing html tag for the small chapters.
      return w.write("C(" + s.substr(s.size() - 3) + ")");
    };
    auto tree = openZip(zip);
    Output o = run(*tree, t, 4);
    if (fails == "ch3") {
      EXPECT_EQ(o.err.message(), "transform \"OEBPS/ch3.XHTML\": bad ch3");
      continue;
    }
    ASSERT_TRUE(o.err.ok()) << fails << ": " << o.err.message();
    // The transform did run on this entry, but its result, or its error in the first round, is
    // dropped and the source content goes out instead.
    EXPECT_EQ(o.content("OEBPS/loose.xhtml"), big + "loose") << fails;
    EXPECT_EQ(storedForm(o.bytes, *o.zip, "OEBPS/loose.xhtml"), storedForm(zip, tree->reader(), "OEBPS/loose.xhtml"));
    EXPECT_EQ(o.content("OEBPS/ch3.XHTML"), "C(ch3)") << fails;
    EXPECT_EQ(o.content("OEBPS/ch1.xhtml"), "C(ml>)") << fails;
    EXPECT_EQ(calls.load(), 4) << fails;  // the loose one, begun early, and the three chapters, once each
  }
  std::vector<Src> broken = book;
  broken.erase(broken.begin() + 1);  // no container
  auto brokenTree = openZip(buildZip(broken));
  Output o = run(*brokenTree, Marking().t, 4);
  // The first 37 characters are exactly this step's wording; what follows names the file that did
  // not open.
  EXPECT_EQ(o.err.message().substr(0, 37), "read source EPUB: parse OCF container");
}

TEST(Convert, CancelledBeforeTheStart) {
  auto tree = openZip(buildZip(minimalBook()));
  dq::Context ctx = dq::Context().withCancel();
  // Cancelled before the conversion is called, so no document may reach a transform.
  ctx.cancel();
  Marking m;
  std::vector<std::int64_t> calls;
  Output o = run(*tree, m.t, 2, ctx.withProgress([&](std::int64_t n, std::int64_t) { calls.push_back(n); }, -1));
  EXPECT_TRUE(o.err.is(dq::canceled())) << o.err.message();
  EXPECT_EQ(o.err.message(), "context canceled");
  EXPECT_EQ(*m.contentCalls, 0);
  EXPECT_FALSE(o.hasCentralDirectory());
  // Only the opening report is made; nothing advances, and no closing call claims completion.
  EXPECT_EQ(calls, std::vector<std::int64_t>{0});

  // The book is still read and marked first: a broken one says so.
  std::vector<Src> broken = minimalBook();
  broken.erase(broken.begin() + 1);
  auto brokenTree = openZip(buildZip(broken));
  o = run(*brokenTree, m.t, 2, ctx);
  EXPECT_EQ(o.err.message().substr(0, 37), "read source EPUB: parse OCF container");
}

TEST(Convert, CancelledMidwayEndsEveryTask) {
  std::vector<Src> book = minimalBook();
  auto tree = openZip(buildZip(book));
  dq::Context ctx = dq::Context().withCancel();
  Transforms t = Marking().t;
  t.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    ctx.cancel();  // the caller gives up while a document is in hand
    // The transform itself succeeds, so the error that comes back can only stem from the
    // cancellation.
    return w.write("x");
  };
  Output o = run(*tree, t, 3, ctx);
  EXPECT_TRUE(o.err.is(dq::canceled())) << o.err.message();
  EXPECT_FALSE(o.hasCentralDirectory());
}

TEST(Convert, ReadsAFolderTree) {
  // By byte order the walk would meet mimetype last, after the capitals of META-INF and OEBPS; it
  // must come out first all the same. Z.css likewise sorts before "a b.css".
  MapTree tree{{"mimetype", "application/epub+zip"},
               {"META-INF/container.xml", kContainer},
               {"OEBPS/content.opf", opf({"ch1.xhtml"})},
               {"OEBPS/ch1.xhtml", "one"},
               {"OEBPS/a b.css", "css"},
               {"OEBPS/Z.css", "css"},
               {"OEBPS/Thumbs.db", "junk"}};
  kepub::FolderSource source(tree);
  Output o = run(source, Marking().t);
  ASSERT_TRUE(o.err.ok()) << o.err.message();
  // The copies in walk order, then the package document, then the others
  // largest first.
  EXPECT_EQ(o.names(), (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/Z.css",
                                                 "OEBPS/a b.css", "OEBPS/content.opf", "OEBPS/ch1.xhtml"}));
  const FileHeader& css = o.header("OEBPS/Z.css");
  EXPECT_EQ(css.Method, dq::zip::Deflate);
  EXPECT_EQ(css.ExternalAttrs, 0u);
  EXPECT_EQ(css.CreatorVersion, 20);
  EXPECT_TRUE(css.HasModified);
  // MapTree gives each file this time in nanoseconds; the header holds it in whole seconds.
  EXPECT_EQ(css.ModifiedUnixSeconds, 1700000000);
  // 2023-11-14 22:13:20 UTC in MS-DOS fields.
  EXPECT_EQ(css.ModifiedDate, (2023 - 1980) << 9 | 11 << 5 | 14);
  // The DOS time counts seconds in steps of two, so 20 seconds are stored as 10.
  EXPECT_EQ(css.ModifiedTime, 22 << 11 | 13 << 5 | 10);
  EXPECT_EQ(o.content("OEBPS/a b.css"), "css");
  EXPECT_EQ(o.content("OEBPS/ch1.xhtml"), "C(one)");

  struct Case {
    const char* name;
    std::function<void(MapTree&)> breakIt;
    std::string want;
  };
  const Case cases[] = {
      {"stat", [](MapTree& t) { t.failStat_.insert("OEBPS/a b.css"); },
       "find files: get info for \"OEBPS/a b.css\": stat OEBPS/a b.css: injected failure"},
      // A folder left out would silently drop its chapters from the book.
      {"read folder", [](MapTree& t) { t.failDir_.insert("OEBPS"); },
       "find files: read folder \"OEBPS\": readdir OEBPS: injected failure"},
      {"read root", [](MapTree& t) { t.failDir_.insert("."); },
       "find files: read folder \".\": readdir .: injected failure"},
      {"open content", [](MapTree& t) { t.failOpen_.insert("OEBPS/ch1.xhtml"); },
       "transform \"OEBPS/ch1.xhtml\": open OEBPS/ch1.xhtml: injected failure"},
      {"open copy", [](MapTree& t) { t.failOpen_.insert("OEBPS/Z.css"); },
       "copy \"OEBPS/Z.css\" to output EPUB: open OEBPS/Z.css: injected failure"},
  };
  for (const Case& c : cases) {
    // Works on a copy, so the failures of one case do not leak into the next.
    MapTree broken = tree;
    c.breakIt(broken);
    kepub::FolderSource brokenSource(broken);
    EXPECT_EQ(run(brokenSource, Marking().t).err.message(), c.want) << c.name;
  }
}

TEST(Convert, ReplacingDeflatedElsewhereWritesTheSameArchive) {
  // Markup, noise and a long run of one letter put compressible and incompressible stretches in
  // one document, so the two ways of compressing have more than one chance to differ.
  const std::string content = std::string(kChapter) + randomBytes(5000, 7) + std::string(20000, 'a');
  FileHeader h;
  h.Name = "OEBPS/ch1.xhtml";
  h.Comment = "c";
  h.setModified(1500000000, 5, -7200);
  h.ExternalAttrs = 0x20;

  dq::io::Buffer a, b;
  {
    dq::zip::Writer w(a);
    dq::io::ViewReader r(content);
    ASSERT_TRUE(kepub::zipReplace(w, h, r).ok());
    ASSERT_TRUE(w.close().ok());
  }
  {
    dq::zip::Writer w(b);
    std::string deflated;
    ASSERT_TRUE(dq::zip::deflateLevel5(content, deflated).ok());
    // The CRC and the size are those of the uncompressed content; the function receives only
    // deflated bytes, so its caller must supply both.
    ASSERT_TRUE(kepub::zipReplaceDeflated(w, h, deflated, dq::zip::crc32(content), content.size()).ok());
    ASSERT_TRUE(w.close().ok());
  }
  // Comparing whole archives covers the headers, the descriptor and the directory as well as the
  // compressed data.
  EXPECT_EQ(a.bytes(), b.bytes());
}

// An output's entries by name, whatever their order.
std::map<std::string, std::string> entriesOf(const Output& o) {
  std::map<std::string, std::string> out;
  for (const std::string& n : o.names()) out[n] = o.content(n);
  return out;
}

TEST(Convert, ConversionsAtOnceShareOnePool) {
  const std::string books[] = {buildZip(minimalBook()), buildZip(bookWithChapters(60))};
  dq::sync::WorkerPool pool(2);
  kepub::Converter conv = kepub::NewConverter();
  conv.pool = &pool;
  auto convert = [&](const std::string& src) {
    // Each conversion gets its own tree and sink; what the threads share is the converter, the
    // pool and the constant source bytes.
    auto tree = openZip(src);
    Output o;
    dq::io::Buffer sink;
    o.err = conv.Convert(dq::Context(), sink, *tree);
    o.bytes = sink.bytes();
    if (!o.err) o.zip = std::move(dq::zip::Reader::open(dq::zip::memorySource(o.bytes))).value();
    return o;
  };
  // Converted one after the other first, as the reference for what the simultaneous runs must
  // produce.
  std::map<std::string, std::string> alone[2];
  for (int b = 0; b < 2; ++b) {
    Output o = convert(books[b]);
    ASSERT_TRUE(o.err.ok()) << o.err.message();
    alone[b] = entriesOf(o);
  }
  Output outs[6];
  std::vector<std::thread> threads;
  // i is captured by value because the loop moves on. Each thread writes its own element of outs,
  // which needs no lock, and the results are read after the joins.
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { outs[i] = convert(books[i % 2]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(outs[i].err.ok()) << outs[i].err.message();
    EXPECT_EQ(entriesOf(outs[i]), alone[i % 2]) << i;
    EXPECT_EQ(outs[i].names().front(), "mimetype");
  }
  // 60 chapters and the 6 entries of the minimal book; no title page is added here.
  EXPECT_EQ(alone[1].size(), 66u);
  EXPECT_LE(pool.threads(), 2);
}

// A conversion that fails, is cancelled or runs out of memory ends alone: the
// one sharing its pool finishes whole, and the pool serves on.
TEST(Convert, OneConversionEndsAloneOnThePoolItShares) {
  const std::string src = buildZip(bookWithChapters(30));
  dq::sync::WorkerPool pool(2);
  // The same pool serves each ending in turn, so a conversion that left it stuck or short of a
  // thread would upset the rounds after it.
  for (const kepub::testing::Ending& c : kepub::testing::endingsAt("OEBPS/ch05.xhtml")) {
    // Made anew in each round, since an ending may cancel it and a cancelled context would spoil
    // the next.
    dq::Context badCtx = dq::Context().withCancel();
    // Both take a while over each chapter, so that they overlap; the bad one
    // ends at its sixth.
    auto chapters = [&](bool bad) {
      Transforms t = Marking().t;
      t.content = [&, bad](dq::io::Writer& w, dq::io::Reader& r) {
        std::string s;
        if (dq::Error e = dq::io::readAll(r, s)) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Only the bad book takes the ending, and only at ch05.xhtml. Both books are built from
        // the same bytes, so the flag is the sole difference.
        return bad && s == "ch05.xhtml" ? c.transform(badCtx) : w.write("C(" + s + ")");
      };
      return t;
    };
    const Transforms good = chapters(false), bad = chapters(true);
    auto goodTree = openZip(src), badTree = openZip(src);
    dq::io::Buffer goodSink, badSink;
    dq::Error goodErr, badErr;
    // goodErr and goodSink belong to this thread until the join and may be read only after it.
    std::thread other([&] {
      goodErr = kepub::convertWith(dq::Context(), goodSink, *goodTree, good, pool, kepub::kDefaultMemoryBudget);
    });
    badErr = kepub::convertWith(badCtx, badSink, *badTree, bad, pool, kepub::kDefaultMemoryBudget);
    other.join();
    EXPECT_EQ(badErr.message(), c.want) << c.name;
    EXPECT_EQ(badSink.bytes().find("PK\x05\x06"), std::string::npos) << c.name;
    ASSERT_TRUE(goodErr.ok()) << c.name << ": " << goodErr.message();
    auto out = dq::zip::Reader::open(dq::zip::memorySource(goodSink.bytes()));
    ASSERT_TRUE(out.ok()) << c.name;
    // 30 chapters and the 6 entries of the minimal book: nothing was lost when the other
    // conversion ended.
    EXPECT_EQ((*out)->entries().size(), 36u) << c.name;
  }
  Output after = run(*openZip(src), Marking().t);
  EXPECT_TRUE(after.err.ok()) << after.err.message();
}

// The pool takes the tasks of the conversions in turn: a small book started
// while a big one is under way waits for two of its tasks (a batch of small
// documents each, here) at most, not for all of them.
TEST(Convert, ASmallBookIsNotHeldUpBehindABigOne) {
  // A single thread, so the small book can get ahead only if the pool alternates between the two
  // conversions.
  dq::sync::WorkerPool pool(1);
  std::atomic<int> bigDone{0};
  Transforms slow = Marking().t;
  slow.content = [&](dq::io::Writer& w, dq::io::Reader&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++bigDone;
    return w.write("x");
  };
  auto bigTree = openZip(buildZip(bookWithChapters(400)));
  dq::Error bigErr;
  std::thread big([&] {
    dq::io::Buffer sink;
    bigErr = kepub::convertWith(dq::Context(), sink, *bigTree, slow, pool, kepub::kDefaultMemoryBudget);
  });
  while (bigDone.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read once the big book is known to be running, so that the difference below covers just the
  // small book's stay.
  const int before = bigDone.load();
  auto smallTree = openZip(buildZip(minimalBook()));
  dq::io::Buffer sink;
  dq::Error smallErr = kepub::convertWith(dq::Context(), sink, *smallTree, Marking().t, pool, kepub::kDefaultMemoryBudget);
  // Taken before the join; afterwards the count would include the rest of the big book.
  const int during = bigDone.load() - before;
  big.join();
  EXPECT_TRUE(smallErr.ok()) << smallErr.message();
  EXPECT_TRUE(bigErr.ok()) << bigErr.message();
  // Two batches, plus 20 documents of slack for what finishes between reading the counter and
  // queueing or returning.
  EXPECT_LT(during, static_cast<int>(2 * kepub::kBatchDocuments) + 20);
}

// Damaged books end in an error or in a readable archive, never in a crash or
// a hang (the sanitizer build watches the memory).
TEST(Convert, SurvivesDamagedArchives) {
  const std::string good = buildZip(minimalBook());
  // A fixed seed makes each run damage the same bytes, so a failure can be reproduced.
  std::mt19937 rng(42);
  int converted = 0, failed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bad = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
    // before its position under each compiler.
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    auto tree = kepub::ZipTree::open(dq::zip::memorySource(bad));
    // An archive that does not even open counts as neither outcome; the conversion was never
    // started.
    if (!tree) continue;
    // The rounds go through 1, 2 and 3 workers in turn.
    Output o = run(**tree, Marking().t, 1 + round % 3);
    if (o.err) {
      ++failed;
      EXPECT_FALSE(o.err.message().empty());
      EXPECT_FALSE(o.hasCentralDirectory()) << o.err.message();
    } else {
      ++converted;
      ASSERT_NE(o.zip, nullptr);
      EXPECT_EQ(o.names().front(), "mimetype");
    }
  }
  // Both outcomes occur, so both paths were exercised.
  EXPECT_GT(converted, 0);
  EXPECT_GT(failed, 0);
}

// The converter's own transforms, whatever stage they are at: the minimal
// book keeps its shape and reads back with other zip tools.
TEST(Convert, MinimalBookWithTheConvertersTransforms) {
  std::vector<Src> book = minimalBook();
  // The later entry goes first, so that erasing it does not shift the other. What remains is
  // mimetype, container, package document and ch1.xhtml, and the manifest is cut down to match.
  book.erase(book.begin() + 5);
  book.erase(book.begin() + 4);
  book[2].data = opf({"ch1.xhtml"});
  auto tree = openZip(buildZip(book));
  dq::io::Buffer sink;
  dq::Error err = kepub::NewConverter().Convert(dq::Context(), sink, *tree);
  ASSERT_TRUE(err.ok()) << err.message();
  auto out = dq::zip::Reader::open(dq::zip::memorySource(sink.bytes()));
  ASSERT_TRUE(out.ok());
  std::vector<std::string> names;
  for (const auto& e : (*out)->entries()) names.push_back(e.header.Name);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "mimetype");
  EXPECT_EQ(names[1], "META-INF/container.xml");
  // A set, because the places of the documents after the two leading entries are not being tested.
  std::set<std::string> rest(names.begin() + 2, names.end());
  EXPECT_TRUE(rest.count("OEBPS/content.opf"));
  EXPECT_TRUE(rest.count("OEBPS/ch1.xhtml"));
  EXPECT_LE(names.size(), 5u);  // at most an added title page

  std::string pathText = (std::filesystem::temp_directory_path() / "dq-convert-XXXXXX").string();
  // mkstemp() overwrites the X's in place, so it needs a writable buffer, and pathText has to live
  // as long as path is used.
  char* path = pathText.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tools read it.
  std::ofstream(path, std::ios::binary) << sink.bytes();
  for (std::string tool : {"python3 -m zipfile -t", "unzip -tqq"}) {
    std::string probe = "command -v " + tool.substr(0, tool.find(' ')) + " >/dev/null 2>&1";
    // A machine without the tool skips that check instead of failing the test.
    if (std::system(probe.c_str()) != 0) continue;
    EXPECT_EQ(std::system((tool + " " + path + " >/dev/null 2>&1").c_str()), 0) << tool;
  }
  std::remove(path);
}

}  // namespace
