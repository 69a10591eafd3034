// Writing a document tree back out as markup, in the exact form the reader
// expects of a content document.
#pragma once

#include <initializer_list>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "markup/node.h"

namespace markup {

struct RenderSettings {
  // A comment holding an XML declaration ("?xml ...?") is written back as the
  // declaration it came from.
  bool xmlDecl = false;
  // U+00A0 in text is written "&#160;", and html, svg, math, script and style
  // elements get the namespace and type attributes they lack.
  bool polyglot = false;
  // Every text is written as though each U+FFFD in it, found from its start
  // on, had been taken out.
  bool dropReplacement = false;
  // An element for which this holds is written as though it had been taken
  // out, with all below it; it is judged on the tree as it stands. Only
  // elements without an atom and those of atom skipAtom are asked, so that
  // most elements cost no call.
  bool (*skip)(const Node*) = nullptr;
  Atom skipAtom = 0;
};

// A render option sets one setting; options apply in order to the defaults.
struct RenderOption {
  enum Which { XMLDecl, Polyglot } which;
  bool value;
};
inline RenderOption RenderOptionXMLDecl(bool v) { return {RenderOption::XMLDecl, v}; }
inline RenderOption RenderOptionPolyglot(bool v) { return {RenderOption::Polyglot, v}; }

inline constexpr const char kRenderErrorNode[] = "html: cannot render an ErrorNode node";
inline constexpr const char kRenderUnknownNode[] = "html: unknown node type";
// "html: void element <%s> has child nodes"

// The elements whose text children are written exactly as they stand, since
// the parser read them as raw text: iframe, noembed, noframes, noscript,
// plaintext, script, style, xmp.
bool isRawTextElement(std::string_view name);
// The same for an element, judged by its atom, which every one of them has, so
// that a test on each text costs no call; one without an atom by its name.
inline bool isRawTextElement(const Node* el) {
  switch (el->DataAtom) {
    case 0:
      return isRawTextElement(el->Data);
    case atom::Iframe:
    case atom::Noembed:
    case atom::Noframes:
    case atom::Noscript:
    case atom::Plaintext:
    case atom::Script:
    case atom::Style:
    case atom::Xmp:
      return true;
    default:
      return false;
  }
}

// Writes n and everything below it to w. A dq::io::Buffer is written
// directly; any other writer through a 4096-byte buffer that is flushed only
// when the whole writing succeeded. The tree is left exactly as it was.
dq::Error RenderWithOptions(dq::io::Writer& w, const Node* n, std::initializer_list<RenderOption> options);
dq::Error RenderWithSettings(dq::io::Writer& w, const Node* n, const RenderSettings& settings);

}  // namespace markup
