// The three transforms a conversion runs on the documents of a book; each
// reads only the options it is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/xml/tree.h"
#include "kepub/transform/options.h"

namespace kepub {

// One content document: reads it from r, writes the KEPUB form to w.
dq::Error transformContent(const Options& o, dq::io::Writer& w, dq::io::Reader& r);

// The tree of the rewritten package document, kept for the title-page fix
// where reading the written bytes back would give the same tree, and where
// the manifest and the spine the page goes into stand in those bytes
// (element null where there is none).
struct RewrittenOPF {
  std::unique_ptr<dq::xml::Tree> tree;
  dq::xml::Tree::Mark manifest, spine;
};

// The package document: reads it from r, writes the rewritten form to w;
// keeps its tree in `kept`, when given, where that tree reads back the same.
dq::Error transformOPF(dq::io::Writer& w, dq::io::Reader& r, RewrittenOPF* kept = nullptr);

// The result of the title-page fix.
struct TitlepageResult {
  std::string name;                         // path of the new entry
  std::unique_ptr<dq::io::Reader> content;  // its content
  bool add = false;
  dq::Error err;
};

// What the title-page check needs from the package document, taken from the
// original one while planning (see titlepageLead); unset, the rewritten one is
// read for it.
using TitlepageLead = std::optional<std::string>;

// The blank title-page fix; may rewrite `opf` (the transformed package document),
// from the tree transformOPF kept of it, when there is one, instead of reading it.
TitlepageResult transformDummyTitlepage(const Options& o, dq::fs::Tree& tree, std::string_view packagePath,
                                        dq::io::Buffer& opf, const TitlepageLead& lead = {},
                                        RewrittenOPF* rewritten = nullptr);

}  // namespace kepub
