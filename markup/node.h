// The document tree. Every node of one tree, and every string a node holds,
// lives in the arena of the Document that made it, so a whole tree is freed at
// once and building one costs little more than a pointer bump per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory_resource>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/copy.h"
#include "internal/base/scan.h"
#include "markup/atom.h"
#include "markup/escaped.h"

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

// An element's attributes, packed into one block of its document's arena: a
// count, then for each its namespace, key and value as a length and the
// bytes; counts and lengths take 7 bits a byte, the high bit set on all
// bytes but the last. A page of short spans would otherwise spend more on its attribute
// lists than on its text. A block never changes once made, so elements of
// one document may share it; the Document makes new ones. What the list
// yields points into the block.
//
// A list made from a pattern may instead be held as a start tag holds it:
// a zero byte (no packed list starts so: an empty list has no block), the
// count, the length of the text, then ` key="value"` for each, no key holding
// '=' and no value a byte that a writer would replace. The serialiser copies
// that text as it stands.
class AttrList {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = const Attribute*;
    using reference = const Attribute&;

    iterator() = default;
    const Attribute& operator*() const { return a_; }
    const Attribute* operator->() const { return &a_; }
    [[gnu::always_inline]] iterator& operator++() {
      --left_;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    // Only iterators of one list compare.
    bool operator==(const iterator& o) const { return left_ == o.left_; }

   private:
    friend class AttrList;
    // Inline throughout: the serialiser walks every list, and a call per
    // list costs about as much as reading it.
    [[gnu::always_inline]] iterator(const unsigned char* p, std::size_t left, bool written)
        : p_(p), left_(left), written_(written) {
      load();
    }
    [[gnu::always_inline]] void load() {
      if (!left_) return;
      if (written_) {
        loadWritten();
        return;
      }
      a_.Namespace = take();
      a_.Key = take();
      a_.Val = take();
    }
    // ` key="value"`: the key ends at the first '=', the value at its quote.
    // Out of line: the writer copies such a list whole, and hardly anything
    // else reads one.
    [[gnu::noinline]] void loadWritten() {
      const char* key = reinterpret_cast<const char*>(p_) + 1;
      const char* eq = key;
      while (*eq != '=') ++eq;
      const char* val = eq + 2;
      const char* quote = val;
      while (*quote != '"') ++quote;
      a_.Namespace = {};
      a_.Key = std::string_view(key, static_cast<std::size_t>(eq - key));
      a_.Val = std::string_view(val, static_cast<std::size_t>(quote - val));
      p_ = reinterpret_cast<const unsigned char*>(quote + 1);
    }
    [[gnu::always_inline]] std::string_view take() {
      std::size_t n = length(p_);
      std::string_view s(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      return s;
    }

    const unsigned char* p_ = nullptr;
    std::size_t left_ = 0;
    bool written_ = false;
    Attribute a_;
  };

  std::size_t size() const noexcept {
    if (!block_) return 0;
    if (!block_[0]) return block_[1];
    const unsigned char* p = block_;
    return length(p);
  }
  bool empty() const noexcept { return !block_; }
  [[gnu::always_inline]] iterator begin() const {
    if (!block_) return iterator();
    if (!block_[0]) return iterator(block_ + 3, block_[1], true);
    const unsigned char* p = block_;
    std::size_t n = length(p);
    return iterator(p, n, false);
  }
  // The list as a start tag holds it, ` key="value"` for each, when it was
  // made so; else empty.
  std::string_view written() const noexcept {
    if (!block_ || block_[0]) return {};
    return {reinterpret_cast<const char*>(block_ + 3), block_[2]};
  }
  iterator end() const { return iterator(); }
  // The i-th attribute; i must be below size().
  Attribute operator[](std::size_t i) const {
    iterator it = begin();
    while (i--) ++it;
    return *it;
  }

 private:
  friend class Document;
  // Reads a count or length at p and steps over it.
  [[gnu::always_inline]] static std::size_t length(const unsigned char*& p) noexcept {
    std::size_t n = *p++;
    if (n & 0x80) n = longLength(n, p);  // 128 or more: seldom
    return n;
  }
  static std::size_t longLength(std::size_t first, const unsigned char*& p) noexcept {
    std::size_t n = first & 0x7F;
    for (unsigned shift = 7;; shift += 7) {
      unsigned char b = *p++;
      n |= std::size_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return n;
    }
  }

  const unsigned char* block_ = nullptr;  // null for none
};

// An element's namespace: none for HTML, "svg" or "math"; it reads as that
// name. Any other name aborts with kUnknownNamespace.
class ElementNamespace {
 public:
  constexpr ElementNamespace() = default;
  // NOLINTNEXTLINE: converts as the name it stands for
  ElementNamespace(std::string_view name) {
    if (!name.empty()) code_ = codeOf(name);  // most elements are HTML: no search for them
  }
  operator std::string_view() const noexcept;  // NOLINT
  bool empty() const noexcept { return code_ == 0; }
  friend bool operator==(ElementNamespace a, ElementNamespace b) { return a.code_ == b.code_; }
  friend bool operator==(ElementNamespace a, std::string_view b) { return std::string_view(a) == b; }

 private:
  static std::uint8_t codeOf(std::string_view name);
  std::uint8_t code_ = 0;
};

// A node's text or name: a string_view with a 32-bit length, so that the
// node's small fields share its 16 bytes. The parser takes documents below
// kMaxParseInput, which keeps every text below 4 GiB.
class NodeData {
 public:
  constexpr NodeData() = default;
  NodeData(std::string_view s) : p_(s.data()), n_(static_cast<std::uint32_t>(s.size())) {  // NOLINT
    if constexpr (sizeof(std::size_t) > sizeof(std::uint32_t)) {
      if (s.size() > UINT32_MAX) tooLong();
    }
  }
  operator std::string_view() const noexcept { return {p_, n_}; }  // NOLINT
  std::string_view view() const noexcept { return {p_, n_}; }
  const char* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  bool empty() const noexcept { return n_ == 0; }
  char operator[](std::size_t i) const noexcept { return p_[i]; }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  friend bool operator==(NodeData a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(NodeData a, NodeData b) noexcept { return a.view() == b.view(); }

 private:
  [[noreturn]] static void tooLong();
  const char* p_ = nullptr;
  std::uint32_t n_ = 0;
} __attribute__((packed, aligned(4)));

struct Node {
  Node* Parent = nullptr;
  Node* FirstChild = nullptr;
  Node* NextSibling = nullptr;

  // The previous sibling; null for the first child (and a detached node).
  Node* PrevSibling() const noexcept { return Parent && Parent->FirstChild != this ? prev_ : nullptr; }
  Node* LastChild() const noexcept { return FirstChild ? FirstChild->prev_ : nullptr; }

  NodeData Data;
  std::uint16_t DataAtom = 0;  // an Atom: every one is below 2^16
  NodeType Type = NodeType::Error;
  ElementNamespace Namespace;
  AttrList Attr;  // set through the Document

  // The child must be detached; it becomes the last child.
  void AppendChild(Node* c);
  // The new child must be detached; ref must be a child of this node, or null
  // to append.
  void InsertBefore(Node* newChild, Node* ref);
  // c must be a child of this node; it is left detached.
  void RemoveChild(Node* c);
  // Makes the children of `from` this node's, in their order; this node must
  // have none.
  void TakeChildren(Node* from);
  // The new child (detached) takes the place of old, a child of this node,
  // which is left detached.
  void ReplaceChild(Node* newChild, Node* old);

 private:
  // The previous sibling, or for the first child the last one: the last
  // child is one step away without a link of its own.
  Node* prev_ = nullptr;
};

// A summary of the class names a document's attribute lists hold: a name
// never given says no for certain, while a name that was may share its bits
// with others. Names are cut at ASCII white space, as HTML cuts them.
class ClassNames {
 public:
  void add(std::string_view classValue) noexcept;
  void add(const ClassNames& o) noexcept {
    for (std::size_t i = 0; i < std::size(bits_); ++i) bits_[i] |= o.bits_[i];
  }
  // False when no class value added has name among its names; an empty name
  // always may be there.
  bool mayHave(std::string_view name) const noexcept;

 private:
  std::uint64_t bits_[4] = {};
};

// An attribute list that many elements share but for the value of its last
// attribute, packed once, so that giving it to an element is one copy.
class AttrPattern {
 public:
  // attrs must not be empty; the value of the last one is not used.
  explicit AttrPattern(std::span<const Attribute> attrs);
  AttrPattern(std::initializer_list<Attribute> attrs) : AttrPattern(std::span(attrs.begin(), attrs.size())) {}

 private:
  friend class Document;
  // Bounds of a list held as a start tag holds it: its count and length each
  // take a byte.
  static constexpr std::size_t kMaxWritten = 255;
  // A value without any byte that a writer replaces.
  [[gnu::always_inline]] static bool writableValue(std::string_view s) {
    return !Escaped<>::anyShort(s.data(), s.size());
  }
  std::string head_;  // the packed list up to the last value's length
  // The list as a start tag holds it, up to the last value, when it may be
  // held so (see AttrList); else empty.
  std::string written_;
  std::size_t count_ = 0;
  ClassNames classes_;  // of the attributes before the last
  bool lastIsClass_ = false;
};

// Owns one tree: its nodes and strings.
class Document {
 public:
  Document();
  // A tree to be built from about inputSize bytes: its first blocks are cut
  // to that size.
  explicit Document(std::size_t inputSize);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document node.
  Node* root() const noexcept { return root_; }

  // A detached node of the given kind; strings are not copied (see copy()).
  Node* newNode(NodeType type, std::string_view data = {}, Atom atom = 0, std::string_view ns = {}) {
    // Nodes are cut from blocks of their own: one compare a node, as
    // parsing and the span step make hundreds of thousands.
    Node* n = nodeNext_ != nodeEnd_ ? nodeNext_++ : moreNodes();
    new (n) Node();
    n->Type = type;
    n->Data = data;
    n->DataAtom = atom;
    n->Namespace = ns;
    return n;
  }
  Node* newElement(std::string_view tag, Atom atom, std::string_view ns = {}) {
    return newNode(NodeType::Element, tag, atom, ns);
  }
  Node* newText(std::string_view text) { return newNode(NodeType::Text, text); }

  // Gives n (an element or doctype of this document) these attributes, in
  // this order; their bytes are copied.
  void setAttrs(Node* n, std::span<const Attribute> attrs);
  void setAttrs(Node* n, std::initializer_list<Attribute> attrs) { setAttrs(n, std::span(attrs.begin(), attrs.size())); }
  // Gives n the pattern's attributes, the last one with the value lastVal
  // (copied).
  [[gnu::always_inline]] void setAttrs(Node* n, const AttrPattern& pattern, std::string_view lastVal) {
    // Inline: the span step gives every sentence's span its list.
    const std::string& written = pattern.written_;
    if (written.empty() || lastVal.size() >= AttrPattern::kMaxWritten - written.size() ||
        !AttrPattern::writableValue(lastVal)) {
      setAttrsMore(n, pattern, lastVal);
      return;
    }
    // The serialiser copies this text whole: the packed list would be read
    // and its values scanned again for every element.
    const std::size_t size = written.size() + lastVal.size() + 1;
    auto* block = reinterpret_cast<unsigned char*>(allocate(3 + size));
    block[0] = 0;
    block[1] = static_cast<unsigned char>(pattern.count_);
    block[2] = static_cast<unsigned char>(size);
    dq::copyBytes(block + 3, written.data(), written.size());
    dq::copyBytes(block + 3 + written.size(), lastVal.data(), lastVal.size());
    block[3 + size - 1] = '"';
    n->Attr.block_ = block;
    addClasses(pattern, lastVal);
  }
  // Appends one attribute to n's.
  void addAttr(Node* n, const Attribute& a);
  // Replaces the value of n's i-th attribute.
  void setAttrVal(Node* n, std::size_t i, std::string_view val);

  // False when no class attribute (of any namespace) this Document packed
  // has name among its names; true may be wrong. A list taken over from
  // another Document's node is not seen.
  bool mayHaveClass(std::string_view name) const noexcept { return classes_.mayHave(name); }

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
  char* allocate(std::size_t n) {
    // Short strings and attribute lists are cut from blocks of their own.
    if (n && n <= static_cast<std::size_t>(bytesEnd_ - bytesNext_)) {
      char* p = bytesNext_;
      bytesNext_ += n;
      return p;
    }
    return allocateMore(n);
  }

 private:
  // Starts a new block of nodes and returns its first.
  Node* moreNodes();
  // setAttrs(pattern) as a packed list.
  void setAttrsMore(Node* n, const AttrPattern& pattern, std::string_view lastVal);
  void addClasses(const AttrPattern& pattern, std::string_view lastVal) {
    classes_.add(pattern.classes_);
    if (pattern.lastIsClass_) classes_.add(lastVal);
  }
  // allocate() when the current block of bytes is short.
  char* allocateMore(std::size_t n);

  std::pmr::monotonic_buffer_resource arena_;  // nodes
  Node* nodeNext_ = nullptr;  // the free part of the current block of nodes
  Node* nodeEnd_ = nullptr;
  // Strings and attribute lists, apart from the nodes so that they cost no
  // padding between them.
  std::pmr::monotonic_buffer_resource bytes_;
  char* bytesNext_ = nullptr;  // the free part of the current block of bytes
  char* bytesEnd_ = nullptr;
  ClassNames classes_;
  Node* root_;
  std::string held_;
};

// Programming errors of the tree operations: a broken precondition aborts with
// one of these messages.
inline constexpr const char kAppendAttached[] = "html: AppendChild called for an attached child Node";
inline constexpr const char kInsertAttached[] = "html: InsertBefore called for an attached child Node";
inline constexpr const char kRemoveNonChild[] = "html: RemoveChild called for a non-child Node";
inline constexpr const char kDataTooLong[] = "html: node text of 4 GiB or more";
inline constexpr const char kUnknownNamespace[] = "html: element namespace is not svg or math";
inline constexpr const char kEmptyPattern[] = "html: attribute pattern of no attributes";

}  // namespace markup
