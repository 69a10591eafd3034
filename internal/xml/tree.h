// The XML element tree in which the package document is read, edited and
// written back. Reading is strict at the token level but keeps the document as
// written: prefixes are never resolved, end tags close whatever is open, and
// comments, directives and processing instructions survive byte for byte.
//
// Every node and every string of one tree lives in the arena of its Tree,
// so a tree of any depth is freed at once, without a walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dq::xml {

enum class NodeKind : std::uint8_t {
  Document,
  Element,
  Text,
  Comment,
  Directive,  // "<!...>", a document type declaration among them
  ProcInst,   // "<?target text?>", the XML declaration among them
};

struct Attribute {
  std::string_view prefix;  // as written, may be empty; "xmlns" for a declaration
  std::string_view local;
  std::string_view value;  // decoded
};

class Tree;

class Node {
 public:
  NodeKind kind() const noexcept { return kind_; }
  bool isElement() const noexcept { return kind_ == NodeKind::Element; }
  bool isText() const noexcept { return kind_ == NodeKind::Text; }

  Node* parent() const noexcept { return parent_; }
  Node* firstChild() const noexcept { return first_; }
  Node* lastChild() const noexcept { return last_; }
  Node* prevSibling() const noexcept { return prev_; }
  Node* nextSibling() const noexcept { return next_; }

  // Element: the name split at its first colon into the prefix and the local
  // name (kept whole, prefix empty, when a side would be empty). ProcInst: the
  // target is the local name.
  std::string_view prefix() const noexcept { return prefix_; }
  std::string_view local() const noexcept { return local_; }
  std::string_view target() const noexcept { return local_; }

  // Text: the decoded character data. Comment, Directive, ProcInst: the bytes
  // between the delimiters (after the target and its spaces for a ProcInst).
  std::string_view data() const noexcept { return data_; }

  // Text made only of spaces, tabs, line feeds and carriage returns (or empty).
  bool whitespace() const noexcept { return whitespace_; }

  std::span<const Attribute> attrs() const noexcept { return {attrs_, nattrs_}; }

  // The first attribute with this local name, whatever its prefix; null if none.
  const Attribute* attr(std::string_view local) const noexcept;
  // Its value, or `def` when there is none.
  std::string_view attrValue(std::string_view local, std::string_view def = {}) const noexcept;

 private:
  friend class Tree;
  Node() = default;

  NodeKind kind_ = NodeKind::Document;
  bool whitespace_ = false;
  std::uint32_t nattrs_ = 0;
  std::uint32_t capAttrs_ = 0;
  Node* parent_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
  std::string_view prefix_;
  std::string_view local_;
  std::string_view data_;
  Attribute* attrs_ = nullptr;
};

class Tree {
 public:
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Reads a whole document. Errors read "XML syntax error on line N: ...".
  static Result<std::unique_ptr<Tree>> read(std::string_view input);

  // The document node, and its first element child (null when there is none).
  Node* node() const noexcept { return doc_; }
  Node* root() const noexcept;

  // Detached nodes; the strings are copied into the tree.
  Node* newElement(std::string_view prefix, std::string_view local);
  Node* newText(std::string_view data);
  Node* newComment(std::string_view data);
  Node* newDirective(std::string_view data);
  Node* newProcInst(std::string_view target, std::string_view data);

  // A new element appended as the last child of `parent`.
  Node* createElement(Node* parent, std::string_view prefix, std::string_view local);

  // Replaces the value of the attribute with the same prefix and local name in
  // its place, or appends a new attribute.
  void setAttr(Node* e, std::string_view prefix, std::string_view local, std::string_view value);
  void setPrefix(Node* e, std::string_view prefix);
  // Replaces all attributes of e at once (strings copied), in exactly the
  // space they need; the list must not repeat a name.
  void setAttrs(Node* e, std::span<const Attribute> attrs);

  // `child` must be detached; a broken precondition aborts.
  void appendChild(Node* parent, Node* child);
  // Inserts before the child now at `index`, or appends when index is past the end.
  void insertChild(Node* parent, std::size_t index, Node* child);
  // `child` must be a child of `parent`; it is left detached.
  void removeChild(Node* parent, Node* child);

  // Drops all whitespace-only text, then starts every element, comment,
  // directive and processing instruction on a line of its own, `unit` spaces
  // per level (the first one of the document stays where it is), and puts an
  // end tag on a line of its own unless the element ends with text.
  void indent(std::size_t unit);

  // Writes the tree. The sink's first error is returned unchanged.
  Error write(io::Writer& w) const;

  // Where an element of the tree stands in the written bytes: just after its
  // start tag, and where its end tag starts (for an element written as
  // "<a/>", both just after it).
  struct Mark {
    const Node* element = nullptr;
    std::size_t afterStart = 0;
    std::size_t beforeEnd = 0;
  };
  // The same, noting where each of `marks` stands.
  Error write(io::Writer& w, std::span<Mark> marks) const;

  // Whether read() of what write() gives builds this same tree, so that one
  // holding both need not read the bytes back. It does not when a text or an
  // attribute value holds a carriage return (read back as a line feed) or a
  // character the writer replaces, when a text is empty (read back as none),
  // or when two texts are adjacent (read back as one). Names, comments,
  // directives and processing instructions are taken as read() makes them.
  bool readsBackSame() const;

  // Copies s into the tree; the view lives as long as the tree.
  std::string_view copy(std::string_view s);

 private:
  Node* newNode(NodeKind kind);
  static void link(Node* parent, Node* before, Node* child);

  std::pmr::monotonic_buffer_resource arena_;
  Node* doc_;
};

// Abort messages for broken preconditions of the tree operations.
inline constexpr const char kAttachAttached[] = "xml: attaching a node that is already attached";
inline constexpr const char kRemoveNonChild[] = "xml: removing a node that is not a child";

// A compiled selection: "/a/b" (children), "//a" (at any depth), a local name
// or "*" per step, and an optional "[@name='value']" (or double quotes) per
// step. Names are compared by local name only, values exactly.
class Path {
 public:
  static Result<Path> compile(std::string_view expr);
  // For fixed expressions of the program: a bad one aborts.
  static Path mustCompile(std::string_view expr);

  Path() = default;

 private:
  struct Step {
    bool anyDepth = false;
    std::string name;  // "*" matches any element
    bool hasPred = false;
    std::string predAttr;
    std::string predValue;
  };
  std::vector<Step> steps_;

  friend std::vector<Node*> selectAll(const Tree& doc, const Path& path);
  friend Node* selectFirst(const Tree& doc, const Path& path);
  bool matches(const Step& s, const Node* e) const;
};

// Matches ordered nearer the root first, then in document order; each once.
std::vector<Node*> selectAll(const Tree& doc, const Path& path);
Node* selectFirst(const Tree& doc, const Path& path);

// The first element, in the same order, that has an attribute with local
// name "id" (any prefix) whose value is exactly `id`.
Node* findById(const Tree& doc, std::string_view id);

}  // namespace dq::xml
