#include "markup/tree_builder.h"

#include <algorithm>
#include <cstring>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tree_builder_util.h"

namespace markup {

namespace {

using detail::isHtmlNode;
using detail::specialElement;

std::uint64_t hashBytes(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// A hash of what sameElement compares; attributes combine by addition, as
// their order does not matter.
std::uint64_t signature(const Node* n) {
  std::uint64_t h = hashBytes(hashBytes(0xCBF29CE484222325ull, n->Data), n->Namespace);
  for (const Attribute& a : n->Attr) {
    std::uint64_t x = hashBytes(hashBytes(hashBytes(0x84222325CBF29CE4ull, a.Namespace), a.Key), a.Val);
    h += x * 0x9E3779B97F4A7C15ull;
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
  return a->Attr.size() == b->Attr.size() && attrsWithin(a, b) && attrsWithin(b, a);
}

}  // namespace

TreeBuilder::TreeBuilder(std::string_view input, const ParseSettings& settings)
    : tz_(input), settings_(settings), doc_(std::make_unique<Document>()), d_(doc_.get()) {
  open_.reserve(64);
  fmt_.reserve(16);
}

std::unique_ptr<Document> TreeBuilder::build() {
  while (!stopped_) {
    tz_.setAllowCDATA(!open_.empty() && !isHtmlNode(current()));
    TokenType type = tz_.next();
    const Token& raw = tz_.token();
    Tok t;
    t.type = type == TokenType::SelfClosingTag ? TokenType::StartTag : type;
    t.selfClosing = type == TokenType::SelfClosingTag;
    switch (type) {
      case TokenType::StartTag:
      case TokenType::SelfClosingTag:
      case TokenType::EndTag:
        t.atom = raw.DataAtom;
        t.name = raw.Data;
        t.attrs = &raw.Attr;
        break;
      case TokenType::Doctype:
        t.name = raw.Data;
        t.attrs = &detail::noAttrs();
        break;
      default:
        t.text = raw.Data;
        t.attrs = &detail::noAttrs();
        break;
    }
    if (skipNewline_) {
      skipNewline_ = false;
      if (t.type == TokenType::Text && !t.text.empty() && t.text[0] == '\n') {
        t.text.remove_prefix(1);
        if (t.text.empty()) continue;
      }
    }
    process(t);
  }
  return std::move(doc_);
}

bool TreeBuilder::useHtmlRules(const Tok& t) const {
  if (open_.empty()) return true;
  const Node* n = current();
  if (isHtmlNode(n) || t.type == TokenType::Error) return true;
  bool start = t.type == TokenType::StartTag;
  bool text = t.type == TokenType::Text;
  if (detail::mathTextPoint(n) &&
      (text || (start && t.atom != atom::Mglyph && t.atom != atom::Malignmark))) {
    return true;
  }
  if (start && t.atom == atom::Svg && n->DataAtom == atom::AnnotationXml && n->Namespace == ns::kMath) {
    return true;
  }
  return (start || text) && detail::htmlIntegrationPoint(n);
}

void TreeBuilder::process(Tok& t) {
  for (;;) {
    bool done = useHtmlRules(t) ? step(mode_, t) : foreignContent(t);
    if (done) return;
  }
}

void TreeBuilder::processHtml(Tok& t) {
  while (!step(mode_, t)) {
  }
}

bool TreeBuilder::step(Mode m, Tok& t) {
  switch (m) {
    case Mode::Initial: return initial(t);
    case Mode::BeforeHtml: return beforeHtml(t);
    case Mode::BeforeHead: return beforeHead(t);
    case Mode::InHead: return inHead(t);
    case Mode::InHeadNoscript: return inHeadNoscript(t);
    case Mode::AfterHead: return afterHead(t);
    case Mode::InBody: return inBody(t);
    case Mode::Text: return text(t);
    case Mode::InTable: return inTable(t);
    case Mode::InTableText: return inTableText(t);
    case Mode::InCaption: return inCaption(t);
    case Mode::InColumnGroup: return inColumnGroup(t);
    case Mode::InTableBody: return inTableBody(t);
    case Mode::InRow: return inRow(t);
    case Mode::InCell: return inCell(t);
    case Mode::InSelect: return inSelect(t);
    case Mode::InSelectInTable: return inSelectInTable(t);
    case Mode::InTemplate: return inTemplate(t);
    case Mode::AfterBody: return afterBody(t);
    case Mode::InFrameset: return inFrameset(t);
    case Mode::AfterFrameset: return afterFrameset(t);
    case Mode::AfterAfterBody: return afterAfterBody(t);
    case Mode::AfterAfterFrameset: return afterAfterFrameset(t);
  }
  return true;
}

// ---- nodes

Node* TreeBuilder::createElement(const Tok& t) {
  std::string_view name = t.atom ? atomName(t.atom) : d_->copy(t.name);
  Node* e = d_->newElement(name, t.atom);
  copyAttrs(e, t);
  return e;
}

void TreeBuilder::copyAttrs(Node* n, const Tok& t) {
  const std::vector<Attribute>& src = *t.attrs;
  if (src.empty()) return;
  n->Attr.reserve(src.size());
  for (const Attribute& a : src) n->Attr.push_back(Attribute{{}, d_->copy(a.Key), d_->copy(a.Val)});
}

Node* TreeBuilder::createForeign(const Tok& t, std::string_view space) {
  std::string_view name;
  Atom a = t.atom;
  bool svg = space == ns::kSvg;
  if (svg) {
    if (std::string_view adj = foreign::svgTagName(t.name); !adj.empty()) {
      name = adj;
      a = lookupAtom(adj);
    }
  }
  if (name.empty()) name = t.atom ? atomName(t.atom) : d_->copy(t.name);
  Node* e = d_->newElement(name, a, space);
  const std::vector<Attribute>& src = *t.attrs;
  e->Attr.reserve(src.size());
  for (const Attribute& at : src) {
    Attribute out{{}, {}, d_->copy(at.Val)};
    if (foreign::Adjusted f = foreign::attribute(at.Key, svg); !f.key.empty()) {
      out.Namespace = f.ns;
      out.Key = f.key;
    } else {
      out.Key = d_->copy(at.Key);
    }
    e->Attr.push_back(out);
  }
  return e;
}

Node* TreeBuilder::cloneElement(const Node* n) {
  Node* e = d_->newElement(n->Data, n->DataAtom, n->Namespace);
  e->Attr.assign(n->Attr.begin(), n->Attr.end());
  return e;
}

void TreeBuilder::addMissingAttrs(Node* n, const Tok& t) {
  for (const Attribute& a : *t.attrs) {
    bool present = false;
    for (const Attribute& b : n->Attr) {
      if (b.Key == a.Key) {
        present = true;
        break;
      }
    }
    if (!present) n->Attr.push_back(Attribute{{}, d_->copy(a.Key), d_->copy(a.Val)});
  }
}

std::pair<Node*, Node*> TreeBuilder::place(Node* target) {
  if (!target) target = current();
  if (fosterParenting_ && isHtmlNode(target) && tags::fosterTarget(target->DataAtom)) {
    long lt = lastIndexOf(atom::Template);
    long lb = lastIndexOf(atom::Table);
    if (lt >= 0 && (lb < 0 || lt > lb)) return {open_[lt], nullptr};
    if (lb < 0) return {open_[0], nullptr};
    Node* table = open_[lb];
    if (table->Parent) return {table->Parent, table};
    return {open_[lb - 1], nullptr};
  }
  return {target, nullptr};
}

void TreeBuilder::insertElementNode(Node* e) {
  auto [parent, before] = place();
  parent->InsertBefore(e, before);
  push(e);
}

Node* TreeBuilder::insertElement(const Tok& t) {
  Node* e = createElement(t);
  insertElementNode(e);
  return e;
}

Node* TreeBuilder::insertHtml(Atom a) {
  Node* e = d_->newElement(atomName(a), a);
  insertElementNode(e);
  return e;
}

void TreeBuilder::insertText(std::string_view s) {
  if (s.empty()) return;
  auto [parent, before] = place();
  if (parent->Type == NodeType::Document) return;
  Node* prev = before ? before->PrevSibling : parent->LastChild;
  if (prev && prev->Type == NodeType::Text) {
    appendText(prev, s);
    return;
  }
  parent->InsertBefore(d_->newText(d_->copy(s)), before);
}

void TreeBuilder::appendText(Node* t, std::string_view s) {
  std::size_t old = t->Data.size();
  std::size_t need = old + s.size();
  if (t == growText_ && need <= growCap_) {
    char* p = const_cast<char*>(t->Data.data());
    std::memcpy(p + old, s.data(), s.size());
    t->Data = std::string_view(p, need);
    return;
  }
  std::size_t cap = std::max<std::size_t>(need * 2, 64);
  char* p = d_->allocate(cap);
  std::memcpy(p, t->Data.data(), old);
  std::memcpy(p + old, s.data(), s.size());
  t->Data = std::string_view(p, need);
  growText_ = t;
  growCap_ = cap;
}

void TreeBuilder::insertComment(std::string_view s, Node* parent) {
  Node* c = d_->newNode(NodeType::Comment, d_->copy(s));
  if (parent) {
    parent->AppendChild(c);
    return;
  }
  auto [p, before] = place();
  p->InsertBefore(c, before);
}

// ---- the stack of open elements

namespace {

void bump(std::vector<std::uint32_t>& v, Atom a, int delta) {
  if (a >= v.size()) v.resize(a + 64, 0);
  v[a] += delta;
}

// The atom of an SVG or MathML element's name in lower case, as end tags
// name it.
Atom lowerAtom(const Node* n) {
  std::string_view d = n->Data;
  bool upper = false;
  for (char c : d) upper = upper || (c >= 'A' && c <= 'Z');
  if (!upper) return n->DataAtom;
  char buf[64];
  if (d.size() > sizeof buf) return 0;
  for (std::size_t i = 0; i < d.size(); ++i) buf[i] = detail::asciiLower(d[i]);
  return lookupAtom(std::string_view(buf, d.size()));
}

}  // namespace

// Index 0 counts the open elements whose names have no atom.
void TreeBuilder::count(const Node* n, int delta) {
  if (isHtmlNode(n)) {
    bump(openCount_, n->DataAtom, delta);
    if (!n->DataAtom) unknownOpen_[n->Data] += delta;
    return;
  }
  Atom lower = lowerAtom(n);
  bump(foreignCount_, lower, delta);
  // Names without an atom are never adjusted, so they are lower case already.
  if (!lower) unknownForeignOpen_[n->Data] += delta;
  if (specialElement(n)) foreignSpecial_ += delta;
}

std::vector<const Node*>& TreeBuilder::foreignNamed(const Node* n) {
  Atom lower = lowerAtom(n);
  if (!lower) return foreignByName_[n->Data];
  if (lower >= foreignByAtom_.size()) foreignByAtom_.resize(lower + 64);
  return foreignByAtom_[lower];
}

void TreeBuilder::stackMoved(std::size_t from, std::size_t to) {
  for (std::size_t j = from; j < to; ++j) {
    const Node* n = open_[j];
    if (!isHtmlNode(n)) {
      foreignAt_[n] = j;
    } else if (tags::formatting(n->DataAtom)) {
      formattingAt_[n] = j;
    }
  }
}

void TreeBuilder::push(Node* n) {
  open_.push_back(n);
  count(n, 1);
  if (isHtmlNode(n)) {
    htmlAt_.push_back(open_.size() - 1);
    if (tags::formatting(n->DataAtom)) formattingAt_[n] = open_.size() - 1;
  } else {
    foreignAt_[n] = open_.size() - 1;
    foreignNamed(n).push_back(n);
  }
}

void TreeBuilder::leftStack(const Node* n) {
  if (!isHtmlNode(n) || !tags::formatting(n->DataAtom)) return;
  for (std::size_t i = fmt_.size(); i-- > 0;) {
    if (fmt_[i].node == n) {
      fmt_[i].open = false;
      return;
    }
  }
}

void TreeBuilder::pop() {
  Node* n = open_.back();
  open_.pop_back();
  count(n, -1);
  leftStack(n);
  if (isHtmlNode(n)) {
    htmlAt_.pop_back();
    if (tags::formatting(n->DataAtom)) formattingAt_.erase(n);
  } else {
    foreignAt_.erase(n);
    foreignNamed(n).pop_back();  // the topmost element is the topmost of its name
  }
}

void TreeBuilder::popUntil(Atom a) {
  while (!open_.empty()) {
    bool last = isHtmlNode(current(), a);
    pop();
    if (last) return;
  }
}

void TreeBuilder::popUntilNode(const Node* n) {
  while (!open_.empty()) {
    bool last = current() == n;
    pop();
    if (last) return;
  }
}

void TreeBuilder::removeFromStack(std::size_t i, bool listed) {
  Node* n = open_[i];
  open_.erase(open_.begin() + static_cast<long>(i));
  count(n, -1);
  if (listed) leftStack(n);
  auto above = std::lower_bound(htmlAt_.begin(), htmlAt_.end(), i);
  if (isHtmlNode(n)) {
    above = htmlAt_.erase(above);
    if (tags::formatting(n->DataAtom)) formattingAt_.erase(n);
  } else {
    foreignAt_.erase(n);
    std::vector<const Node*>& same = foreignNamed(n);
    same.erase(std::find(same.rbegin(), same.rend(), n).base() - 1);
  }
  for (; above != htmlAt_.end(); ++above) --*above;
  stackMoved(i, open_.size());
}

// Formatting elements are noted where they sit; others are searched for from
// both ends, so elements deep down are found as fast as those near the top.
long TreeBuilder::stackIndex(const Node* n) const {
  if (stackHint_ < open_.size() && open_[stackHint_] == n) return static_cast<long>(stackHint_);
  if (isHtmlNode(n) && tags::formatting(n->DataAtom)) {
    auto it = formattingAt_.find(n);
    return it == formattingAt_.end() ? -1 : static_cast<long>(it->second);
  }
  for (std::size_t lo = 0, hi = open_.size(); lo < hi;) {
    if (open_[--hi] == n) return static_cast<long>(hi);
    if (lo < hi && open_[lo] == n) return static_cast<long>(lo);
    ++lo;
  }
  return -1;
}

bool TreeBuilder::formattingInScope(const Node* fe) const {
  // With no scope boundary open but the html element, every open element is
  // in scope; that spares a walk over deep stacks.
  static constexpr Atom kBounds[] = {atom::Applet, atom::Caption, atom::Table, atom::Td, atom::Th,
                                     atom::Marquee, atom::Object, atom::Template};
  bool bounded = foreignSpecial_ != 0;
  for (Atom a : kBounds) bounded = bounded || hasOpen(a);
  return !bounded || nodeInScope(fe, Scope::Default);
}

bool TreeBuilder::boundary(const Node* n, Scope s) {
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
  return specialElement(n);  // the foreign boundaries are exactly the foreign special elements
}

long TreeBuilder::lastIndexOf(Atom a) const {
  if (!hasOpen(a)) return -1;
  for (std::size_t i = open_.size(); i-- > 0;) {
    if (isHtmlNode(open_[i], a)) return static_cast<long>(i);
  }
  return -1;
}

bool TreeBuilder::inScope(Atom a, Scope s) const {
  if (!hasOpen(a)) return false;
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    if (isHtmlNode(n, a)) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

bool TreeBuilder::inScope(std::initializer_list<Atom> any, Scope s) const {
  bool open = false;
  for (Atom a : any) open = open || hasOpen(a);
  if (!open) return false;
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    if (isHtmlNode(n) && std::find(any.begin(), any.end(), n->DataAtom) != any.end()) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

bool TreeBuilder::hasOpenNamed(const Tok& t) const {
  if (t.atom) return hasOpen(t.atom);
  auto it = unknownOpen_.find(t.name);
  return it != unknownOpen_.end() && it->second != 0;
}

bool TreeBuilder::hasOpenForeignNamed(const Tok& t) const {
  if (t.atom) return t.atom < foreignCount_.size() && foreignCount_[t.atom] != 0;
  auto it = unknownForeignOpen_.find(t.name);
  return it != unknownForeignOpen_.end() && it->second != 0;
}

bool TreeBuilder::foreignNamedAboveHtml(const Tok& t) const {
  const std::vector<const Node*>* same = nullptr;
  if (t.atom) {
    if (t.atom < foreignByAtom_.size()) same = &foreignByAtom_[t.atom];
  } else if (auto it = foreignByName_.find(t.name); it != foreignByName_.end()) {
    same = &it->second;
  }
  if (!same || same->empty()) return false;
  return htmlAt_.empty() || foreignAt_.at(same->back()) > htmlAt_.back();
}

bool TreeBuilder::nodeInScope(const Node* target, Scope s) const {
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    if (n == target) return true;
    if (boundary(n, s)) return false;
  }
  return false;
}

void TreeBuilder::generateImpliedEndTags(Atom except) {
  while (!open_.empty()) {
    const Node* n = current();
    if (!isHtmlNode(n) || !tags::impliedEnd(n->DataAtom) || (except && n->DataAtom == except)) return;
    pop();
  }
}

void TreeBuilder::generateImpliedEndTagsThoroughly() {
  while (!open_.empty()) {
    const Node* n = current();
    if (!isHtmlNode(n) || !tags::impliedEndThorough(n->DataAtom)) return;
    pop();
  }
}

void TreeBuilder::closeP() {
  generateImpliedEndTags(atom::P);
  popUntil(atom::P);
}

void TreeBuilder::closePIfInButtonScope() {
  if (inScope(atom::P, Scope::Button)) closeP();
}

// ---- the list of active formatting elements

long TreeBuilder::formattingIndex(const Node* n) const {
  for (std::size_t i = fmt_.size(); i-- > 0;) {
    if (fmt_[i].node == n) return static_cast<long>(i);
  }
  return -1;
}

void TreeBuilder::formattingInsert(std::size_t i, Node* e, std::uint64_t sig) {
  fmt_.insert(fmt_.begin() + static_cast<long>(i), Formatting{e, true, sig});
  ++sigCount_[sig];
}

void TreeBuilder::formattingErase(std::size_t i) {
  if (fmt_[i].node) {
    auto it = sigCount_.find(fmt_[i].sig);
    if (--it->second == 0) sigCount_.erase(it);
  }
  fmt_.erase(fmt_.begin() + static_cast<long>(i));
}

void TreeBuilder::pushFormatting(Node* e) {
  std::uint64_t sig = signature(e);
  auto it = sigCount_.find(sig);
  if (it != sigCount_.end() && it->second >= 3) {
    int same = 0;
    std::size_t earliest = 0;
    for (std::size_t i = fmt_.size(); i-- > 0;) {
      const Node* n = fmt_[i].node;
      if (!n) break;
      if (fmt_[i].sig == sig && sameElement(n, e)) {
        ++same;
        earliest = i;
      }
    }
    if (same >= 3) formattingErase(earliest);
  }
  formattingInsert(fmt_.size(), e, sig);
}

void TreeBuilder::reconstruct() {
  if (fmt_.empty()) return;
  std::size_t i = fmt_.size() - 1;
  if (!fmt_[i].node || fmt_[i].open) return;
  while (i > 0 && fmt_[i - 1].node && !fmt_[i - 1].open) --i;
  for (; i < fmt_.size(); ++i) {
    Node* e = cloneElement(fmt_[i].node);
    insertElementNode(e);
    fmt_[i].node = e;  // a clone: the signature holds
    fmt_[i].open = true;
  }
}

void TreeBuilder::clearToLastMarker() {
  while (!fmt_.empty()) {
    bool marker = fmt_.back().node == nullptr;
    formattingErase(fmt_.size() - 1);
    if (marker) return;
  }
}

bool TreeBuilder::adoptionAgency(const Tok& t) {
  auto sameName = [&](const Node* n) {
    return isHtmlNode(n) && n->DataAtom == t.atom && (t.atom != 0 || n->Data == t.name);
  };
  Node* cur = current();
  if (sameName(cur) && formattingIndex(cur) < 0) {
    pop();
    return true;
  }
  for (int outer = 0; outer < 8; ++outer) {
    long fi = -1;
    for (std::size_t i = fmt_.size(); i-- > 0;) {
      const Node* n = fmt_[i].node;
      if (!n) break;
      if (sameName(n)) {
        fi = static_cast<long>(i);
        break;
      }
    }
    if (fi < 0) return false;
    Node* fe = fmt_[fi].node;
    if (!fmt_[fi].open) {
      formattingErase(static_cast<std::size_t>(fi));
      return true;
    }
    if (!formattingInScope(fe)) return true;
    long si = stackIndex(fe);
    long fbi = -1;
    for (std::size_t j = static_cast<std::size_t>(si) + 1; j < open_.size(); ++j) {
      if (specialElement(open_[j])) {
        fbi = static_cast<long>(j);
        break;
      }
    }
    if (fbi < 0) {
      popUntilNode(fe);
      formattingErase(static_cast<std::size_t>(formattingIndex(fe)));
      return true;
    }
    Node* fb = open_[fbi];
    Node* common = open_[si - 1];
    long bookmark = fi;
    Node* last = fb;
    long ni = fbi;
    long removed = 0;  // entries the inner loop took off the stack, all between fe and fb
    for (int inner = 1;; ++inner) {
      --ni;
      Node* node = open_[ni];
      if (node == fe) break;
      long nfi = formattingIndex(node);
      if (inner > 3 && nfi >= 0) {
        formattingErase(static_cast<std::size_t>(nfi));
        if (nfi < bookmark) --bookmark;
        nfi = -1;
      }
      if (nfi < 0) {
        // Not in the list (or just taken out of it): nothing there to mark.
        removeFromStack(static_cast<std::size_t>(ni), false);
        ++removed;
        continue;
      }
      Node* e = cloneElement(node);
      fmt_[nfi].node = e;
      fmt_[nfi].open = true;
      open_[ni] = e;  // same tag, so the per-atom counts hold
      formattingAt_.erase(node);
      formattingAt_[e] = static_cast<std::size_t>(ni);
      if (last == fb) bookmark = nfi + 1;
      if (last->Parent) last->Parent->RemoveChild(last);
      e->AppendChild(last);
      last = e;
    }
    if (last->Parent) last->Parent->RemoveChild(last);
    auto [parent, before] = place(common);
    parent->InsertBefore(last, before);
    Node* e = cloneElement(fe);
    while (Node* c = fb->FirstChild) {
      fb->RemoveChild(c);
      e->AppendChild(c);
    }
    fb->AppendChild(e);
    long old = formattingIndex(fe);
    std::uint64_t sig = fmt_[old].sig;
    formattingErase(static_cast<std::size_t>(old));
    if (old < bookmark) --bookmark;
    formattingInsert(static_cast<std::size_t>(bookmark), e, sig);
    // Take fe off the stack and put e just above fb: a shift of the entries
    // between them only.
    std::size_t from = static_cast<std::size_t>(si);  // the inner loop removed only entries above fe
    std::size_t to = static_cast<std::size_t>(fbi - removed);
    count(fe, -1);
    leftStack(fe);
    for (std::size_t k = from; k < to; ++k) open_[k] = open_[k + 1];
    open_[to] = e;
    count(e, 1);
    // The HTML elements' indices shift the same way: fe's slot goes, e's
    // comes at the end of the range, and their number holds.
    auto lo = std::lower_bound(htmlAt_.begin(), htmlAt_.end(), from);
    auto hi = std::upper_bound(lo, htmlAt_.end(), to);
    for (auto k = lo; k + 1 < hi; ++k) *k = *(k + 1) - 1;
    *(hi - 1) = to;
    formattingAt_.erase(fe);
    stackMoved(from, to + 1);
    stackHint_ = to;
  }
  return true;
}

}  // namespace markup
