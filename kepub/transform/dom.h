// Small tree functions shared by every content step, and the document-order
// walk they all use. Walks keep their own stack: a book decides how deep its
// tree is, never how deep our call stack grows.
#pragma once

#include <string_view>

#include "markup/atom.h"
#include "markup/node.h"

namespace kepub {

// The first element below n (n itself excluded) whose tag atom is tag, or
// whose atom is zero and whose lower-cased name is the tag's name.
markup::Node* findAtom(markup::Node* n, markup::Atom tag);

// The first element below n with a class attribute that includes token.
markup::Node* findClass(markup::Node* n, std::string_view token);

// n is an element with an attribute of exactly this key and value (the
// attribute's namespace is ignored).
bool matchAttr(const markup::Node* n, std::string_view key, std::string_view val);

// n holds nothing but white space and comments.
bool matchEmpty(const markup::Node* n);

// Every character of s (as UTF-8; invalid bytes are not white space) has the
// Unicode White_Space property. True for the empty string.
bool isSpace(std::string_view s);

// s, cut at single ASCII white-space characters (space, tab, LF, FF, CR),
// has a field equal to token.
bool includes(std::string_view s, std::string_view token);

// Appends a text node holding text as el's last child and returns el. The
// text is not copied: it must live as long as doc (use doc.copy otherwise).
// el must be an element; anything else aborts with "not an element node".
markup::Node* withText(markup::Document& doc, markup::Node* el, std::string_view text);

// Document-order walk from start (handled first). visit(node) returns true to
// have the node's children walked; it may insert siblings before the node or
// remove it (returning false), and nothing it inserts there is visited. The
// walk follows the tree's own links, so it needs no storage however large or
// deep the tree.
template <class Visit>
void walkTree(markup::Node* start, Visit&& visit) {
  markup::Node* n = start;
  for (;;) {
    // Where to go on from n, taken before the visit may move it.
    markup::Node* parent = n->Parent;
    markup::Node* next = n->NextSibling;
    if (visit(n) && n->FirstChild) {
      n = n->FirstChild;
      continue;
    }
    while (n != start && !next) {
      n = parent;
      if (n == start) return;
      parent = n->Parent;
      next = n->NextSibling;
    }
    if (n == start) return;
    n = next;
  }
}

}  // namespace kepub
