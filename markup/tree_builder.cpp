/*
 * Runs the loop that pulls tokens and routes each to an insertion mode or to the foreign content
 * rules, and holds the node and stack operations those rules build with. Each token becomes a Tok
 * of views into the tokenizer's reused token, good until the next one is read. A handler returning
 * false has the token dispatched again, normally after changing mode_. Insertion goes through
 * place(), which depends on the current node and fosterParenting_, so the order of pushes and
 * inserts matters. The open stack and the formatting list may name the same nodes, and
 * adoptionAgency() rearranges both together with the tree.
 */
#include "markup/tree_builder.h"

#include <algorithm>
#include <cstring>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tokenizer_impl.h"
#include "markup/tree_builder_util.h"

namespace markup {

using detail::isHtmlNode;
using detail::specialElement;

TreeBuilder::TreeBuilder(std::string_view input, const ParseSettings& settings)
    : TreeBuilder(std::make_unique<Document>(input.size()), input, settings) {}

// d_ reads doc_, not the moved-from parameter, which works because doc_ is declared before d_ in
// the class and so is initialised first.
TreeBuilder::TreeBuilder(std::unique_ptr<Document> doc, std::string_view input, const ParseSettings& settings)
    : tz_(input), settings_(settings), doc_(std::move(doc)), d_(doc_.get()) {}

std::unique_ptr<Document> TreeBuilder::build() {
  Tokenizer::Impl& tz = tz_.impl();
  const Token& raw = tz.tok;  // the same token object, refilled by each next()
  bool cdata = false;               // the tokenizer's setting
  while (!stopped_) {
    // Set before next(), since whether CDATA is allowed depends on the node left current by the
    // previous token. The local copy saves a call when nothing changed.
    if (bool allow = !open_.empty() && !isHtmlNode(current()); allow != cdata) {
      tz_.setAllowCDATA(allow);
      cdata = allow;
    }
    TokenType type = tz.next();
    Tok t;
    t.type = type == TokenType::SelfClosingTag ? TokenType::StartTag : type;
    t.selfClosing = type == TokenType::SelfClosingTag;
    // Only start tags carry attributes: the list is empty for the others.
    t.attrs = raw.Attr;
    switch (type) {
      case TokenType::StartTag:
      case TokenType::SelfClosingTag:
      case TokenType::EndTag:
        t.atom = raw.DataAtom;
        t.name = raw.Data;
        break;
      case TokenType::Doctype:
        t.name = raw.Data;
        break;
      default:
        t.text = raw.Data;
        t.mayHoldNul = raw.MayHoldNul;
        break;
    }
    // The flag covers just the one token after it was set, whatever its type. Text "\nab" becomes
    // "ab", and a lone "\n" is dropped whole, so no rule sees an empty text token.
    if (skipNewline_) {
      skipNewline_ = false;
      if (t.type == TokenType::Text && !t.text.empty() && t.text[0] == '\n') {
        t.text.remove_prefix(1);
        if (t.text.empty()) continue;
      }
    }
    process(t);
  }
  // doc_ is null after this, so build() can run only once.
  return std::move(doc_);
}

// Picks HTML rules or foreign content by the current node. An end tag, comment or doctype under a
// foreign node goes to foreign content even at an integration point, as the last test admits only
// start tags and text.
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

inline void TreeBuilder::process(Tok& t) {
  // Most tokens of a book come in body under an HTML element, where the
  // dispatch below comes to this.
  if (mode_ == Mode::InBody && !open_.empty() && isHtmlNode(current()) && inBody(t)) return;
  // Both choices are made afresh on each pass, because a handler that returned false may have
  // changed mode_ or popped the node that useHtmlRules() looks at.
  for (;;) {
    bool done = useHtmlRules(t) ? step(mode_, t) : foreignContent(t);
    if (done) return;
  }
}

// Repeats step() until the token is consumed without asking useHtmlRules(), so the token gets HTML
// rules even while a foreign node is current.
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
  std::string_view name = t.atom ? atomName(t.atom) : d_->own(t.name);
  Node* e = d_->newElement(name, t.atom);
  copyAttrs(e, t);
  return e;
}

void TreeBuilder::copyAttrs(Node* n, const Tok& t) {
  if (!t.attrs.empty()) d_->setAttrs(n, t.attrs);
}

Node* TreeBuilder::createForeign(const Tok& t, std::string_view space) {
  std::string_view name;
  Atom a = t.atom;
  bool svg = space == ns::kSvg;
  if (svg) {
    if (std::string_view adj = foreign::svgTagName(t.name); !adj.empty()) {
      name = adj;
      // The adjusted spelling can have another atom than the token's, or none, so it is looked up
      // again to keep name and atom in agreement.
      a = lookupAtom(adj);
    }
  }
  if (name.empty()) name = t.atom ? atomName(t.atom) : d_->own(t.name);
  Node* e = d_->newElement(name, a, space);
  attrScratch_.clear();
  for (const Attribute& at : t.attrs) {
    Attribute out{{}, at.Key, at.Val};
    if (foreign::Adjusted f = foreign::attribute(at.Key, svg); !f.key.empty()) {
      out.Namespace = f.ns;
      out.Key = f.key;
    }
    attrScratch_.push_back(out);
  }
  d_->setAttrs(e, attrScratch_);
  return e;
}

Node* TreeBuilder::cloneElement(const Node* n) {
  Node* e = d_->newElement(n->Data, n->DataAtom, n->Namespace);
  e->Attr = n->Attr;  // blocks never change, so the clone shares it
  return e;
}

// Compares keys only, and a value already on n wins: with class="a" on n, a token's class="b"
// id="x" adds just the id.
void TreeBuilder::addMissingAttrs(Node* n, const Tok& t) {
  for (const Attribute& a : t.attrs) {
    bool present = false;
    for (const Attribute& b : n->Attr) {
      if (b.Key == a.Key) {
        present = true;
        break;
      }
    }
    if (!present) d_->addAttr(n, a);
  }
}

// Resolves the insertion point for target, or for the current node when it is null. Foster
// parenting needs both the flag and an HTML target in the fosterTarget set; otherwise the node
// goes last in target.
std::pair<Node*, Node*> TreeBuilder::place(Node* target) {
  if (!target) target = current();
  if (fosterParenting_ && isHtmlNode(target) && tags::fosterTarget(target->DataAtom)) return fosterPlace();
  return {target, nullptr};
}

// A template above the last table takes the node itself: with html, body, table, template at 0 to
// 3, lt 3 beats lb 2. With no table it is the bottom element. A table still in the tree gets the
// node just before it; a detached one sends it to the element beneath it on the stack, so a
// detached table must not be at index 0.
std::pair<Node*, Node*> TreeBuilder::fosterPlace() const {
  long lt = open_.lastIndexOf(atom::Template);
  long lb = open_.lastIndexOf(atom::Table);
  if (lt >= 0 && (lb < 0 || lt > lb)) return {open_[lt], nullptr};
  if (lb < 0) return {open_[0], nullptr};
  Node* table = open_[lb];
  if (table->Parent) return {table->Parent, table};
  return {open_[lb - 1], nullptr};
}

void TreeBuilder::insertElementNode(Node* e) {
  // The place must be found before the push, which makes e the current node.
  auto [parent, before] = place();
  parent->InsertBefore(e, before);
  open_.push(e);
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
  // Text joins a text node directly before the insertion point, so split or fostered runs end up
  // as one node. For fostered text that neighbour is the table's previous sibling.
  Node* prev = before ? before->PrevSibling() : parent->LastChild();
  if (prev && prev->Type == NodeType::Text) {
    appendText(prev, s);
    return;
  }
  Node* text = d_->newText(d_->own(s));
  parent->InsertBefore(text, before);
}

void TreeBuilder::appendText(Node* t, std::string_view s) {
  std::size_t old = t->Data.size();
  std::size_t need = old + s.size();
  // Only the node last moved to a buffer here can grow in place, and the const_cast is valid
  // because that buffer came from allocate(). Growing 10 bytes by 5 reserves 64; later appends fit
  // until 65 bytes are needed, when 130 are reserved. Going back to an earlier node copies it
  // again.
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

// An explicit parent bypasses place(), and with it foster parenting.
void TreeBuilder::insertComment(std::string_view s, Node* parent) {
  Node* c = d_->newNode(NodeType::Comment, d_->own(s));
  if (parent) {
    parent->AppendChild(c);
    return;
  }
  auto [p, before] = place();
  p->InsertBefore(c, before);
}

// ---- the stack of open elements and the list of active formatting elements

void TreeBuilder::closeP() {
  // The usual case, where the two steps below come to one pop.
  if (isHtmlNode(current(), atom::P)) {
    open_.pop();
    return;
  }
  open_.generateImpliedEndTags(atom::P);
  open_.popUntil(atom::P);
}

void TreeBuilder::closePIfInButtonScope() {
  if (open_.hasInScope(atom::P, Scope::Button)) closeP();
}

void TreeBuilder::reopenFormatting() {
  // Back from the last entry over the elements that are no longer open, to
  // a marker or an open element; then each of those is opened again.
  std::size_t i = fmt_.size();
  while (i > 0 && fmt_[i - 1] && !open_.contains(fmt_[i - 1])) --i;
  // Each clone becomes the current node, so the next nests inside it, and it replaces its entry so
  // that the list names the open element. After <p><b><i>x</p>, i falls from 2 to 0 and the next
  // text goes into a new b holding a new i.
  for (; i < fmt_.size(); ++i) {
    Node* e = cloneElement(fmt_[i]);
    insertElementNode(e);
    fmt_.replace(i, e);
  }
}

// Handles misnested formatting. For <b>1<p>2</b>3</p> the stack is html, body, b, p, so si is 2
// and fbi 3. The p moves to body, and a clone of b takes over its children and goes inside it. The
// second round finds that clone current and pops it, giving <b>1</b><p><b>2</b>3</p>.
bool TreeBuilder::adoptionAgency(const Tok& t) {
  auto subject = [&](const Node* n) {
    return isHtmlNode(n) && n->DataAtom == t.atom && (t.atom != 0 || n->Data == t.name);
  };
  if (subject(current()) && fmt_.indexOf(current()) < 0) {
    open_.pop();
    return true;
  }
  for (int outer = 0; outer < 8; ++outer) {
    long fi = fmt_.lastNamedAfterMarker(t.atom, t.name);
    if (fi < 0) return false;
    Node* fe = fmt_[fi];
    if (fe == current()) {
      // The common case, a formatting element closed where it is the current
      // node: in scope, with no furthest block, so it is just taken off.
      open_.pop();
      fmt_.remove(static_cast<std::size_t>(fi));
      return true;
    }
    long si = open_.indexOf(fe);
    if (si < 0) {
      fmt_.remove(static_cast<std::size_t>(fi));
      return true;
    }
    if (!open_.formattingInScope(fe)) return true;
    // The furthest block: the first special element above the formatting
    // element.
    long fbi = -1;
    for (std::size_t j = static_cast<std::size_t>(si) + 1; j < open_.size(); ++j) {
      if (specialElement(open_[j])) {
        fbi = static_cast<long>(j);
        break;
      }
    }
    if (fbi < 0) {
      open_.popUntilNode(fe);
      fmt_.remove(static_cast<std::size_t>(fmt_.indexOf(fe)));
      return true;
    }
    Node* fb = open_[fbi];
    // The element below fe receives the rearranged subtree; this needs fe above index 0.
    Node* common = open_[si - 1];
    long bookmark = fi;
    Node* last = fb;
    long ni = fbi;
    long removed = 0;  // elements the inner loop took off the stack, all between fe and fb
    for (int inner = 1;; ++inner) {
      --ni;
      Node* node = open_[ni];
      if (node == fe) break;
      long nfi = fmt_.indexOf(node);
      // From the fourth element on, entries leave the list too, which drops the element from the
      // stack just below instead of cloning it. Removing an entry before the bookmark shifts the
      // bookmark down by one.
      if (inner > 3 && nfi >= 0) {
        fmt_.remove(static_cast<std::size_t>(nfi));
        if (nfi < bookmark) --bookmark;
        nfi = -1;
      }
      if (nfi < 0) {
        // Lower indices stay valid, so the next --ni is still right, but fb slides down one;
        // removed corrects fbi afterwards. With fbi 6 and two removals, fb is at 4.
        open_.remove(static_cast<std::size_t>(ni));
        ++removed;
        continue;
      }
      Node* e = cloneElement(node);
      fmt_.replace(static_cast<std::size_t>(nfi), e);
      open_.replace(static_cast<std::size_t>(ni), e);
      // On the first clone the bookmark moves right behind its entry, so that the clone of fe is
      // listed after it, matching their nesting.
      if (last == fb) bookmark = nfi + 1;
      if (last->Parent) last->Parent->RemoveChild(last);
      e->AppendChild(last);
      last = e;
    }
    if (last->Parent) last->Parent->RemoveChild(last);
    // Going through place() lets the subtree be fostered out when common is a table element.
    auto [parent, before] = place(common);
    parent->InsertBefore(last, before);
    Node* e = cloneElement(fe);
    while (Node* c = fb->FirstChild) {
      fb->RemoveChild(c);
      e->AppendChild(c);
    }
    fb->AppendChild(e);
    fmt_.moveTo(static_cast<std::size_t>(fmt_.indexOf(fe)), static_cast<std::size_t>(bookmark), e);
    // The inner loop removed only elements above fe, so fe is still at si.
    open_.removeAndInsertAbove(static_cast<std::size_t>(si), static_cast<std::size_t>(fbi - removed), e);
  }
  return true;
}

}  // namespace markup
