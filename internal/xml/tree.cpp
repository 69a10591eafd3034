/*
 * Builds and edits an XML tree whose nodes, strings and attribute arrays all come from one arena.
 * Nodes start out detached; link() ties them into a parent's doubly linked child list for
 * appending, inserting and indenting alike, and removeChild() takes them out again, ready to be
 * linked anew. Memory is not given back piece by piece: removed nodes, replaced values and
 * outgrown attribute arrays stay in the arena until the Tree goes, so old pointers and views
 * remain readable until then.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "internal/xml/tree.h"
#include "internal/base/copy.h"

namespace dq::xml {

namespace {

[[noreturn]] void fail(const char* msg) {
  std::fputs(msg, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// An empty string counts as all space, so indent() also drops empty text nodes.
bool allSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

const Attribute* Node::attr(std::string_view local) const noexcept {
  for (std::uint32_t i = 0; i < nattrs_; ++i) {
    if (attrs_[i].local == local) return &attrs_[i];
  }
  return nullptr;
}

// `def` stands in only for a missing attribute; one that is present with an empty value gives the
// empty value.
std::string_view Node::attrValue(std::string_view local, std::string_view def) const noexcept {
  const Attribute* a = attr(local);
  return a ? a->value : def;
}

// newNode() draws on arena_, so arena_ must stay declared before doc_ in the class.
Tree::Tree() : doc_(newNode(NodeKind::Document)) {}

Node* Tree::root() const noexcept {
  for (Node* c = doc_->first_; c; c = c->next_) {
    if (c->isElement()) return c;
  }
  return nullptr;
}

Node* Tree::newNode(NodeKind kind) {
  void* p = arena_.allocate(sizeof(Node), alignof(Node));
  // No destructor is ever run for a node, so Node may hold only members that need none, such as
  // views and plain pointers.
  Node* n = new (p) Node();
  n->kind_ = kind;
  return n;
}

// The copy has no terminating zero, and an empty string takes no arena space.
std::string_view Tree::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(arena_.allocate(s.size(), 1));
  dq::copyBytes(p, s.data(), s.size());
  return {p, s.size()};
}

Node* Tree::newElement(std::string_view prefix, std::string_view local) {
  Node* n = newNode(NodeKind::Element);
  n->prefix_ = copy(prefix);
  n->local_ = copy(local);
  return n;
}

Node* Tree::newText(std::string_view data) {
  Node* n = newNode(NodeKind::Text);
  n->data_ = copy(data);
  n->whitespace_ = allSpace(data);
  return n;
}

Node* Tree::newComment(std::string_view data) {
  Node* n = newNode(NodeKind::Comment);
  n->data_ = copy(data);
  return n;
}

Node* Tree::newDirective(std::string_view data) {
  Node* n = newNode(NodeKind::Directive);
  n->data_ = copy(data);
  return n;
}

Node* Tree::newProcInst(std::string_view target, std::string_view data) {
  Node* n = newNode(NodeKind::ProcInst);
  n->local_ = copy(target);
  n->data_ = copy(data);
  return n;
}

Node* Tree::createElement(Node* parent, std::string_view prefix, std::string_view local) {
  Node* e = newElement(prefix, local);
  appendChild(parent, e);
  return e;
}

void Tree::setAttr(Node* e, std::string_view prefix, std::string_view local, std::string_view value) {
  for (std::uint32_t i = 0; i < e->nattrs_; ++i) {
    Attribute& a = e->attrs_[i];
    if (a.prefix == prefix && a.local == local) {
      a.value = copy(value);
      return;
    }
  }
  if (e->nattrs_ == e->capAttrs_) {
    // Capacity goes 0, 4, 8, 16; a list of 3 from setAttrs() is exactly full, so the next new name
    // takes it to 6.
    std::uint32_t cap = e->capAttrs_ ? e->capAttrs_ * 2 : 4;
    void* p = arena_.allocate(sizeof(Attribute) * cap, alignof(Attribute));
    auto* fresh = static_cast<Attribute*>(p);
    for (std::uint32_t i = 0; i < cap; ++i) new (&fresh[i]) Attribute();
    for (std::uint32_t i = 0; i < e->nattrs_; ++i) fresh[i] = e->attrs_[i];
    // Pointers and spans taken from the old array still read, but no longer see later changes.
    e->attrs_ = fresh;
    e->capAttrs_ = cap;
  }
  e->attrs_[e->nattrs_++] = Attribute{copy(prefix), copy(local), copy(value)};
}

void Tree::setPrefix(Node* e, std::string_view prefix) { e->prefix_ = copy(prefix); }

void Tree::setAttrs(Node* e, std::span<const Attribute> attrs) {
  // The old array is only let go, not overwritten, so `attrs` may be a view of this element's own
  // list.
  e->nattrs_ = e->capAttrs_ = 0;
  e->attrs_ = nullptr;
  if (attrs.empty()) return;
  void* p = arena_.allocate(sizeof(Attribute) * attrs.size(), alignof(Attribute));
  auto* fresh = static_cast<Attribute*>(p);
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    new (&fresh[i]) Attribute{copy(attrs[i].prefix), copy(attrs[i].local), copy(attrs[i].value)};
  }
  e->attrs_ = fresh;
  e->nattrs_ = e->capAttrs_ = static_cast<std::uint32_t>(attrs.size());
}

void Tree::link(Node* parent, Node* before, Node* child) {
  // An only child has no siblings, so parent_ is what gives it away as attached.
  if (child->parent_ || child->prev_ || child->next_ || child == parent) fail(kAttachAttached);
  child->parent_ = parent;
  if (before) {
    child->next_ = before;
    child->prev_ = before->prev_;
    if (before->prev_) {
      before->prev_->next_ = child;
    } else {
      parent->first_ = child;
    }
    before->prev_ = child;
  } else {
    child->prev_ = parent->last_;
    if (parent->last_) {
      parent->last_->next_ = child;
    } else {
      parent->first_ = child;
    }
    parent->last_ = child;
  }
}

void Tree::appendChild(Node* parent, Node* child) { link(parent, nullptr, child); }

void Tree::insertChild(Node* parent, std::size_t index, Node* child) {
  Node* before = parent->first_;
  // With 3 children and index 5, `before` runs out after three steps and is null, which link()
  // takes as an append.
  for (std::size_t i = 0; before && i < index; ++i) before = before->next_;
  link(parent, before, child);
}

void Tree::removeChild(Node* parent, Node* child) {
  if (child->parent_ != parent) fail(kRemoveNonChild);
  if (child->prev_) {
    child->prev_->next_ = child->next_;
  } else {
    parent->first_ = child->next_;
  }
  if (child->next_) {
    child->next_->prev_ = child->prev_;
  } else {
    parent->last_ = child->prev_;
  }
  // link() refuses a node with any of these still set, so clearing them is what lets it be
  // attached again.
  child->parent_ = child->prev_ = child->next_ = nullptr;
}

void Tree::indent(std::size_t unit) {
  // Every inserted text is a prefix of one shared "\n" + spaces run, so even a
  // very deep tree costs one node per inserted line, not its spaces.
  std::size_t maxLevel = 0;
  {
    std::vector<std::pair<Node*, std::size_t>> stack{{doc_, 0}};
    while (!stack.empty()) {
      auto [n, level] = stack.back();
      stack.pop_back();
      if (n->first_ && level > maxLevel) maxLevel = level;
      for (Node* c = n->first_; c; c = c->next_) {
        if (c->isElement()) stack.emplace_back(c, level + 1);
      }
    }
  }
  // One byte for the line feed plus the deepest indentation. With unit 2, <a><b/></a> has its
  // deepest parent, a, at level 1, giving 3 bytes: b's line uses all of them, a's end tag only the
  // first.
  std::size_t width = 1 + unit * maxLevel;
  char* run = static_cast<char*>(arena_.allocate(width, 1));
  run[0] = '\n';
  std::memset(run + 1, ' ', width - 1);
  // Dropped whitespace nodes are reused for the new lines, so a re-indented
  // tree holds about as many nodes as the one read.
  std::vector<Node*> spare;
  auto line = [&](std::size_t level) {
    Node* t;
    if (spare.empty()) {
      t = newNode(NodeKind::Text);
    } else {
      t = spare.back();
      spare.pop_back();
    }
    // The view points straight into the shared run, which must therefore never be changed after
    // this.
    t->data_ = std::string_view(run, 1 + unit * level);
    t->whitespace_ = true;
    return t;
  };

  std::vector<std::pair<Node*, std::size_t>> stack{{doc_, 0}};
  while (!stack.empty()) {
    auto [n, level] = stack.back();
    stack.pop_back();
    bool first = true;
    for (Node* c = n->first_; c;) {
      // Taken first, because removeChild() clears c->next_.
      Node* next = c->next_;
      if (c->isText()) {
        if (c->whitespace_) {
          removeChild(n, c);
          spare.push_back(c);
        }
      } else {
        // The document is level 0, so only its first non-text child goes without a line before it.
        if (level > 0 || !first) link(n, c, line(level));
        first = false;
      }
      c = next;
    }
    // An element left with no children by the dropping gets no line here, so it stays empty. The
    // end tag sits one level above the children, hence level - 1; the document gets a bare line
    // feed at its end.
    if (n->last_ && !n->last_->isText()) link(n, nullptr, line(level > 0 ? level - 1 : 0));
    // Children are pushed in reverse so they are handled in document order;
    // the order does not change the result, only keeps it easy to follow.
    for (Node* c = n->last_; c; c = c->prev_) {
      if (c->isElement()) stack.emplace_back(c, level + 1);
    }
  }
}

}  // namespace dq::xml
