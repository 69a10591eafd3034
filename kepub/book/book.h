// Converting one book, a file or an unpacked folder, into a KEPUB file that
// appears only when complete.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "kepub/converter.h"

namespace kepub {

// The output beside an input: NAME.epub gives NAME.kepub.epub, a folder NAME
// (or any other file) gives NAME.kepub.epub.
std::string outputName(const std::string& input);

// Converts `input` (an EPUB file or an unpacked EPUB folder) into `output`
// through a temporary file beside it, renamed into place only once the book
// is complete; on failure nothing is left behind.
dq::Error convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                      const std::string& output);

}  // namespace kepub
