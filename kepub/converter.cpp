/*
 * Builds converters from options and forwards each entry point to the function that does the work,
 * passing the converter itself as the options where they are needed.
 */
#include "kepub/converter.h"

#include "kepub/convert/epub.h"
#include "kepub/convert/pipeline.h"

namespace kepub {

Converter NewConverterWithOptions(const std::vector<ConverterOption>& options) {
  Converter c;
  for (const ConverterOption& opt : options) {
    // Options run in the order given, so a later one overrides an earlier one on the same field.
    // An empty std::function is skipped, since calling it would throw.
    if (opt) opt(c);
  }
  return c;
}

Converter NewConverterWithOptions(std::initializer_list<ConverterOption> options) {
  return NewConverterWithOptions(std::vector<ConverterOption>(options));
}

Converter NewConverter() { return Converter(); }

Error Converter::Convert(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& tree) const {
  // The transforms refer to this converter's options, so it must stay alive and unchanged until
  // the call returns.
  return convertWith(ctx, sink, tree, transformsOf(*this), pool ? *pool : dq::sync::WorkerPool::process(),
                     limits.memoryBudget);
}

Error Converter::TransformContent(dq::io::Writer& w, dq::io::Reader& r) const {
  return transformContent(*this, w, r);
}

Error Converter::TransformOPF(dq::io::Writer& w, dq::io::Reader& r) const { return transformOPF(w, r); }

TitlepageResult Converter::TransformDummyTitlepage(dq::fs::Tree& tree, std::string_view packagePath,
                                                   dq::io::Buffer& opf) const {
  return transformDummyTitlepage(*this, tree, packagePath, opf);
}

bool Converter::TransformFileFilter(std::string_view name) const { return transformFileFilter(name); }

}  // namespace kepub
