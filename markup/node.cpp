#include "markup/node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace markup {

namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool attached(const Node* n) { return n->Parent || n->PrevSibling || n->NextSibling; }

constexpr std::string_view kNamespaces[] = {"", "svg", "math"};

std::size_t lengthSize(std::size_t n) {
  std::size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

unsigned char* put(unsigned char* p, std::string_view s) {
  std::size_t n = s.size();
  while (n >= 0x80) {
    *p++ = static_cast<unsigned char>(n | 0x80);
    n >>= 7;
  }
  *p++ = static_cast<unsigned char>(n);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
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
  Node* last = LastChild;
  if (last) {
    last->NextSibling = c;
  } else {
    FirstChild = c;
  }
  LastChild = c;
  c->Parent = this;
  c->PrevSibling = last;
}

void Node::InsertBefore(Node* newChild, Node* ref) {
  if (attached(newChild)) fail(kInsertAttached);
  if (!ref) {
    AppendChild(newChild);
    return;
  }
  if (ref->Parent != this) fail(kRemoveNonChild);
  Node* prev = ref->PrevSibling;
  if (prev) {
    prev->NextSibling = newChild;
  } else {
    FirstChild = newChild;
  }
  ref->PrevSibling = newChild;
  newChild->Parent = this;
  newChild->PrevSibling = prev;
  newChild->NextSibling = ref;
}

void Node::RemoveChild(Node* c) {
  if (c->Parent != this) fail(kRemoveNonChild);
  if (FirstChild == c) FirstChild = c->NextSibling;
  if (c->NextSibling) c->NextSibling->PrevSibling = c->PrevSibling;
  if (LastChild == c) LastChild = c->PrevSibling;
  if (c->PrevSibling) c->PrevSibling->NextSibling = c->NextSibling;
  c->Parent = nullptr;
  c->PrevSibling = nullptr;
  c->NextSibling = nullptr;
}

Document::Document() : arena_(16 * 1024) { root_ = newNode(NodeType::Document); }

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
  std::size_t size = sizeof(std::uint32_t);
  for (const Attribute& a : attrs) {
    for (std::string_view s : {a.Namespace, a.Key, a.Val}) size += lengthSize(s.size()) + s.size();
  }
  auto* block = static_cast<unsigned char*>(arena_.allocate(size, 1));
  auto count = static_cast<std::uint32_t>(attrs.size());
  std::memcpy(block, &count, sizeof count);
  unsigned char* p = block + sizeof count;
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

char* Document::allocate(std::size_t n) { return static_cast<char*>(arena_.allocate(n ? n : 1, 1)); }

}  // namespace markup
