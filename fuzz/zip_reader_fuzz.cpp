// Opens arbitrary bytes as a zip archive and reads every entry, whole and
// raw. Whatever opens must also copy: the raw copies of its entries that pass
// the copy's check (every entry that reads whole among them) make an archive
// that opens again with the same names and stored bytes. Opened strictly,
// every name finds its own entry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/zip/zip.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip fuzz: %s\n", what);
    std::abort();
  }
}

bool readAllOf(dq::Result<std::unique_ptr<dq::io::Reader>> r, std::string& out) {
  if (!r) return false;
  return dq::io::readAll(*r.value(), out).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto strict = dq::zip::Reader::open(dq::zip::memorySource(bytes), dq::zip::ReadOptions{.strictNames = true});
  if (strict) {
    const dq::zip::Reader& z = *strict.value();
    for (std::size_t i = 0; i < z.entries().size(); ++i) {
      const std::string name = dq::zip::validName(z.entries()[i].header.Name);
      if (!name.empty()) check(z.lookup(name) == static_cast<std::int64_t>(i), "a strict name finds another entry");
    }
  }
  auto opened = dq::zip::Reader::open(dq::zip::memorySource(bytes));
  if (!opened) {
    check(!opened.error().message().empty(), "an error without text");
    return 0;
  }
  const dq::zip::Reader& z = *opened.value();

  dq::io::Buffer sink;
  dq::zip::Writer w(sink);
  std::vector<std::size_t> copied;
  std::vector<std::string> raws;
  for (std::size_t i = 0; i < z.entries().size(); ++i) {
    const dq::zip::FileHeader& h = z.entries()[i].header;
    std::string whole;
    const bool readable = readAllOf(z.open(i), whole);
    if (readable) check(whole.size() == h.UncompressedSize64, "content length differs from header");
    std::string raw;
    if (!readAllOf(z.openRaw(i), raw)) continue;
    check(raw.size() == h.CompressedSize64, "raw length differs from header");
    if (z.lookup(dq::zip::validName(h.Name)) < 0) check(dq::zip::validName(h.Name).empty(), "lookup lost a name");
    // A failed check leaves its archive unfinished, so each copy is tried
    // on its own first.
    dq::io::Buffer trial;
    dq::zip::Writer t(trial);
    const bool passes = t.copy(z, i).ok();
    check(passes || !readable, "an entry that reads whole fails the copy's check");
    if (passes) {
      check(w.copy(z, i).ok(), "a copy that passed once fails");
      copied.push_back(i);
      raws.push_back(std::move(raw));
    }
  }
  check(w.close().ok(), "closing the copy failed");

  auto again = dq::zip::Reader::open(dq::zip::memorySource(sink.bytes()));
  check(again.ok(), "the copy does not open");
  const dq::zip::Reader& c = *again.value();
  check(c.entries().size() == copied.size(), "the copy has another entry count");
  for (std::size_t k = 0; k < copied.size(); ++k) {
    check(c.entries()[k].header.Name == z.entries()[copied[k]].header.Name, "the copy renamed an entry");
    std::string raw;
    check(readAllOf(c.openRaw(k), raw), "the copy's entry cannot be read raw");
    check(raw == raws[k], "the copy's stored bytes differ");
  }
  return 0;
}
