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

}  // namespace

Atom lookupAtom(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen) return 0;
  std::uint64_t h = hash(name.data(), name.size());
  std::uint32_t d = kDisplacements[(h >> 32) & (kBucketCount - 1)];
  Atom a = kSlots[slot(h, d)];
  const NameRef& r = kNameRefs[a];  // kNameRefs[0] has length 0, never equal
  if (r.Len != name.size() || !sameName(kNames + r.Offset, name.data(), name.size())) return 0;
  return a;
}

std::string_view atomName(Atom a) {
  if (a == 0 || a > kAtomCount) return {};
  const NameRef& r = kNameRefs[a];
  return {kNames + r.Offset, r.Len};
}

}  // namespace markup
