// The three transforms a conversion runs on the documents of a book; each
// reads only the options it is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "kepub/transform/options.h"

namespace kepub {

// One content document: reads it from r, writes the KEPUB form to w.
dq::Error transformContent(const Options& o, dq::io::Writer& w, dq::io::Reader& r);

// The package document: reads it from r, writes the rewritten form to w.
dq::Error transformOPF(dq::io::Writer& w, dq::io::Reader& r);

// The result of the title-page fix.
struct TitlepageResult {
  std::string name;                         // path of the new entry
  std::unique_ptr<dq::io::Reader> content;  // its content
  bool add = false;
  dq::Error err;
};

// The blank title-page fix; may rewrite `opf` (the transformed package document).
TitlepageResult transformDummyTitlepage(const Options& o, dq::fs::Tree& tree, std::string_view packagePath,
                                        dq::io::Buffer& opf);

}  // namespace kepub
