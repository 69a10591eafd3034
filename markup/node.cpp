#include "markup/node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "internal/base/copy.h"

namespace markup {

namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool attached(const Node* n) { return n->Parent || n->NextSibling; }

constexpr std::string_view kNamespaces[] = {"", "svg", "math"};

// The bytes that a count or length of n takes.
inline std::size_t lengthSize(std::size_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

// The bytes a field of n bytes takes, its length included.
inline std::size_t fieldSize(std::size_t n) { return lengthSize(n) + n; }

inline unsigned char* putLength(unsigned char* p, std::size_t n) {
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  return p;
}

inline unsigned char* put(unsigned char* p, std::string_view s) {
  p = putLength(p, s.size());
  dq::copyBytes(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

void NodeData::tooLong() { fail(kDataTooLong); }

ElementNamespace::ElementNamespace(std::string_view name) {
  for (std::uint8_t i = 0; i < std::size(kNamespaces); ++i) {
    if (kNamespaces[i] == name) {
      code_ = i;
      return;
    }
  }
  fail(kUnknownNamespace);
}

ElementNamespace::operator std::string_view() const noexcept { return kNamespaces[code_]; }

void Node::AppendChild(Node* c) {
  if (attached(c)) fail(kAppendAttached);
  if (FirstChild) {
    Node* last = FirstChild->prev_;
    last->NextSibling = c;
    c->prev_ = last;
  } else {
    FirstChild = c;
  }
  FirstChild->prev_ = c;
  c->Parent = this;
}

void Node::InsertBefore(Node* newChild, Node* ref) {
  if (attached(newChild)) fail(kInsertAttached);
  if (!ref) {
    AppendChild(newChild);
    return;
  }
  if (ref->Parent != this) fail(kRemoveNonChild);
  newChild->prev_ = ref->prev_;  // the last child when ref is the first
  if (ref == FirstChild) {
    FirstChild = newChild;
  } else {
    ref->prev_->NextSibling = newChild;
  }
  ref->prev_ = newChild;
  newChild->Parent = this;
  newChild->NextSibling = ref;
}

void Node::RemoveChild(Node* c) {
  if (c->Parent != this) fail(kRemoveNonChild);
  Node* next = c->NextSibling;
  if (c == FirstChild) {
    FirstChild = next;
    if (next) next->prev_ = c->prev_;
  } else {
    c->prev_->NextSibling = next;
    (next ? next : FirstChild)->prev_ = c->prev_;
  }
  c->Parent = nullptr;
  c->prev_ = nullptr;
  c->NextSibling = nullptr;
}

void Node::TakeChildren(Node* from) {
  // The children keep their sibling links; only their parent changes.
  for (Node* c = from->FirstChild; c; c = c->NextSibling) c->Parent = this;
  FirstChild = from->FirstChild;
  from->FirstChild = nullptr;
}

Document::Document() : arena_(16 * 1024), bytes_(4 * 1024) { root_ = newNode(NodeType::Document); }

Node* Document::newNode(NodeType type, std::string_view data, Atom atom, std::string_view ns) {
  void* mem = arena_.allocate(sizeof(Node), alignof(Node));
  Node* n = new (mem) Node();
  n->Type = type;
  n->Data = data;
  n->DataAtom = atom;
  n->Namespace = ns;
  return n;
}

void Document::setAttrs(Node* n, std::span<const Attribute> attrs) {
  if (attrs.empty()) {
    n->Attr.block_ = nullptr;
    return;
  }
  std::size_t size = lengthSize(attrs.size());
  for (const Attribute& a : attrs) size += fieldSize(a.Namespace.size()) + fieldSize(a.Key.size()) + fieldSize(a.Val.size());
  auto* block = static_cast<unsigned char*>(bytes_.allocate(size, 1));
  unsigned char* p = putLength(block, attrs.size());
  for (const Attribute& a : attrs) p = put(put(put(p, a.Namespace), a.Key), a.Val);
  n->Attr.block_ = block;
}

void Document::addAttr(Node* n, const Attribute& a) {
  std::vector<Attribute> all(n->Attr.begin(), n->Attr.end());
  all.push_back(a);
  setAttrs(n, all);
}

void Document::setAttrVal(Node* n, std::size_t i, std::string_view val) {
  std::vector<Attribute> all(n->Attr.begin(), n->Attr.end());
  all[i].Val = val;  // i below the count, as for operator[]
  setAttrs(n, all);
}

std::string_view Document::copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::string_view Document::hold(std::string bytes) {
  held_ = std::move(bytes);
  return held_;
}

char* Document::allocate(std::size_t n) { return static_cast<char*>(bytes_.allocate(n ? n : 1, 1)); }

}  // namespace markup
