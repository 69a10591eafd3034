#include "markup/atom.h"

#include <cstring>

#include "markup/atom_table.h"

namespace markup {

using namespace atomtable;

Atom lookupAtom(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen) return 0;
  std::uint64_t h = hash(name.data(), name.size());
  std::uint32_t d = kDisplacements[(h >> 32) & (kBucketCount - 1)];
  Atom a = kSlots[slot(h, d)];
  const NameRef& r = kNameRefs[a];  // kNameRefs[0] has length 0, never equal
  if (r.Len != name.size() || std::memcmp(kNames + r.Offset, name.data(), name.size()) != 0) return 0;
  return a;
}

std::string_view atomName(Atom a) {
  if (a == 0 || a > kAtomCount) return {};
  const NameRef& r = kNameRefs[a];
  return {kNames + r.Offset, r.Len};
}

}  // namespace markup
