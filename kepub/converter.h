// The EPUB-to-KEPUB converter: its options and entry points. A Converter is
// read-only once made and may serve several conversions at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"

namespace dq::zip {
struct FileHeader;
}

namespace kepub {

using dq::Error;

// What a conversion does with one entry of the input.
enum FileAction : int {
  FileActionCopy = 0,
  FileActionSkip = 1,
  FileActionContent = 2,
  FileActionOPF = 3,
};

// One output entry handed from the feeder or a worker to the writer.
struct File {
  std::int64_t Index = -1;                           // source entry, or -1 for a new entry
  std::shared_ptr<dq::zip::FileHeader> Header;       // only for Index == -1
  dq::io::Buffer* Bytes = nullptr;                   // new content; null means copy unchanged
  // Bytes already deflated at level 5 by the worker, with the CRC-32 of Bytes,
  // so that the single writer does not compress; null when not done.
  dq::io::Buffer* Deflated = nullptr;
  std::uint32_t CRC32 = 0;
};

// The result of the title-page fix.
struct TitlepageResult {
  std::string name;                        // path of the new entry
  std::unique_ptr<dq::io::Reader> content;  // its content
  bool add = false;
  Error err;
};

class Converter {
 public:
  // Options, in their documented order.
  std::vector<std::string> extraCSS;
  std::vector<std::string> extraCSSClass;
  bool smartPunctuation = false;
  std::vector<std::string> find;
  std::vector<std::string> replace;
  bool dummyTitlepageForce = false;
  bool dummyTitlepageForceValue = false;

  // Converts the book in `tree` into a KEPUB written to `sink` (not closed).
  Error Convert(const dq::Context& ctx, dq::io::Writer& sink, dq::fs::Tree& tree) const;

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
