// Tag atoms: a small fixed code for each well-known HTML, SVG and MathML
// element and attribute name, zero for every other name. Equal names give
// equal atoms, so the transforms compare tags by one integer.
#pragma once

#include <cstdint>
#include <string_view>

namespace markup {

using Atom = std::uint32_t;

// The atom of an exact (case-sensitive) name; 0 when the name is not in the table.
Atom lookupAtom(std::string_view name);

// The name of an atom; empty for 0.
std::string_view atomName(Atom a);

}  // namespace markup
