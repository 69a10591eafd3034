// The tree in the text form of the html5lib tree-construction tests: one line
// per node, "| " and two spaces per level, attributes sorted under their
// element, template contents under "content".
#pragma once

#include <string>

#include "markup/node.h"

namespace markup {

// Dumps the children of n (normally the document node). Iterative, so any
// depth of nesting is fine.
std::string DumpTree(const Node* n);

}  // namespace markup
