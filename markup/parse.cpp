/*
 * Drains a reader into one string, bounds its size and hands the string to the document built from
 * it; bytes a caller already holds go to a tree builder with no size test here.
 */
#include "markup/parse.h"

#include <string>
#include <utility>

#include "markup/tree_builder.h"

namespace markup {

dq::Result<std::unique_ptr<Document>> ParseWithOptions(dq::io::Reader& source,
                                                       std::initializer_list<ParseOption> options) {
  ParseSettings settings;
  for (const ParseOption& o : options) {
    switch (o.which) {
      case ParseOption::Scripting: settings.scripting = o.value; break;
      case ParseOption::IgnoreBOM: settings.ignoreBOM = o.value; break;
      case ParseOption::LenientSelfClosing: settings.lenientSelfClosing = o.value; break;
    }
  }
  std::string input;
  input.reserve(4096);
  if (dq::Error err = dq::io::readAll(source, input)) return err;
  // Exactly 268435456 bytes is already refused; the largest input that passes is one byte less.
  if (input.size() >= kMaxParseInput) {
    return dq::Error("document of " + std::to_string(input.size()) + " bytes is too large to parse");
  }
  return ParseOwned(std::move(input), settings);
}

std::unique_ptr<Document> ParseBytes(std::string_view input, const ParseSettings& settings) {
  TreeBuilder builder(input, settings);
  return builder.build();
}

std::unique_ptr<Document> ParseOwned(std::string input, const ParseSettings& settings) {
  // The size is read before the next line moves the string away, and the view is taken before the
  // document itself moves into the builder.
  auto doc = std::make_unique<Document>(input.size());
  std::string_view held = doc->hold(std::move(input));
  TreeBuilder builder(std::move(doc), held, settings);
  return builder.build();
}

}  // namespace markup
