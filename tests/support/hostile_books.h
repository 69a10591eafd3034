// Hostile books, built in memory: each a small file made to cost a converter
// unbounded time or memory, to smuggle in damaged data, or to unpack outside
// the book. The tests run each through the converter; bench/hostile measures
// what each costs at full size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"
#include "internal/zip/zip.h"

namespace dqtest {

struct HostileSizes {
  std::uint64_t bomb = 500ull << 20;        // a content document, deflated
  std::uint64_t copiedBomb = 500ull << 20;  // an entry copied unchanged, deflated
  std::uint64_t textNode = 300ull << 20;    // one text node of a content document
  std::uint64_t largeText = 30ull << 20;    // a text node that stays under the document limit
  int entries = 100000;
  int depth = 32000;  // folders in one name
  int nesting = 1000000;
  int chapters = 40;                       // content documents of markup
  std::uint64_t chapterSize = 4ull << 20;  // each
};

struct HostileBook {
  std::string name;  // a file name ending in ".epub"
  std::string bytes;
  // The conversion ends in a readable book when empty, else in an error
  // whose message holds this.
  std::string error;
};

namespace hostile {

// Content already deflated, with the CRC-32 and size it claims.
struct Deflated {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// `bytes` repeated `times` times.
struct Run {
  std::string bytes;
  std::uint64_t times = 1;
};

// Deflates each run's bytes once and repeats the compressed form: a full
// flush ends every piece on a byte boundary with nothing referring back, so
// pieces chain, and gigabytes cost the time of a few megabytes.
inline Deflated deflateRuns(const std::vector<Run>& runs) {
  Deflated out;
  for (const Run& r : runs) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string piece(deflateBound(&z, r.bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.bytes.data()));
    z.avail_in = static_cast<uInt>(r.bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    const int rc = deflate(&z, Z_FULL_FLUSH);
    piece.resize(piece.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate");
    for (std::uint64_t i = 0; i < r.times; ++i) {
      out.data += piece;
      out.crc = dq::zip::crc32(r.bytes, out.crc);
    }
    out.size += r.bytes.size() * r.times;
  }
  out.data += std::string("\x03\x00", 2);  // a last, empty block
  return out;
}

struct Entry {
  Entry(std::string n, std::string d, std::optional<Deflated> z = std::nullopt, bool raw = false)
      : name(std::move(n)), data(std::move(d)), deflated(std::move(z)), nonUTF8(raw) {}
  std::string name;
  std::string data;                  // deflated by the writer (stored for "mimetype")
  std::optional<Deflated> deflated;  // or this, taken as it is
  bool nonUTF8 = false;
};

inline std::string zipOf(const std::vector<Entry>& entries) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const Entry& e : entries) {
    dq::zip::FileHeader h;
    h.Name = e.name;
    h.NonUTF8 = e.nonUTF8;
    h.Method = e.name == "mimetype" ? dq::zip::Store : dq::zip::Deflate;
    if (e.deflated) {
      h.CRC32 = e.deflated->crc;
      h.UncompressedSize64 = e.deflated->size;
      if (w.createCompressed(h, e.deflated->data)) throw std::runtime_error("zip entry " + e.name);
      continue;
    }
    auto ew = w.create(h);
    if (!ew || (*ew)->write(e.data)) throw std::runtime_error("zip entry " + e.name);
  }
  if (w.close()) throw std::runtime_error("zip close");
  return out.bytes();
}

inline std::string container(const std::string& doctype = "", const std::string& extra = "") {
  return R"(<?xml version="1.0"?>)" + doctype +
         R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>)"
         R"(<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
         "</rootfiles>" +
         extra + "</container>";
}

// A package document listing `docs` (paths under OEBPS/) as content documents.
inline std::string package(const std::vector<std::string>& docs, const std::string& doctype = "",
                           const std::string& title = "T") {
  std::string s = R"(<?xml version="1.0" encoding="utf-8"?>)" + doctype +
                  R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
                  R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">x</dc:identifier>)"
                  "<dc:title>" +
                  title + "</dc:title></metadata><manifest>";
  std::string spine;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string id = "d" + std::to_string(i);
    s += "<item id=\"" + id + "\" href=\"" + docs[i] + "\" media-type=\"application/xhtml+xml\"/>";
    spine += "<itemref idref=\"" + id + "\"/>";
  }
  return s + "</manifest><spine>" + spine + "</spine></package>";
}

inline const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>One"
    "</title></head><body>";
inline const std::string kTail = "</body></html>";
inline const std::string kChapter = kHead + "<p>It was a dark night. The end.</p>" + kTail;

// mimetype, container, a package listing ch1.xhtml and `docs`, the chapter,
// then `extra`.
inline std::vector<Entry> book(std::vector<Entry> extra = {}, const std::vector<std::string>& docs = {}) {
  std::vector<std::string> all{"ch1.xhtml"};
  all.insert(all.end(), docs.begin(), docs.end());
  std::vector<Entry> es{{"mimetype", "application/epub+zip"},
                        {"META-INF/container.xml", container()},
                        {"OEBPS/content.opf", package(all)},
                        {"OEBPS/ch1.xhtml", kChapter}};
  for (Entry& e : extra) es.push_back(std::move(e));
  return es;
}

// A copy of the archive whose directory lists entry `name` twice, the second
// time as `alias` (of the same length): two entries over one stretch of data.
inline std::string withOverlap(std::string zip, const std::string& name, const std::string& alias) {
  auto rd = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(zip[at + i])) << (8 * i);
    return v;
  };
  auto wr = [&](std::size_t at, int n, std::uint64_t v) {
    for (int i = 0; i < n; ++i) zip[at + i] = static_cast<char>(v >> (8 * i));
  };
  const std::size_t end = zip.size() - 22;  // the writer leaves no comment
  const std::size_t cdOffset = rd(end + 16, 4), cdSize = rd(end + 12, 4);
  std::size_t at = cdOffset;
  std::string record;
  while (at < cdOffset + cdSize) {
    const std::size_t len = 46 + rd(at + 28, 2) + rd(at + 30, 2) + rd(at + 32, 2);
    if (zip.compare(at + 46, rd(at + 28, 2), name) == 0) record = zip.substr(at, len);
    at += len;
  }
  if (record.empty() || alias.size() != name.size()) throw std::runtime_error("no entry " + name);
  record.replace(46, alias.size(), alias);
  zip.insert(cdOffset + cdSize, record);
  const std::size_t e = zip.size() - 22;
  wr(e + 8, 2, rd(e + 8, 2) + 1);
  wr(e + 10, 2, rd(e + 10, 2) + 1);
  wr(e + 12, 4, cdSize + record.size());
  return zip;
}

inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

inline std::string overLimit(const std::string& name, std::uint64_t size) {
  return "zip: entry " + dq::quote(name) + ": " + std::to_string(size) + " bytes is over the limit of " +
         std::to_string(32ull << 20);
}

}  // namespace hostile

inline std::vector<HostileBook> hostileBooks(const HostileSizes& s = {}) {
  using namespace hostile;
  std::vector<HostileBook> out;
  auto add = [&](std::string name, std::string bytes, std::string error = "") {
    out.push_back({std::move(name) + ".epub", std::move(bytes), std::move(error)});
  };
  const std::string spaces(1 << 20, ' ');

  // Deflate bombs: a document refused by its declared size before it is
  // inflated; an entry copied unchanged and checked in a small window.
  const Deflated bomb = deflateRuns({{kHead + "<p>"}, {spaces, s.bomb >> 20}, {"</p>" + kTail}});
  add("bomb-document", zipOf(book({{"OEBPS/bomb.xhtml", "", bomb}}, {"bomb.xhtml"})),
      overLimit("OEBPS/bomb.xhtml", bomb.size));
  add("bomb-copied", zipOf(book({{"OEBPS/fonts/bomb.otf", "", deflateRuns({{spaces, s.copiedBomb >> 20}})}})));

  // Declared sizes that lie: inflating stops where the entry said it ends.
  Deflated lie = deflateRuns({{kHead}, {spaces, 100}, {kTail}});
  lie.size = 1000;
  add("lie-document", zipOf(book({{"OEBPS/lie.xhtml", "", lie}}, {"lie.xhtml"})),
      "zip: entry \"OEBPS/lie.xhtml\": inflates past the 1000 bytes it declares");
  add("lie-copied", zipOf(book({{"OEBPS/fonts/lie.otf", "", lie}})),
      "zip: entry \"OEBPS/fonts/lie.otf\": inflates past the 1000 bytes it declares");

  add("overlapping-entries",
      withOverlap(zipOf(book({}, {"ch2.xhtml"})), "OEBPS/ch1.xhtml", "OEBPS/ch2.xhtml"), "zip: not a valid zip file");

  std::vector<Entry> many;
  for (int i = 0; i < s.entries; ++i) many.push_back({"OEBPS/f/" + std::to_string(i), "x"});
  add("many-entries", zipOf(book(std::move(many))));

  std::vector<Entry> deep;
  for (const char* root : {"a/", "b/", "c/", "d/"}) {
    std::string name;
    for (int i = 0; i < s.depth; ++i) name += root;
    deep.push_back({name + "x.txt", "deep"});
  }
  add("nested-folders", zipOf(book(std::move(deep))));

  // A file name, an entry name, and why it is refused.
  const std::tuple<const char*, std::string, const char*> unsafe[] = {
      {"dotdot", "../../x", "\"..\" in name"},
      {"absolute", "/x", "absolute name"},
      {"backslash", "..\\..\\x", "backslash in name"},
      {"inner-dotdot", "OEBPS/../../x", "\"..\" in name"},
      {"nul", std::string("OEBPS/x\0.txt", 12), "NUL in name"},
      {"not-utf8", "OEBPS/caf\xe9.txt", "name is not UTF-8"},
  };
  for (const auto& [what, name, why] : unsafe) {
    add(std::string("name-") + what, zipOf(book({{name, "x", std::nullopt, !dq::utf8::valid(name)}})),
        "zip: entry " + dq::quote(name) + ": " + why);
  }
  add("name-duplicate", zipOf(book({{"OEBPS/ch1.xhtml", kChapter}})),
      "zip: entry \"OEBPS/ch1.xhtml\": name given twice");

  // Entities: a billion laughs, and a file of this machine by reference.
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  const std::string external = "<!DOCTYPE x [<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>";
  const std::string refused = "entity declarations are not allowed";
  auto withFile = [](std::vector<Entry> es, const std::string& name, std::string data) {
    for (Entry& e : es) {
      if (e.name == name) e.data = std::move(data);
    }
    return es;
  };
  add("entities-container-bomb",
      zipOf(withFile(book(), "META-INF/container.xml", container(laughs, "<x>&lol9;</x>"))), refused);
  add("entities-container-external",
      zipOf(withFile(book(), "META-INF/container.xml", container(external, "<x>&ext;</x>"))), refused);
  add("entities-package-bomb",
      zipOf(withFile(book(), "OEBPS/content.opf", package({"ch1.xhtml"}, laughs, "&lol9;"))), refused);
  add("entities-package-external",
      zipOf(withFile(book(), "OEBPS/content.opf", package({"ch1.xhtml"}, external, "&ext;"))), refused);

  add("nested-elements",
      zipOf(book({{"OEBPS/deep.xhtml", "",
                   deflateRuns({{kHead}, {repeat("<div>", 1000), std::uint64_t(s.nesting / 1000)}, {"x"},
                                {repeat("</div>", 1000), std::uint64_t(s.nesting / 1000)}, {kTail}})}},
                 {"deep.xhtml"})));

  const Deflated text = deflateRuns({{kHead + "<p>"}, {std::string(1 << 20, 'a'), s.textNode >> 20}, {"</p>" + kTail}});
  add("text-node", zipOf(book({{"OEBPS/text.xhtml", "", text}}, {"text.xhtml"})), overLimit("OEBPS/text.xhtml", text.size));
  std::string words;
  while (words.size() < (1 << 20)) words += "All work and no play makes Jack a dull boy. ";
  words.resize(1 << 20);
  add("text-node-large",
      zipOf(book({{"OEBPS/large.xhtml", "", deflateRuns({{kHead + "<p>"}, {words, s.largeText >> 20}, {"</p>" + kTail}})}},
                 {"large.xhtml"})));

  // Many large chapters of short elements, whose trees cost many times their
  // text: the conversion's budget keeps a few in hand, not one per thread.
  const std::string para = "<p>All work and no play makes <em>Jack</em> a dull boy, said <a href=\"#x\">he</a>.</p>\n";
  std::string paras;
  while (paras.size() + para.size() <= (64 << 10)) paras += para;
  const Deflated chapter = deflateRuns({{kHead}, {paras, s.chapterSize / paras.size()}, {kTail}});
  std::vector<Entry> chapters;
  std::vector<std::string> chapterNames;
  for (int i = 0; i < s.chapters; ++i) {
    chapterNames.push_back("chapter" + std::to_string(i) + ".xhtml");
    chapters.push_back({"OEBPS/" + chapterNames.back(), "", chapter});
  }
  add("many-large-chapters", zipOf(book(std::move(chapters), chapterNames)));

  // Damaged data: a block of the reserved type where the deflate data starts.
  Deflated corrupt = deflateRuns({{kChapter}});
  corrupt.data[0] = '\x07';
  add("corrupt-document", zipOf(book({{"OEBPS/bad.xhtml", "", corrupt}}, {"bad.xhtml"})),
      "zip: entry \"OEBPS/bad.xhtml\": corrupt deflate data");
  add("corrupt-copied", zipOf(book({{"OEBPS/images/bad.png", "", corrupt}})),
      "copy \"OEBPS/images/bad.png\" to output EPUB: zip: entry \"OEBPS/images/bad.png\": corrupt deflate data");
  Deflated wrongCRC = deflateRuns({{kChapter}});
  wrongCRC.crc ^= 1;
  add("crc-copied", zipOf(book({{"OEBPS/images/crc.png", "", wrongCRC}})),
      "copy \"OEBPS/images/crc.png\" to output EPUB: zip: checksum error");

  const std::string good = zipOf(book());
  add("truncated", good.substr(0, good.size() / 2), "zip: not a valid zip file");
  add("not-a-zip", "this is plain text, not a book", "zip: not a valid zip file");
  return out;
}

}  // namespace dqtest
