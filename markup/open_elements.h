// The stack of open elements of tree construction. Beside the stack it keeps
// indexes that answer the insertion modes' questions without a walk down a
// deep stack: how many elements of each name are open, and where the HTML,
// foreign and formatting elements sit. Only this class changes them; a build
// with DQ_CHECK_INVARIANTS recounts them from the stack as it changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markup/atom_table.h"
#include "markup/node.h"

namespace markup {

// The kinds of "has an element in scope": each stops at its own set of
// elements.
enum class Scope : std::uint8_t { Default, ListItem, Button, Table, Select };

class OpenElements {
 public:
  OpenElements();

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  // From 0, the html element, up to size() - 1, the current node.
  Node* operator[](std::size_t i) const { return nodes_[i]; }
  Node* current() const { return nodes_.back(); }

  void push(Node* n);
  void pop();
  // Pops until an HTML element of that name (of one of those names) has been
  // popped, or the stack is empty.
  void popUntil(Atom a);
  void popUntil(std::initializer_list<Atom> any);
  void popUntilNode(const Node* n);
  // Pops until n elements are left.
  void popTo(std::size_t n);
  // Pops until the current node is an HTML element that `context` accepts.
  void clearBackTo(bool (*context)(Atom));
  // Pops the elements that an end tag may close by implication, except an
  // element named `except`.
  void generateImpliedEndTags(Atom except = 0);
  void generateImpliedEndTagsThoroughly();
  void remove(std::size_t i);
  // Puts e, a clone of the formatting element at i, in that element's place.
  void replace(std::size_t i, Node* e);
  // Takes the element at i off the stack and puts e right above the element
  // that was at j (i < j), which moves the elements between down by one: how
  // the adoption agency moves a formatting element past its furthest block.
  void removeAndInsertAbove(std::size_t i, std::size_t j, Node* e);

  // The stack index of n, or -1.
  long indexOf(const Node* n) const;
  bool contains(const Node* n) const { return indexOf(n) >= 0; }
  // Whether an HTML element of that name is open.
  bool has(Atom a) const { return a < htmlCount_.size() && htmlCount_[a] != 0; }
  // The same for a name that may have no atom.
  bool hasNamed(Atom a, std::string_view name) const { return a ? has(a) : hasUnknown(name); }
  // Whether an SVG or MathML element whose lower-cased name is that is open
  // above the topmost HTML element.
  bool foreignNamedAboveHtml(Atom a, std::string_view name) const;
  // The index of the topmost HTML element of that name, or -1.
  long lastIndexOf(Atom a) const;
  bool hasInScope(Atom a, Scope s = Scope::Default) const;
  // Whether an element of one of those names is in scope.
  bool hasInScope(std::initializer_list<Atom> any, Scope s = Scope::Default) const;
  bool hasNodeInScope(const Node* n, Scope s = Scope::Default) const;
  // hasNodeInScope for an open formatting element, quick when no element
  // that bounds the default scope is open.
  bool formattingInScope(const Node* fe) const;
  // Whether n ends the search for an element in scope s.
  static bool boundary(const Node* n, Scope s);

  // Aborts, naming the index, when one disagrees with a recount from the
  // stack; `after` names the change just made.
  void verify(const char* after) const;

 private:
  bool hasUnknown(std::string_view name) const;
  bool plain(const Node* n) const;
  // push and pop for the others.
  [[gnu::noinline]] void pushRest(Node* n);
  [[gnu::noinline]] void popRest(Node* n);
  void count(const Node* n, int delta);
  // The part of count for the others.
  [[gnu::noinline]] void countRest(const Node* n, int delta);
  // The map's part of count, apart so that the common case stays small.
  [[gnu::noinline]] void countUnknown(std::string_view name, int delta);
  // The topmost open foreign element of n's lower-cased name.
  const Node*& foreignTop(const Node* n);
  // Notes the indices of the foreign and formatting elements at [from, to)
  // again.
  void reindex(std::size_t from, std::size_t to);
  // Called after each change.
  void changed(const char* what);

  std::vector<Node*> nodes_;
  // Open HTML elements by atom; index 0 counts those whose name has no atom,
  // and the map counts them by name.
  // Every atom has its place from the start, in the object itself: grown
  // atom by atom, or even got from the heap, the table was a cost that
  // showed on books of many short chapters.
  std::array<std::uint32_t, atomtable::kAtomCount + 1> htmlCount_{};
  std::unordered_map<std::string_view, std::uint32_t> htmlUnknown_;
  std::uint32_t foreignSpecial_ = 0;  // open SVG and MathML elements that bound scopes
  // So that an end tag in foreign content learns without a walk whether its
  // match lies above the topmost HTML element.
  std::vector<std::size_t> htmlAt_;  // stack indices of the HTML elements, ascending
  struct ForeignAt {
    std::size_t index;
    const Node* below;  // the next open foreign element of the same name down the stack
  };
  std::unordered_map<const Node*, ForeignAt> foreignAt_;
  // The topmost open foreign element by lower-cased name (atom, or the name
  // when it has none).
  std::vector<const Node*> foreignTopByAtom_;
  std::unordered_map<std::string_view, const Node*> foreignTopByName_;
  // The open HTML formatting elements, which the adoption agency looks up
  // anywhere in the stack.
  std::unordered_map<const Node*, std::size_t> formattingAt_;
  std::size_t hint_ = 0;  // where the adoption agency last put an element
  std::size_t sinceCheck_ = 0;  // changes since the last recount
  // The recount's storage.
  mutable std::vector<std::uint32_t> recount_;
  mutable std::vector<const Node*> topRecount_;
};

}  // namespace markup
