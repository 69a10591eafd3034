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

// Reads the source to its end and builds the tree. Fails only when the source
// fails; HTML syntax errors never do.
dq::Result<std::unique_ptr<Document>> ParseWithOptions(dq::io::Reader& source,
                                                       std::initializer_list<ParseOption> options);

// The same over bytes already in memory (the view must outlive the call only).
std::unique_ptr<Document> ParseBytes(std::string_view input, const ParseSettings& settings);

// The same over bytes the tree takes over: its text, names and values point
// into them wherever they stand in the input unchanged, so the document's
// text is not held twice.
std::unique_ptr<Document> ParseOwned(std::string input, const ParseSettings& settings);

}  // namespace markup
