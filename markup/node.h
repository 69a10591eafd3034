// The document tree. Every node of one tree, and every string a node holds,
// lives in the arena of the Document that made it, so a whole tree is freed at
// once and building one costs little more than a pointer bump per node.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "markup/atom.h"

namespace markup {

enum class NodeType : std::uint8_t {
  Error = 0,
  Text = 1,
  Document = 2,
  Element = 3,
  Comment = 4,
  Doctype = 5,
  Raw = 6,
};

struct Attribute {
  std::string_view Namespace;
  std::string_view Key;
  std::string_view Val;
};

using AttrList = std::pmr::vector<Attribute>;

struct Node {
  explicit Node(std::pmr::memory_resource* mr) : Attr(mr) {}

  Node* Parent = nullptr;
  Node* FirstChild = nullptr;
  Node* LastChild = nullptr;
  Node* PrevSibling = nullptr;
  Node* NextSibling = nullptr;

  NodeType Type = NodeType::Error;
  Atom DataAtom = 0;
  std::string_view Data;
  std::string_view Namespace;
  AttrList Attr;

  // The child must be detached; it becomes the last child.
  void AppendChild(Node* c);
  // The new child must be detached; ref must be a child of this node, or null
  // to append.
  void InsertBefore(Node* newChild, Node* ref);
  // c must be a child of this node; it is left detached.
  void RemoveChild(Node* c);
};

// Owns one tree: its nodes and strings.
class Document {
 public:
  Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node.
  Node* root() const noexcept { return root_; }

  std::pmr::memory_resource* resource() noexcept { return &arena_; }

  // A detached node of the given kind; strings are not copied (see copy()).
  Node* newNode(NodeType type, std::string_view data = {}, Atom atom = 0,
                std::string_view ns = {});
  Node* newElement(std::string_view tag, Atom atom, std::string_view ns = {}) {
    return newNode(NodeType::Element, tag, atom, ns);
  }
  Node* newText(std::string_view text) { return newNode(NodeType::Text, text); }

  // Copies bytes into the arena; the view lives as long as the Document.
  std::string_view copy(std::string_view s);
  // Takes over the bytes a tree is built from, so that its strings may point
  // into them instead of into copies; returns them where they now lie.
  std::string_view hold(std::string bytes);
  // s itself when it lies in the held bytes, else copy(s).
  std::string_view own(std::string_view s) {
    auto at = reinterpret_cast<std::uintptr_t>(s.data());
    auto base = reinterpret_cast<std::uintptr_t>(held_.data());
    if (s.size() <= held_.size() && at >= base && at - base <= held_.size() - s.size()) return s;
    return copy(s);
  }
  // Reserves n bytes in the arena for the caller to fill.
  char* allocate(std::size_t n);

 private:
  std::pmr::monotonic_buffer_resource arena_;
  Node* root_;
  std::string held_;
};

// Programming errors of the tree operations: a broken precondition aborts with
// one of these messages.
inline constexpr const char kAppendAttached[] = "html: AppendChild called for an attached child Node";
inline constexpr const char kInsertAttached[] = "html: InsertBefore called for an attached child Node";
inline constexpr const char kRemoveNonChild[] = "html: RemoveChild called for a non-child Node";

}  // namespace markup
