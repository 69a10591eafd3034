// Converts arbitrary bytes as an EPUB archive, the last byte choosing the
// converter's options and the worker count: one, so the output order is
// fixed, or three with bit 6, to shake the hand-overs. With bit 5 the bytes
// are instead a list of entries, "NAME\nDATA" records split by 0x1E, that our
// writer archives first: mutations of an archive mostly break its CRCs, and
// this way the documents' own content gets fuzzed too.
//
// A failure must be an error with a message. A success must read back with
// our zip reader: a stored "mimetype" first, then every entry marked for
// copying in source order with its header and stored bytes unchanged, then
// the transformed documents (in source order with one worker) with an added
// title page before the package document, each of them deflated with a CRC-32
// that matches, and a rewritten package document that still reads as one.
// The book's tree must show every entry that has a name.
//
// Run with UBSAN_OPTIONS=halt_on_error=1: this build only reports undefined
// behaviour and would go on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/zip/format.h"
#include "internal/zip/zip.h"
#include "kepub/convert/epub.h"
#include "kepub/convert/pipeline.h"
#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"

namespace {

// Names the entry the broken invariant concerns, when there is one.
void check(bool ok, const char* what, std::string_view entry = {}) {
  if (ok) return;
  std::fprintf(stderr, "convert fuzz: %s%s%.*s\n", what, entry.empty() ? "" : ": ", static_cast<int>(entry.size()),
               entry.data());
  std::abort();
}

// The whole of what a reader gives, or nothing when opening or reading fails.
std::optional<std::string> drain(dq::Result<std::unique_ptr<dq::io::Reader>> r) {
  std::string out;
  if (!r || dq::io::readAll(*r.value(), out)) return std::nullopt;
  return out;
}

kepub::Converter converterFor(std::uint8_t flags) {
  std::vector<kepub::ConverterOption> opts;
  if (flags & 1) opts.push_back([](kepub::Converter& c) { c.smartPunctuation = true; });
  if (flags & 2) {
    opts.push_back([](kepub::Converter& c) {
      c.extraCSS = {"p { text-indent: 0 }", "@import \"x.css\";"};
      c.extraCSSClass = {"fuzz-a", "fuzz-b"};
    });
  }
  if (flags & 4) opts.push_back([](kepub::Converter& c) { c.dummyTitlepageForce = true; });
  if (flags & 8) opts.push_back([](kepub::Converter& c) { c.dummyTitlepageForceValue = true; });
  if (flags & 16) {
    opts.push_back([](kepub::Converter& c) {
      c.find = {"the", "<p>", "\xE2\x80\x9C"};
      c.replace = {"THE", "<p class=\"x\">", "\""};
    });
  }
  return kepub::NewConverterWithOptions(opts);
}

// ZIP64 blocks are the writer's own to add for the sizes it writes, so they
// are left out of the comparison of extra fields.
// A size that fills 32 bits needs a ZIP64 block, and with it version 4.5 to
// extract. `a` is the copy, `b` its source.
bool sameHeader(const dq::zip::FileHeader& a, const dq::zip::FileHeader& b) {
  const bool zip64 = b.CompressedSize64 >= 0xFFFFFFFFu || b.UncompressedSize64 >= 0xFFFFFFFFu;
  const std::uint16_t reader = zip64 ? std::max<std::uint16_t>(b.ReaderVersion, 45) : b.ReaderVersion;
  return a.Name == b.Name && a.Comment == b.Comment && a.CreatorVersion == b.CreatorVersion &&
         a.ReaderVersion == reader && a.Flags == b.Flags && a.Method == b.Method &&
         a.ModifiedTime == b.ModifiedTime && a.ModifiedDate == b.ModifiedDate && a.CRC32 == b.CRC32 &&
         a.CompressedSize64 == b.CompressedSize64 && a.UncompressedSize64 == b.UncompressedSize64 &&
         dq::zip::detail::stripZip64(a.Extra) == dq::zip::detail::stripZip64(b.Extra) &&
         a.ExternalAttrs == b.ExternalAttrs;
}

// NAME\nDATA records split by 0x1E. Marks before a name: "!" stores the
// entry, "~" gives it a comment, "^" makes it a Unix file, "%" sets the
// MS-DOS folder bit and "@" a precise time.
std::string archiveOf(std::string_view list) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  while (!list.empty()) {
    std::size_t end = list.find('\x1e');
    std::string_view rec = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    std::size_t nl = rec.find('\n');
    dq::zip::FileHeader h;
    h.Name = std::string(rec.substr(0, nl));
    h.Method = dq::zip::Deflate;
    // Leading marks set what else the header holds.
    std::size_t marks = 0;
    for (; marks < h.Name.size(); ++marks) {
      const char c = h.Name[marks];
      if (c == '!') {
        h.Method = dq::zip::Store;
      } else if (c == '~') {
        h.Comment = "c\xC3\xA9";
      } else if (c == '^') {
        h.CreatorVersion = 3 << 8;  // Unix, mode 0644
        h.ExternalAttrs = 0x81A40000;
      } else if (c == '%') {
        h.ExternalAttrs |= 0x10;  // the MS-DOS folder bit
      } else if (c == '@') {
        h.setModified(1700000000, 5, 3600);
      } else {
        break;
      }
    }
    h.Name.erase(0, marks);
    auto e = w.create(h);
    if (!e) continue;
    if (nl != std::string_view::npos) (void)(*e)->write(rec.substr(nl + 1));
  }
  check(w.close().ok(), "the entry list does not archive");
  return std::move(out.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[size - 1];
  std::string bytes(reinterpret_cast<const char*>(data), size - 1);
  if (flags & 32) bytes = archiveOf(bytes);

  // Set CONVERT_FUZZ_VERBOSE to see why an input failed while triaging.
  static const bool verbose = std::getenv("CONVERT_FUZZ_VERBOSE") != nullptr;
  auto opened = kepub::ZipTree::open(dq::zip::memorySource(std::move(bytes)));
  if (verbose && !opened) std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
  if (!opened) {
    check(!opened.error().message().empty(), "an open error without text");
    return 0;
  }
  kepub::ZipTree& tree = *opened.value();
  // The converter finds the book's files through the tree, which must show
  // every entry that has a name under that name.
  for (const auto& e : tree.reader().entries()) {
    const std::string name = dq::zip::validName(e.header.Name);
    if (!name.empty()) check(tree.stat(name).ok(), "the tree does not show an entry", name);
  }
  const kepub::Converter conv = converterFor(flags);

  dq::io::Buffer sink;
  static dq::sync::WorkerPool one(1), three(3);
  const int workers = flags & 64 ? 3 : 1;
  dq::Error err = kepub::convertWith(dq::Context(), sink, tree, kepub::transformsOf(conv), workers > 1 ? three : one,
                                     kepub::kDefaultMemoryBudget);
  if (verbose) std::fprintf(stderr, "convert: %s\n", err ? err.message().c_str() : "ok");
  if (err) {
    check(!err.message().empty(), "a conversion error without text");
    return 0;
  }

  // What the conversion was to do with each entry; it succeeded, so the
  // package and its manifest read.
  const dq::zip::Reader& src = tree.reader();
  std::vector<dq::zip::FileHeader> entries;
  for (const auto& e : src.entries()) entries.push_back(e.header);
  auto pkg = kepub::epubPackage(tree);
  check(pkg.ok(), "the package path no longer reads");
  auto contents = kepub::epubContentDocuments(tree, *pkg);
  check(contents.ok(), "the manifest no longer reads");
  const std::vector<kepub::FileAction> actions = kepub::markEntries(entries, *pkg, *contents);

  auto again = dq::zip::Reader::open(dq::zip::memorySource(sink.bytes()));
  check(again.ok(), "the output does not open");
  const dq::zip::Reader& out = *again.value();
  const auto& got = out.entries();

  check(!got.empty() && got[0].header.Name == "mimetype", "mimetype is not first");
  check(got[0].header.Method == dq::zip::Store, "mimetype is not stored");
  check(drain(out.open(0)) == "application/epub+zip", "mimetype content");

  std::size_t k = 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (actions[i] != kepub::FileActionCopy) continue;
    const std::string& name = entries[i].Name;
    check(k < got.size(), "a copied entry is missing", name);
    check(sameHeader(got[k].header, entries[i]), "a copied entry's header changed", name);
    std::optional<std::string> want = drain(src.openRaw(i));
    check(want.has_value(), "a copied entry's source cannot be read raw", name);
    check(drain(out.openRaw(k)) == want, "a copied entry's stored bytes changed", name);
    ++k;
  }

  // The transformed entries, matched by name; with one worker the package
  // document comes first, then the others largest first (by declared size,
  // ties in source order), with more in any order, and a title page before
  // the package document either way.
  std::vector<std::size_t> pending;
  bool hasPackage = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (actions[i] == kepub::FileActionContent || actions[i] == kepub::FileActionOPF) pending.push_back(i);
    hasPackage = hasPackage || actions[i] == kepub::FileActionOPF;
  }
  std::stable_sort(pending.begin(), pending.end(), [&](std::size_t a, std::size_t b) {
    const bool pa = actions[a] == kepub::FileActionOPF, pb = actions[b] == kepub::FileActionOPF;
    if (pa != pb) return pa;
    return entries[a].UncompressedSize64 > entries[b].UncompressedSize64;
  });
  std::vector<bool> done(pending.size());
  std::size_t matched = 0;
  bool titlePage = false, packageSeen = false;
  for (; k < got.size(); ++k) {
    const dq::zip::FileHeader& h = got[k].header;
    std::size_t j = 0;
    while (j < pending.size() && (done[j] || entries[pending[j]].Name != h.Name)) ++j;
    if (j == pending.size()) {
      check(hasPackage && !packageSeen && !titlePage, "an entry that is no transformed one", h.Name);
      titlePage = true;
      check(h.ExternalAttrs == 0x81B60000 && h.Method == dq::zip::Deflate, "the title page's header", h.Name);
      check(drain(out.open(k)).has_value(), "the title page does not read back", h.Name);
      continue;
    }
    const dq::zip::FileHeader& src = entries[pending[j]];
    check(workers > 1 || j == matched, "transformed entries out of order", h.Name);
    done[j] = true;
    ++matched;
    packageSeen = packageSeen || actions[pending[j]] == kepub::FileActionOPF;
    check(h.Method == dq::zip::Deflate && h.Comment == src.Comment && h.ExternalAttrs == src.ExternalAttrs,
          "a transformed entry's header", h.Name);
    // The reader checks the CRC-32 and the size against the bytes.
    check(drain(out.open(k)).has_value(), "a transformed entry does not read back", h.Name);
  }
  check(matched == pending.size(), "a transformed entry is missing");
  // A rewritten package document must read again as one: the KEPUB is a
  // book for other readers too, and this is the least they ask of it.
  // Only when one entry goes by the package's name: of several, the output
  // need not keep the one found last in its place (with more workers the
  // transformed ones come in any order).
  std::int64_t opf = -1;
  std::size_t sameName = 0;
  const std::string pkgName = dq::zip::validName(*pkg);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (dq::zip::validName(entries[i].Name) != pkgName) continue;
    ++sameName;
    if (entries[i].Name == *pkg) opf = static_cast<std::int64_t>(i);
  }
  if (sameName == 1 && opf >= 0 && actions[static_cast<std::size_t>(opf)] == kepub::FileActionOPF) {
    auto book = kepub::ZipTree::open(dq::zip::memorySource(sink.bytes()));
    check(book.ok(), "the output does not open as a book");
    auto docs = kepub::epubContentDocuments(**book, *pkg);
    if (verbose && !docs) std::fprintf(stderr, "package: %s\n", docs.error().message().c_str());
    check(docs.ok(), "the rewritten package document does not read", *pkg);
  }
  if (verbose) std::fprintf(stderr, "checked %zu entries%s\n", got.size(), titlePage ? ", a title page added" : "");
  return 0;
}
