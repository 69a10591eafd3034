// Parsing a whole HTML document into a document tree.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "markup/node.h"

namespace markup {

struct ParseSettings {
  bool scripting = true;
  bool ignoreBOM = false;
  bool lenientSelfClosing = false;
};

// A parse option sets one setting; options apply in order to the defaults.
struct ParseOption {
  enum Which { Scripting, IgnoreBOM, LenientSelfClosing } which;
  bool value;
};
inline ParseOption ParseOptionEnableScripting(bool v) { return {ParseOption::Scripting, v}; }
inline ParseOption ParseOptionIgnoreBOM(bool v) { return {ParseOption::IgnoreBOM, v}; }
inline ParseOption ParseOptionLenientSelfClosing(bool v) { return {ParseOption::LenientSelfClosing, v}; }

// The largest document the parser takes. The texts of its tree, even grown
// sevenfold by the content steps (a quote written as a character
// reference), stay below the 4 GiB a node's text may have.
inline constexpr std::size_t kMaxParseInput = std::size_t(256) << 20;

// Reads the source to its end and builds the tree. Fails when the source
// fails or holds kMaxParseInput bytes or more; HTML syntax errors never do.
dq::Result<std::unique_ptr<Document>> ParseWithOptions(dq::io::Reader& source,
                                                       std::initializer_list<ParseOption> options);

// The same over bytes already in memory (the view must outlive the call
// only), which must be fewer than kMaxParseInput.
std::unique_ptr<Document> ParseBytes(std::string_view input, const ParseSettings& settings);

// The same over bytes the tree takes over: its text, names and values point
// into them wherever they stand in the input unchanged, so the document's
// text is not held twice.
std::unique_ptr<Document> ParseOwned(std::string input, const ParseSettings& settings);

}  // namespace markup
