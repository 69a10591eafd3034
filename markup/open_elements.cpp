#include "markup/open_elements.h"

#include <algorithm>

#include "markup/atom_table.h"
#include "markup/tag_sets.h"
#include "markup/tree_builder_util.h"
#include "internal/base/ascii.h"

namespace markup {

namespace {

using detail::isHtmlNode;

bool formattingElement(const Node* n) { return isHtmlNode(n) && tags::formatting(n->DataAtom); }

}  // namespace

Atom detail::lowerAtom(const Node* n) {
  std::string_view d = n->Data;
  bool upper = false;
  for (char c : d) upper = upper || (c >= 'A' && c <= 'Z');
  if (!upper) return n->DataAtom;
  char buf[64];
  if (d.size() > sizeof buf) return 0;
  for (std::size_t i = 0; i < d.size(); ++i) buf[i] = dq::ascii::toLower(d[i]);
  return lookupAtom(std::string_view(buf, d.size()));
}

using detail::lowerAtom;

OpenElements::OpenElements() {
  nodes_.reserve(64);
  htmlAt_.reserve(64);
}

// ---- changes

// Inline for the usual element, an HTML one with an atom, as each push and
// pop counts.
[[gnu::always_inline]] inline void OpenElements::count(const Node* n, int delta) {
  if (n->DataAtom && isHtmlNode(n)) [[likely]] {
    htmlCount_[n->DataAtom] += delta;
    return;
  }
  countRest(n, delta);
}

void OpenElements::countRest(const Node* n, int delta) {
  if (isHtmlNode(n)) {
    htmlCount_[n->DataAtom] += delta;
    if (!n->DataAtom) countUnknown(n->Data, delta);
    return;
  }
  if (detail::specialElement(n)) foreignSpecial_ += delta;
}

void OpenElements::countUnknown(std::string_view name, int delta) { htmlUnknown_[name] += delta; }

const Node*& OpenElements::foreignTop(const Node* n) {
  Atom lower = lowerAtom(n);
  // Names without an atom are never adjusted, so they are lower case already.
  if (!lower) return foreignTopByName_[n->Data];
  if (lower >= foreignTopByAtom_.size()) foreignTopByAtom_.resize(lower + 64, nullptr);
  return foreignTopByAtom_[lower];
}

void OpenElements::reindex(std::size_t from, std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    const Node* n = nodes_[j];
    if (!isHtmlNode(n)) {
      foreignAt_.find(n)->second.index = j;
    } else if (tags::formatting(n->DataAtom)) {
      formattingAt_[n] = j;
    }
  }
}

// The usual element, an HTML one with a counted atom that is no formatting
// element, takes no index map and no register saves: the rest is apart.
bool OpenElements::plain(const Node* n) const {
  return n->DataAtom && isHtmlNode(n) && !tags::formatting(n->DataAtom);
}

// Whether v can take one more without moving, in the terms push_back tests.
template <class T>
bool roomFor1(const std::vector<T>& v) {
  return v.data() + v.size() != v.data() + v.capacity();
}

void OpenElements::push(Node* n) {
  if (plain(n) && roomFor1(nodes_) && roomFor1(htmlAt_)) [[likely]] {
    htmlAt_.push_back(nodes_.size());
    nodes_.push_back(n);
    ++htmlCount_[n->DataAtom];
    changed("push");
    return;
  }
  pushRest(n);
}

void OpenElements::pushRest(Node* n) {
  nodes_.push_back(n);
  count(n, 1);
  std::size_t at = nodes_.size() - 1;
  if (isHtmlNode(n)) {
    htmlAt_.push_back(at);
    if (tags::formatting(n->DataAtom)) formattingAt_[n] = at;
  } else {
    const Node*& top = foreignTop(n);
    foreignAt_[n] = {at, top};
    top = n;
  }
  changed("push");
}

void OpenElements::pop() {
  Node* n = nodes_.back();
  if (plain(n)) [[likely]] {
    nodes_.pop_back();
    htmlAt_.pop_back();
    --htmlCount_[n->DataAtom];
    changed("pop");
    return;
  }
  popRest(n);
}

void OpenElements::popRest(Node* n) {
  nodes_.pop_back();
  count(n, -1);
  if (isHtmlNode(n)) {
    htmlAt_.pop_back();
    if (tags::formatting(n->DataAtom)) formattingAt_.erase(n);
  } else {
    auto it = foreignAt_.find(n);
    foreignTop(n) = it->second.below;  // the topmost element is the topmost of its name
    foreignAt_.erase(it);
  }
  changed("pop");
}

void OpenElements::popUntil(Atom a) {
  while (!empty()) {
    bool last = isHtmlNode(current(), a);
    pop();
    if (last) return;
  }
}

void OpenElements::popUntil(std::initializer_list<Atom> any) {
  while (!empty()) {
    const Node* n = current();
    bool last = isHtmlNode(n) && std::find(any.begin(), any.end(), n->DataAtom) != any.end();
    pop();
    if (last) return;
  }
}

void OpenElements::popUntilNode(const Node* n) {
  while (!empty()) {
    bool last = current() == n;
    pop();
    if (last) return;
  }
}

void OpenElements::popTo(std::size_t n) {
  while (size() > n) pop();
}

void OpenElements::clearBackTo(bool (*context)(Atom)) {
  while (!(isHtmlNode(current()) && context(current()->DataAtom))) pop();
}

void OpenElements::generateImpliedEndTags(Atom except) {
  while (!empty()) {
    const Node* n = current();
    if (!isHtmlNode(n) || !tags::impliedEnd(n->DataAtom) || (except && n->DataAtom == except)) return;
    pop();
  }
}

void OpenElements::generateImpliedEndTagsThoroughly() {
  while (!empty()) {
    const Node* n = current();
    if (!isHtmlNode(n) || !tags::impliedEndThorough(n->DataAtom)) return;
    pop();
  }
}

void OpenElements::remove(std::size_t i) {
  Node* n = nodes_[i];
  nodes_.erase(nodes_.begin() + static_cast<long>(i));
  count(n, -1);
  auto above = std::lower_bound(htmlAt_.begin(), htmlAt_.end(), i);
  if (isHtmlNode(n)) {
    above = htmlAt_.erase(above);
    if (tags::formatting(n->DataAtom)) formattingAt_.erase(n);
  } else {
    auto it = foreignAt_.find(n);
    const Node* below = it->second.below;
    foreignAt_.erase(it);
    const Node*& top = foreignTop(n);
    if (top == n) {
      top = below;
    } else {
      // The nearest open element of that name above n points past it now.
      ForeignAt* link = &foreignAt_.find(top)->second;
      while (link->below != n) link = &foreignAt_.find(link->below)->second;
      link->below = below;
    }
  }
  for (; above != htmlAt_.end(); ++above) --*above;
  reindex(i, nodes_.size());
  changed("remove");
}

void OpenElements::replace(std::size_t i, Node* e) {
  // Same name and namespace, so only the index by node changes.
  formattingAt_.erase(nodes_[i]);
  nodes_[i] = e;
  formattingAt_[e] = i;
  changed("replace");
}

void OpenElements::removeAndInsertAbove(std::size_t i, std::size_t j, Node* e) {
  Node* gone = nodes_[i];
  count(gone, -1);
  for (std::size_t k = i; k < j; ++k) nodes_[k] = nodes_[k + 1];
  nodes_[j] = e;
  count(e, 1);
  // Both are HTML elements: in the indices of those, the slot of the one
  // that goes is taken by the next, and so on up to e at j.
  auto lo = std::lower_bound(htmlAt_.begin(), htmlAt_.end(), i);
  auto hi = std::upper_bound(lo, htmlAt_.end(), j);
  for (auto k = lo; k + 1 < hi; ++k) *k = *(k + 1) - 1;
  *(hi - 1) = j;
  formattingAt_.erase(gone);
  reindex(i, j + 1);
  hint_ = j;
  changed("removeAndInsertAbove");
}

// ---- questions

// Formatting elements are indexed where they sit; others are searched for
// from both ends, so elements deep down are found as fast as those near the
// top.
long OpenElements::indexOf(const Node* n) const {
  if (hint_ < nodes_.size() && nodes_[hint_] == n) return static_cast<long>(hint_);
  if (formattingElement(n)) {
    auto it = formattingAt_.find(n);
    return it == formattingAt_.end() ? -1 : static_cast<long>(it->second);
  }
  for (std::size_t lo = 0, hi = nodes_.size(); lo < hi;) {
    if (nodes_[--hi] == n) return static_cast<long>(hi);
    if (lo < hi && nodes_[lo] == n) return static_cast<long>(lo);
    ++lo;
  }
  return -1;
}

bool OpenElements::hasUnknown(std::string_view name) const {
  auto it = htmlUnknown_.find(name);
  return it != htmlUnknown_.end() && it->second != 0;
}

bool OpenElements::foreignNamedAboveHtml(Atom a, std::string_view name) const {
  const Node* top = nullptr;
  if (a) {
    if (a < foreignTopByAtom_.size()) top = foreignTopByAtom_[a];
  } else if (auto it = foreignTopByName_.find(name); it != foreignTopByName_.end()) {
    top = it->second;
  }
  return top && (htmlAt_.empty() || foreignAt_.find(top)->second.index > htmlAt_.back());
}

long OpenElements::lastIndexOf(Atom a) const {
  if (!has(a)) return -1;
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    if (isHtmlNode(nodes_[i], a)) return static_cast<long>(i);
  }
  return -1;
}

bool OpenElements::boundary(const Node* n, Scope s) {
  if (isHtmlNode(n)) {
    Atom a = n->DataAtom;
    switch (s) {
      case Scope::Default: return tags::defaultScope(a);
      case Scope::ListItem: return tags::defaultScope(a) || a == atom::Ol || a == atom::Ul;
      case Scope::Button: return tags::defaultScope(a) || a == atom::Button;
      case Scope::Table: return a == atom::Html || a == atom::Table || a == atom::Template;
      case Scope::Select: return a != atom::Optgroup && a != atom::Option;
    }
  }
  if (s == Scope::Table) return false;
  if (s == Scope::Select) return true;
  return detail::specialElement(n);  // the foreign boundaries are exactly the foreign special elements
}

bool OpenElements::hasInScope(Atom a, Scope s) const {
  if (!has(a)) return false;
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    const Node* n = nodes_[i];
    if (isHtmlNode(n, a)) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

bool OpenElements::hasInScope(std::initializer_list<Atom> any, Scope s) const {
  bool open = false;
  for (Atom a : any) open = open || has(a);
  if (!open) return false;
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    const Node* n = nodes_[i];
    if (isHtmlNode(n) && std::find(any.begin(), any.end(), n->DataAtom) != any.end()) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

bool OpenElements::hasNodeInScope(const Node* target, Scope s) const {
  for (std::size_t i = nodes_.size(); i-- > 0;) {
    const Node* n = nodes_[i];
    if (n == target) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

bool OpenElements::formattingInScope(const Node* fe) const {
  // With no scope boundary open but the html element, every open element is
  // in scope; that spares a walk over deep stacks.
  static constexpr Atom kBounds[] = {atom::Applet, atom::Caption, atom::Table, atom::Td, atom::Th,
                                     atom::Marquee, atom::Object, atom::Template};
  bool bounded = foreignSpecial_ != 0;
  for (Atom a : kBounds) bounded = bounded || has(a);
  return !bounded || hasNodeInScope(fe);
}

// ---- the check

void OpenElements::changed([[maybe_unused]] const char* what) {
#ifdef DQ_CHECK_INVARIANTS
  if (detail::recountDue(sinceCheck_, nodes_.size())) verify(what);
#endif
}

}  // namespace markup
