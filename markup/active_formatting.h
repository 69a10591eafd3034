// The list of active formatting elements of tree construction: the b, i, a
// and such that are still open in the markup's sense, so that they can be
// reopened where misnested markup closed them, with the markers that cells,
// captions, templates and some others put in it. Beside the list it counts
// its elements by a signature of their name and attributes, so that a push
// looks for equal elements only when there could be three of them; a build
// with DQ_CHECK_INVARIANTS recounts that as the list changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markup/node.h"

namespace markup {

class ActiveFormattingElements {
 public:
  ActiveFormattingElements();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The element of entry i, or null for a marker.
  Node* operator[](std::size_t i) const { return entries_[i].node; }

  void pushMarker();
  // Pushes e, after taking out the earliest of three elements after the last
  // marker that are equal to it (same name, namespace and attributes).
  void push(Node* e);
  void clearToLastMarker();
  void remove(std::size_t i);
  // Puts e, a clone of the element of entry i, in that element's place.
  void replace(std::size_t i, Node* e);
  // Takes entry i out and puts e, a clone of its element, at `at` (a
  // position counted before the removal).
  void moveTo(std::size_t i, std::size_t at, Node* e);

  // The index of n's entry, or -1.
  long indexOf(const Node* n) const;
  // The index of the last element after the last marker that is an HTML
  // element of that name (a name without an atom when a is 0), or -1.
  long lastNamedAfterMarker(Atom a, std::string_view name) const;

  // Aborts, naming the cache, when one disagrees with a recount from the
  // list; `after` names the change just made.
  void verify(const char* after) const;

 private:
  struct Entry {
    Node* node;  // null for a marker
    std::uint64_t sig;  // equal for elements that count as equal
  };

  void insert(std::size_t i, Node* e, std::uint64_t sig);
  void erase(std::size_t i);
  void changed(const char* what);

  std::vector<Entry> entries_;
  // Entries by signature, kept only while the list is long (counted_): a
  // short list is searched, which costs less than the map's upkeep. It is
  // made at kCountFrom entries and dropped below half that, so a list that
  // hovers at one length does not make it again and again.
  static constexpr std::size_t kCountFrom = 32;
  bool counted_ = false;
  std::unordered_map<std::uint64_t, std::uint32_t> sigCount_;
  std::size_t sinceCheck_ = 0;  // changes since the last recount
};

}  // namespace markup
