// The steps of the blank title-page fix.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/xml/decoder.h"
#include "kepub/transform/transform.h"

namespace kepub {

// The id of the added page; its file name is this followed by ".xhtml".
inline constexpr std::string_view kTitlepageId = "lumquist-titlepage-dummy";
inline constexpr std::string_view kTitlepageMediaType = "application/xhtml+xml";

// The added page, exactly as written into the book.
std::string_view titlepageContent();

// Whether the first document of the reading order looks like neither a cover
// nor a title page. Only a package document that cannot be read is an error;
// every other obstacle answers false.
// A first document longer than this is judged by its start first, and parsed
// whole only when the start does not settle it.
inline constexpr std::size_t kTitlepageStartBytes = 64 << 10;

// The first document of the reading order as the rewritten package document
// would name it, read from the original one: its href, empty when there is
// none to judge, unset when only the rewritten document can tell.
TitlepageLead titlepageLead(const dq::xml::Document& original);

dq::Result<bool> transformDummyTitlepageRequired(dq::fs::Tree& tree, std::string_view packagePath,
                                                 dq::io::Reader& opf);

struct TitlepagePage {
  std::string name;                            // path inside the book
  std::unique_ptr<dq::io::Reader> content;
};

// The manifest and the spine the page is entered in; null where there is none.
dq::xml::Node* titlepageManifest(const dq::xml::Tree& opf);
dq::xml::Node* titlepageSpine(const dq::xml::Tree& opf);

// Enters the page in the manifest and first in the spine; `opf` is replaced by
// the rewritten package document (left as it was when it cannot be read).
// Given what transformOPF kept of `opf`, the entries are put into its bytes
// where writing the tree with them would put them, instead of reading it.
dq::Result<TitlepagePage> transformDummyTitlepageAdd(dq::io::Buffer& opf, std::string_view packagePath,
                                                     const RewrittenOPF* written = nullptr);

}  // namespace kepub
