// The recounts behind the check of the stack of open elements and the list
// of active formatting elements: each cache is computed again from the
// structure itself and compared with the one kept. A file of its own, so the
// fuzz build can leave it out of the coverage a fuzzer steers by.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markup/active_formatting.h"
#include "markup/open_elements.h"
#include "markup/tag_sets.h"
#include "markup/tree_builder_util.h"

namespace markup {

namespace {

using detail::isHtmlNode;
using Counts = std::unordered_map<std::string_view, std::uint32_t>;

// Whether every count in a is the one in b (a name that b lacks counts 0).
bool countsWithin(const Counts& a, const Counts& b) {
  for (const auto& [name, n] : a) {
    auto it = b.find(name);
    if (n != (it == b.end() ? 0 : it->second)) return false;
  }
  return true;
}

bool sameCounts(const Counts& a, const Counts& b) { return countsWithin(a, b) && countsWithin(b, a); }

// memset and memcmp, for arrays that may be empty and have no storage.
template <typename T>
void clear(T* a, std::size_t n) {
  if (n) std::memset(a, 0, n * sizeof *a);
}

template <typename T>
bool same(const T* a, const T* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof *a) == 0;
}

[[noreturn]] void disagrees(const char* structure, const char* cache, const char* after) {
  std::fprintf(stderr, "markup: the %s disagrees with its %s after %s\n", structure, cache, after);
  std::abort();
}

}  // namespace

void OpenElements::verify(const char* after) const {
  auto fail = [after](const char* cache) { disagrees("stack of open elements", cache, after); };
  // The recounts go to storage kept from one check to the next: the check
  // comes after every change, and allocations are dear under a sanitizer.
  // Plain arrays and the C library for the work that grows with the number
  // of names, as the sanitizer build calls even a vector's size() out of
  // line.
  std::size_t htmlAtoms = htmlCount_.size(), topAtoms = foreignTopByAtom_.size();
  if (recount_.size() < htmlAtoms) recount_.resize(htmlAtoms);
  if (topRecount_.size() < topAtoms) topRecount_.resize(topAtoms);
  std::uint32_t* html = recount_.data();
  const Node** top = topRecount_.data();
  clear(html, htmlAtoms);
  clear(top, topAtoms);
  Counts htmlUnknown;
  std::unordered_map<std::string_view, const Node*> topUnknown;
  std::uint32_t foreignSpecial = 0;
  std::size_t htmlOpen = 0, foreignOpen = 0, formattingOpen = 0;
  const std::size_t* htmlAt = htmlAt_.data();
  std::size_t htmlElements = htmlAt_.size();
  Node* const* nodes = nodes_.data();
  std::size_t size = nodes_.size();
  for (std::size_t j = 0; j < size; ++j) {
    const Node* n = nodes[j];
    if (isHtmlNode(n)) {
      if (n->DataAtom >= htmlAtoms) fail("count of HTML elements by name");
      ++html[n->DataAtom];
      if (!n->DataAtom) ++htmlUnknown[n->Data];
      if (htmlOpen >= htmlElements || htmlAt[htmlOpen++] != j) fail("indices of HTML elements");
      if (tags::formatting(n->DataAtom)) ++formattingOpen;
      continue;
    }
    Atom lower = detail::lowerAtom(n);
    if (lower >= topAtoms && lower) fail("foreign elements by name");
    const Node*& below = lower ? top[lower] : topUnknown[n->Data];
    if (detail::specialElement(n)) ++foreignSpecial;
    ++foreignOpen;
    auto it = foreignAt_.find(n);
    if (it == foreignAt_.end() || it->second.index != j) fail("index of foreign elements");
    if (it->second.below != below) fail("foreign elements by name");
    below = n;
  }
  if (!same(html, htmlCount_.data(), htmlAtoms) || !sameCounts(htmlUnknown, htmlUnknown_)) {
    fail("count of HTML elements by name");
  }
  if (foreignSpecial != foreignSpecial_) fail("count of foreign elements that bound scopes");
  if (htmlOpen != htmlElements) fail("indices of HTML elements");
  if (foreignOpen != foreignAt_.size()) fail("index of foreign elements");
  // As many entries as open formatting elements, each at its element: the
  // index is right.
  if (formattingOpen != formattingAt_.size()) fail("index of formatting elements");
  for (const auto& [n, j] : formattingAt_) {
    if (j >= size || nodes[j] != n || !isHtmlNode(n) || !tags::formatting(n->DataAtom)) {
      fail("index of formatting elements");
    }
  }
  bool topsRight = same(top, foreignTopByAtom_.data(), topAtoms);
  for (const auto& [name, n] : foreignTopByName_) {
    auto it = topUnknown.find(name);
    topsRight = topsRight && n == (it == topUnknown.end() ? nullptr : it->second);
  }
  for (const auto& [name, n] : topUnknown) {
    auto it = foreignTopByName_.find(name);
    topsRight = topsRight && it != foreignTopByName_.end() && it->second == n;
  }
  if (!topsRight) fail("foreign elements by name");
}

void ActiveFormattingElements::verify(const char* after) const {
  auto fail = [after](const char* cache) { disagrees("list of active formatting elements", cache, after); };
  // The signatures sorted, so that equal ones form runs to compare with the
  // counts.
  std::vector<std::uint64_t> sigs;
  for (const Entry& e : entries_) {
    if (!e.node) continue;
    if (!isHtmlNode(e.node) || !tags::formatting(e.node->DataAtom)) fail("kind of elements");
    if (e.sig != detail::formattingSignature(e.node)) fail("signatures");
    sigs.push_back(e.sig);
  }
  // Without the map the list is short; with it, not much shorter.
  if (!counted_) {
    if (!sigCount_.empty() || entries_.size() >= kCountFrom) fail("count of elements by signature");
    return;
  }
  if (entries_.size() < kCountFrom / 2) fail("count of elements by signature");
  std::sort(sigs.begin(), sigs.end());
  std::size_t runs = 0;
  for (auto i = sigs.begin(); i != sigs.end(); ++runs) {
    auto j = std::find_if(i, sigs.end(), [&](std::uint64_t s) { return s != *i; });
    auto it = sigCount_.find(*i);
    if (it == sigCount_.end() || it->second != static_cast<std::size_t>(j - i)) fail("count of elements by signature");
    i = j;
  }
  if (runs != sigCount_.size()) fail("count of elements by signature");
}

}  // namespace markup
