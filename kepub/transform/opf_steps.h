// The steps of the package document rewrite, each in place on the tree.
#pragma once

#include "internal/xml/tree.h"

namespace kepub {

// Marks the element carrying the cover id (from the EPUB 2 cover meta, else
// "cover") with properties="cover-image".
void transformOPFCoverImage(dq::xml::Tree& doc);

// Drops calibre's timestamp metas and its book-producer contributor entries.
void transformOPFCalibreMeta(dq::xml::Tree& doc);

}  // namespace kepub
