/*
 * Keeps formatting elements and markers in a vector, with a hash stored beside each element.
 * Insert and erase make every change of length and keep the optional count per hash in step, which
 * lets push skip its backward walk in long lists. The hash only narrows that search; sameElement
 * decides.
 */
#include "markup/active_formatting.h"

#include "markup/tree_builder_util.h"

namespace markup {

namespace {

std::uint64_t hashBytes(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// Whether every attribute of a is also on b.
bool attrsWithin(const Node* a, const Node* b) {
  for (const Attribute& x : a->Attr) {
    bool found = false;
    for (const Attribute& y : b->Attr) {
      if (x.Key == y.Key && x.Namespace == y.Namespace && x.Val == y.Val) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// Equal for the Noah's Ark clause: same name, namespace and attributes. Both
// directions are checked, as duplicate attributes are kept.
bool sameElement(const Node* a, const Node* b) {
  if (a->DataAtom != b->DataAtom || a->Data != b->Data || a->Namespace != b->Namespace) return false;
  // One direction is not enough: attributes [x, x] all lie within [x, y] at equal size, and only
  // the reverse check fails, on y.
  return a->Attr.size() == b->Attr.size() && attrsWithin(a, b) && attrsWithin(b, a);
}

}  // namespace

// A hash of what sameElement compares; attributes combine by addition, as
// their order does not matter.
std::uint64_t detail::formattingSignature(const Node* n) {
  std::uint64_t h = hashBytes(hashBytes(0xCBF29CE484222325ull, n->Data), n->Namespace);
  for (const Attribute& a : n->Attr) {
    // The strings run together without a separator, so key ab with value c hashes like key a with
    // value bc. Such a clash costs push a walk, not a wrong match.
    std::uint64_t x = hashBytes(hashBytes(hashBytes(0x84222325CBF29CE4ull, a.Namespace), a.Key), a.Val);
    h += x * 0x9E3779B97F4A7C15ull;
  }
  return h;
}

ActiveFormattingElements::ActiveFormattingElements() { entries_.reserve(16); }

void ActiveFormattingElements::insert(std::size_t i, Node* e, std::uint64_t sig) {
  entries_.insert(entries_.begin() + static_cast<long>(i), Entry{e, sig});
  if (counted_) {
    if (e) ++sigCount_[sig];
  } else if (entries_.size() >= kCountFrom) {
    // The new entry is already in the list, so this first count, made at 32 entries, includes it;
    // markers are left out.
    for (const Entry& x : entries_) {
      if (x.node) ++sigCount_[x.sig];
    }
    counted_ = true;
  }
}

void ActiveFormattingElements::erase(std::size_t i) {
  if (counted_ && entries_[i].node) {
    auto it = sigCount_.find(entries_[i].sig);
    if (--it->second == 0) sigCount_.erase(it);
  }
  entries_.erase(entries_.begin() + static_cast<long>(i));
  // With kCountFrom at 32, the map survives at 16 entries and goes at 15.
  if (counted_ && entries_.size() < kCountFrom / 2) {
    sigCount_.clear();
    counted_ = false;
  }
}

void ActiveFormattingElements::pushMarker() {
  insert(entries_.size(), nullptr, 0);
  changed("pushMarker");
}

void ActiveFormattingElements::push(Node* e) {
  std::uint64_t sig = detail::formattingSignature(e);
  // The map, when kept, spares the walk unless three are alike anywhere.
  auto it = counted_ ? sigCount_.find(sig) : sigCount_.end();
  // The count spans the whole list, across markers, so three or more only makes a match after the
  // last marker possible; fewer than three rules it out.
  if (!counted_ || (it != sigCount_.end() && it->second >= 3)) {
    int same = 0;
    std::size_t earliest = 0;
    for (std::size_t i = entries_.size(); i-- > 0;) {
      const Node* n = entries_[i].node;
      if (!n) break;
      if (entries_[i].sig == sig && sameElement(n, e)) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) erase(earliest);
  }
  insert(entries_.size(), e, sig);
  changed("push");
}

void ActiveFormattingElements::clearToLastMarker() {
  while (!entries_.empty()) {
    bool marker = entries_.back().node == nullptr;
    erase(entries_.size() - 1);
    // The marker itself goes too; without one the list is emptied.
    if (marker) break;
  }
  changed("clearToLastMarker");
}

void ActiveFormattingElements::remove(std::size_t i) {
  erase(i);
  changed("remove");
}

void ActiveFormattingElements::replace(std::size_t i, Node* e) {
  entries_[i].node = e;  // a clone: the signature holds
  changed("replace");
}

void ActiveFormattingElements::moveTo(std::size_t i, std::size_t at, Node* e) {
  std::uint64_t sig = entries_[i].sig;
  erase(i);
  // Moving entry 2 to 5: after the removal, what stood at 5 is at 4, so e goes in there.
  if (i < at) --at;
  insert(at, e, sig);
  changed("moveTo");
}

long ActiveFormattingElements::indexOf(const Node* n) const {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].node == n) return static_cast<long>(i);
  }
  return -1;
}

long ActiveFormattingElements::lastNamedAfterMarker(Atom a, std::string_view name) const {
  for (std::size_t i = entries_.size(); i-- > 0;) {
    const Node* n = entries_[i].node;
    if (!n) break;
    // Names without an atom all share 0, so for them the text must be compared too.
    if (detail::isHtmlNode(n) && n->DataAtom == a && (a != 0 || n->Data == name)) return static_cast<long>(i);
  }
  return -1;
}

void ActiveFormattingElements::changed([[maybe_unused]] const char* what) {
#ifdef DQ_CHECK_INVARIANTS
  if (detail::recountDue(sinceCheck_, entries_.size())) verify(what);
#endif
}

}  // namespace markup
