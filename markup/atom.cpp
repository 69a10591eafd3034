#include "markup/atom.h"


#include "markup/atom_table.h"

namespace markup {

using namespace atomtable;

namespace {

// a[0, n) == b[0, n), a chunk at a time; names are short.
bool sameName(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = n - i < 8 ? n - i : 8;
    if (chunk(a + i, m) != chunk(b + i, m)) return false;
  }
  return true;
}

Atom atomAt(std::uint64_t h) {
  std::uint32_t d = kDisplacements[(h >> 32) & (kBucketCount - 1)];
  return kSlots[slot(h, d)];
}

}  // namespace

Atom lookupAtom(std::string_view name) {
  const std::size_t n = name.size();
  if (n - 1 >= kMaxNameLen) return 0;  // empty, or too long
  if (n <= 8) {
    // Nearly every tag and attribute name: one chunk, read once, serves for
    // the hash and the comparison; this is hash() unrolled for it.
    const std::uint64_t w = chunk(name.data(), n);
    std::uint64_t h = (n * 0x9E3779B97F4A7C15ull ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    h ^= h >> 32;
    Atom a = atomAt(h);
    const NameRef& r = kNameRefs[a];  // kNameRefs[0] has length 0, never equal
    return r.Len == n && chunk(kNames + r.Offset, n) == w ? a : 0;
  }
  Atom a = atomAt(hash(name.data(), n));
  const NameRef& r = kNameRefs[a];
  if (r.Len != n || !sameName(kNames + r.Offset, name.data(), n)) return 0;
  return a;
}

std::string_view atomName(Atom a) {
  if (a == 0 || a > kAtomCount) return {};
  const NameRef& r = kNameRefs[a];
  return {kNames + r.Offset, r.Len};
}

}  // namespace markup
