#include "markup/node.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace markup {

namespace {

[[noreturn]] void fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool attached(const Node* n) { return n->Parent || n->PrevSibling || n->NextSibling; }

}  // namespace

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
  Node* n = new (mem) Node(&arena_);
  n->Type = type;
  n->Data = data;
  n->DataAtom = atom;
  n->Namespace = ns;
  return n;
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
