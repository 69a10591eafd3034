/*
 * Builds a Converter by applying options to a default one, runs a conversion by passing its
 * transforms and the CPU count to convertWith, and tells by name which entries are junk.
 */
#include "kepub/converter.h"

#include "internal/fs/path.h"
#include "kepub/convert/pipeline.h"

namespace kepub {

Converter NewConverterWithOptions(const std::vector<ConverterOption>& options) {
  Converter c;
  for (const ConverterOption& opt : options) {
    // Options run in list order, each on the result of those before; an empty one is passed over.
    if (opt) opt(c);
  }
  return c;
}

Converter NewConverterWithOptions(std::initializer_list<ConverterOption> options) {
  // The explicit vector picks the overload above; passing the list itself would call this function
  // again without end.
  return NewConverterWithOptions(std::vector<ConverterOption>(options));
}

Converter NewConverter() { return Converter(); }

Error Converter::Convert(const dq::Context& ctx, dq::io::Writer& sink, dq::fs::Tree& tree) const {
  return convertWith(ctx, sink, tree, transformsOf(*this), cpuCount());
}

bool Converter::TransformFileFilter(std::string_view name) const {
  const std::string base = dq::fs::base(name);
  if (base == ".DS_STORE" || base == "Thumbs.db" || base == "thumbs.db" || base == "iTunesArtwork.plist" ||
      base == "iTunesMetadata.plist" || base == "calibre_bookmarks.txt") {
    return true;
  }
  return dq::fs::dir(name) == "__MACOSX";
}

}  // namespace kepub
