// A strict, namespace-resolving XML reader for the small records the converter
// takes from a book (the container file, the package document). It reads a
// whole document of bounded size into a light tree of elements.
//
// What it accepts: well-formed XML in UTF-8 only (an encoding declaration that
// names anything else, in any letter case, is an error, and so is UTF-16); the
// predefined entities and character references only (a document that declares
// an entity is refused, so nothing is ever expanded and nothing external is
// loaded); namespace prefixes resolved through the document's declarations.
// Reading ends with the root element's end tag: whatever follows is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dq::xml {

// The views of an element and its attributes stay valid as long as the
// Document that holds them.
struct Attr {
  std::string_view space;  // namespace URI; empty for an unprefixed attribute
  std::string local;
  std::string_view value;  // entities and character references resolved
};

struct Element {
  std::string_view space;  // namespace URI; empty when the element has none
  std::string local;
  std::vector<Attr> attrs;               // in document order
  std::vector<std::size_t> children;     // positions in Document::elements()
  std::size_t parent = 0;                // position of the parent; the root's is its own (0)
  std::string text;                      // character data directly inside, concatenated
  int line = 0;                          // line of the start tag

  // The value of the attribute with this local name whatever its namespace
  // (the last of several wins); empty when there is none.
  std::string_view attr(std::string_view local) const;
  bool hasAttr(std::string_view local) const;
  bool is(std::string_view space_, std::string_view local_) const {
    return space == space_ && local == local_;
  }
};

struct Limits {
  std::size_t maxBytes = 16u << 20;     // document size
  std::size_t maxElements = 256u << 10;  // elements in the tree
};

// A parsed document. Elements live in one flat list in document order (the
// root first), so nothing walks or frees the tree recursively; the list grows
// in blocks, so a long one is never moved as it grows.
class Document {
 public:
  const Element& root() const { return elements_.front(); }
  const std::deque<Element>& elements() const { return elements_; }
  const Element& at(std::size_t i) const { return elements_[i]; }

  // The elements reached from `from` by following `path`, one local name per
  // level, every step in namespace `space`; in document order.
  // select(root, OPF, {"manifest", "item"}) gives every manifest item.
  std::vector<const Element*> select(const Element& from, std::string_view space,
                                     std::initializer_list<std::string_view> path) const;

  // The first child of `e` with this namespace and local name, or null.
  const Element* child(const Element& e, std::string_view space, std::string_view local) const;

 private:
  friend struct DecoderBuilder;
  std::deque<Element> elements_;
  // Namespace URIs and attribute values, freed with the document at once.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> strings_ =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
};

// Parses a whole document. Errors read "XML syntax error on line N: ..." for
// malformed input, and name the limit or the refused encoding otherwise.
Result<Document> parse(std::string_view data, const Limits& limits = {});
// The same, reading from r in pieces until the root element ends.
Result<Document> parse(io::Reader& r, const Limits& limits = {});

}  // namespace dq::xml
