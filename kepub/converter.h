// The EPUB-to-KEPUB converter: its options and entry points. A Converter is
// read-only once made and may serve several conversions at the same time.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/sync/pool.h"
#include "kepub/convert/file.h"
#include "kepub/convert/limits.h"
#include "kepub/convert/source.h"
#include "kepub/transform/options.h"
#include "kepub/transform/transform.h"

namespace kepub {

using dq::Error;

// The options are the fields of Options, in their documented order; beside
// them, where and within what the conversions run, which changes no byte of
// their output.
class Converter : public Options {
 public:
  // Transforms the documents of every conversion; null means the process's
  // own pool (dq::sync::WorkerPool::process()), shared by all converters.
  dq::sync::WorkerPool* pool = nullptr;
  // The budget of each conversion. The document size is the sources' to
  // keep: give it to the ZipTree or FolderSource made for this converter.
  Limits limits;

  // Converts the book in `tree` into a KEPUB written to `sink` (not closed).
  // An archive (ZipTree) is its own source; any other tree is read through a
  // FolderSource. The calling thread writes and starts no other.
  Error Convert(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& tree) const;

  // One content document: reads it from r, writes the KEPUB form to w.
  Error TransformContent(dq::io::Writer& w, dq::io::Reader& r) const;

  // The package document: reads it from r, writes the rewritten form to w.
  Error TransformOPF(dq::io::Writer& w, dq::io::Reader& r) const;

  // The blank title-page fix; may rewrite `opf` (the transformed package document).
  TitlepageResult TransformDummyTitlepage(dq::fs::Tree& tree, std::string_view packagePath,
                                          dq::io::Buffer& opf) const;

  // True for an entry that is to be left out of the output.
  bool TransformFileFilter(std::string_view name) const;
};

using ConverterOption = std::function<void(Converter&)>;

Converter NewConverterWithOptions(std::initializer_list<ConverterOption> options);
Converter NewConverterWithOptions(const std::vector<ConverterOption>& options);
Converter NewConverter();

}  // namespace kepub
