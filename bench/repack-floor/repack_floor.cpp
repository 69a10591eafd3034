// The repack floor of an EPUB: the least work any converter that rewrites the
// archive must do. Every markup entry is inflated, its CRC-32 taken and
// deflated again at level 5; every other entry's compressed bytes are copied
// under a fresh local header; a fresh central directory ends the archive. One
// thread, memory to memory: the book is read before the clock starts and the
// archive is written into a buffer kept from run to run.
//
// usage: repack-floor [--runs N] [--out FILE] BOOK.epub
//
// Prints one line of key=value pairs: the best of N timed runs after one
// untimed warm-up, and the sizes the runs saw.
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ZIP numbers are little-endian, so the bytes 34 12 give 0x1234 on any host; the caller must have
// checked that both bytes are there.
std::uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t get32(const unsigned char* p) {
  // The top byte is widened first because a promoted int shifted by 24 could run into the sign
  // bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t time = 0, date = 0;
  std::uint32_t crc = 0;
  std::uint32_t csize = 0, usize = 0;
  std::size_t data = 0;  // offset of the compressed bytes in the book
  bool markup = false;
};

// Only s is folded to lower case, and only in ASCII, so suf must be given in lower case: "A.XHTML"
// ends with ".xhtml".
bool endsWith(std::string_view s, std::string_view suf) {
  if (s.size() < suf.size()) return false;
  for (std::size_t i = 0; i < suf.size(); ++i) {
    char c = s[s.size() - suf.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suf[i]) return false;
  }
  return true;
}

// What a converter rewrites: the content documents and the package document.
bool isMarkup(std::string_view name) {
  return endsWith(name, ".xhtml") || endsWith(name, ".html") || endsWith(name, ".htm") || endsWith(name, ".opf");
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "repack-floor: %s\n", msg.c_str());
  std::exit(1);
}

// The central directory's entries; archives that need ZIP64 are refused.
std::vector<Entry> readEntries(const std::string& book) {
  const auto* b = reinterpret_cast<const unsigned char*>(book.data());
  const std::size_t n = book.size();
  // The end record takes 22 bytes without its comment; for a shorter file n - 22 would wrap round.
  if (n < 22) die("not a zip archive");
  // The record is sought backwards, since an archive comment of up to 65535 bytes may follow it.
  // The search gives up at offset 0, before the unsigned eocd can wrap.
  std::size_t eocd = n - 22;
  for (;; --eocd) {
    if (get32(b + eocd) == 0x06054b50) break;
    if (eocd == 0 || n - eocd > 22 + 65535) die("no end of central directory");
  }
  const std::uint32_t count = get16(b + eocd + 10);
  std::size_t p = get32(b + eocd + 16);
  if (count == 0xFFFF || p == 0xFFFFFFFF) die("ZIP64 archives are not handled");
  std::vector<Entry> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (p + 46 > n || get32(b + p) != 0x02014b50) die("bad central directory");
    Entry e;
    e.method = static_cast<std::uint16_t>(get16(b + p + 10));
    e.time = static_cast<std::uint16_t>(get16(b + p + 12));
    e.date = static_cast<std::uint16_t>(get16(b + p + 14));
    e.crc = get32(b + p + 16);
    e.csize = get32(b + p + 20);
    e.usize = get32(b + p + 24);
    const std::size_t nameLen = get16(b + p + 28), extraLen = get16(b + p + 30), commentLen = get16(b + p + 32);
    const std::size_t local = get32(b + p + 42);
    if (p + 46 + nameLen > n) die("bad central directory");
    e.name.assign(book, p + 46, nameLen);
    if (local + 30 > n || get32(b + local) != 0x04034b50) die("bad local header of " + e.name);
    // The lengths come from the local header, whose extra field may differ from the directory's: a
    // header at 100 with an 8-byte name and 4 extra bytes puts the data at 142.
    e.data = local + 30 + get16(b + local + 26) + get16(b + local + 28);
    // repack reads csize bytes from this offset without checking again.
    if (e.data + e.csize > n) die("entry beyond the archive: " + e.name);
    // Markup held in a method other than deflate is copied like the other entries, as repack
    // inflates only method 8.
    e.markup = e.method == 8 && isMarkup(e.name);
    out.push_back(std::move(e));
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// A byte buffer that keeps its storage across clear(), so a repeated run of the same size needs no
// allocation. n_ counts the bytes written; buf_.size() is only the space at hand.
class Out {
 public:
  void clear() { n_ = 0; }
  // Makes space for len bytes without counting them; the caller writes there and then calls grow.
  // The pointer holds until the buffer is next enlarged.
  unsigned char* room(std::size_t len) {
    // With 100 bytes held, 90 written and 20 wanted, the buffer goes to 200, not 110, which keeps
    // the copying rare.
    if (n_ + len > buf_.size()) buf_.resize(std::max(buf_.size() * 2, n_ + len));
    return buf_.data() + n_;
  }
  void grow(std::size_t len) { n_ += len; }
  void put(const void* p, std::size_t len) {
    std::memcpy(room(len), p, len);
    n_ += len;
  }
  void put16(std::uint32_t v) {
    unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    put(b, 2);
  }
  void put32(std::uint32_t v) {
    // Low half first, so 0x04034b50 is written as 50 4b 03 04.
    put16(v & 0xFFFF);
    put16(v >> 16);
  }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::size_t size() const { return n_; }
  const unsigned char* data() const { return buf_.data(); }

 private:
  std::vector<unsigned char> buf_;
  std::size_t n_ = 0;
};

// markupBytes counts inflated bytes, copiedBytes compressed ones.
struct Totals {
  std::size_t markupBytes = 0, markupEntries = 0, copiedBytes = 0, outBytes = 0;
};

struct Written {
  std::uint32_t crc, csize, usize;
  std::size_t offset;
};

// The fields the local header and the central directory share, from the
// method to the name's length.
void putCommon(Out& out, const Entry& e, const Written& w) {
  out.put16(e.method);
  out.put16(e.time);
  out.put16(e.date);
  out.put32(w.crc);
  out.put32(w.csize);
  out.put32(w.usize);
  out.put16(static_cast<std::uint32_t>(e.name.size()));
}

// Writes each local header with its data, noting in written what was stored and where, then builds
// the central directory from those notes. written and entries run in step, index by index.
Totals repack(const std::string& book, const std::vector<Entry>& entries, libdeflate_decompressor* d,
              libdeflate_compressor* c, std::vector<unsigned char>& scratch, Out& out) {
  Totals t;
  out.clear();
  std::vector<Written> written;
  written.reserve(entries.size());
  for (const Entry& e : entries) {
    // The book's own CRC-32 and sizes go in first; they are right for a copied entry, and a markup
    // entry has its new ones patched in.
    Written w{e.crc, e.csize, e.usize, out.size()};
    out.put32(0x04034b50);
    out.put16(20);
    out.put16(0);
    // Eight header bytes are out, and method, time and date take six more: for a header at 0 the
    // CRC-32 is at 14 and the compressed size at 18.
    const std::size_t sizes = out.size() + 6;  // where the CRC-32 and the sizes go
    putCommon(out, e, w);
    out.put16(0);
    out.put(e.name.data(), e.name.size());
    const char* src = book.data() + e.data;
    if (e.markup) {
      if (scratch.size() < e.usize) scratch.resize(e.usize);
      std::size_t got = 0;
      // Given a place for the length, libdeflate also accepts output shorter than usize, so got
      // has to be compared as well.
      if (libdeflate_deflate_decompress(d, src, e.csize, scratch.data(), e.usize, &got) != LIBDEFLATE_SUCCESS ||
          got != e.usize) {
        die("cannot inflate " + e.name);
      }
      w.crc = libdeflate_crc32(0, scratch.data(), got);
      const std::size_t bound = libdeflate_deflate_compress_bound(c, got);
      // With bound bytes of room the result fits; grow then counts only the n bytes really
      // written.
      std::size_t n = libdeflate_deflate_compress(c, scratch.data(), got, out.room(bound), bound);
      if (n == 0) die("cannot deflate " + e.name);
      out.grow(n);
      w.csize = static_cast<std::uint32_t>(n);
      // The uncompressed size needs no patch, because got was found equal to e.usize.
      out.patch32(sizes, w.crc);
      out.patch32(sizes + 4, w.csize);
      t.markupBytes += got;
      ++t.markupEntries;
    } else {
      out.put(src, e.csize);
      t.copiedBytes += e.csize;
    }
    written.push_back(w);
  }
  const std::size_t cd = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const Written& w = written[i];
    out.put32(0x02014b50);
    out.put16(20);
    out.put16(20);
    out.put16(0);
    putCommon(out, e, w);
    // Lengths of the extra field and the comment, disk number and internal attributes, then the
    // external attributes in 32 bits.
    out.put16(0);
    out.put16(0);
    out.put16(0);
    out.put16(0);
    out.put32(0);
    out.put32(static_cast<std::uint32_t>(w.offset));
    out.put(e.name.data(), e.name.size());
  }
  const std::size_t cdLen = out.size() - cd;
  out.put32(0x06054b50);
  // Two 16-bit disk numbers, written as one zero.
  out.put32(0);
  out.put16(static_cast<std::uint32_t>(entries.size()));
  out.put16(static_cast<std::uint32_t>(entries.size()));
  out.put32(static_cast<std::uint32_t>(cdLen));
  out.put32(static_cast<std::uint32_t>(cd));
  out.put16(0);
  t.outBytes = out.size();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  const char* outPath = nullptr;
  const char* bookPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      // Zero, a negative number or a word becomes one run, so best is set from a real timing.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (!bookPath && a.substr(0, 1) != "-") {
      bookPath = argv[i];
    } else {
      std::fprintf(stderr, "usage: repack-floor [--runs N] [--out FILE] BOOK.epub\n");
      return 2;
    }
  }
  if (!bookPath) {
    std::fprintf(stderr, "usage: repack-floor [--runs N] [--out FILE] BOOK.epub\n");
    return 2;
  }
  std::ifstream in(bookPath, std::ios::binary);
  if (!in) die(std::string("cannot read ") + bookPath);
  const std::string book((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<Entry> entries = readEntries(book);

  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  libdeflate_compressor* c = libdeflate_alloc_compressor(5);
  if (!d || !c) die("cannot allocate libdeflate state");
  std::vector<unsigned char> scratch;
  Out out;
  Totals t = repack(book, entries, d, c, scratch, out);  // the warm-up
  double best = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    t = repack(book, entries, d, c, scratch, out);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r == 0 || s < best) best = s;
  }
  if (outPath) {
    // Writing the file stays outside the timing; out still holds the last run's archive.
    std::ofstream o(outPath, std::ios::binary);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) die(std::string("cannot write ") + outPath);
  }
  std::printf("seconds=%.6f runs=%d entries=%zu markup_entries=%zu markup_bytes=%zu copied_bytes=%zu output_bytes=%zu\n",
              best, runs, entries.size(), t.markupEntries, t.markupBytes, t.copiedBytes, t.outBytes);
  libdeflate_free_compressor(c);
  libdeflate_free_decompressor(d);
  return 0;
}
