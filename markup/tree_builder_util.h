// Small helpers of tree construction shared by its source files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "markup/node.h"
#include "markup/tokenizer.h"
#include "internal/base/ascii.h"

namespace markup::detail {

inline bool isHtmlNode(const Node* n) { return n->Namespace.empty(); }
inline bool isHtmlNode(const Node* n, Atom a) { return n->DataAtom == a && n->Namespace.empty(); }

// The standard's ASCII whitespace: tab, line feed, form feed, carriage
// return, space.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

inline bool allSpace(std::string_view s) { return leadingSpace(s) == s.size(); }

// The whitespace characters of s, in order (s itself when it has nothing else).
inline std::string_view spacesOnly(std::string_view s, std::string& buf) {
  if (allSpace(s)) return s;
  buf.clear();
  for (char c : s) {
    if (isSpace(c)) buf.push_back(c);
  }
  return buf;
}

// s without its NUL characters (s itself when it has none).
inline std::string_view withoutNul(std::string_view s, std::string& buf) {
  if (s.find('\0') == std::string_view::npos) return s;
  buf.clear();
  for (char c : s) {
    if (c) buf.push_back(c);
  }
  return buf;
}

inline bool asciiPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && dq::ascii::equalFold(s.substr(0, prefix.size()), prefix);
}

// Whether the attributes hold a type attribute whose value is "hidden" in any
// letter case (the first type attribute counts).
inline bool hiddenInput(std::span<const Attribute> attrs) {
  for (const Attribute& a : attrs) {
    if (a.Key == "type") return dq::ascii::equalFold(a.Val, "hidden");
  }
  return false;
}

inline const Attribute* findAttr(std::span<const Attribute> attrs, std::string_view key) {
  for (const Attribute& a : attrs) {
    if (a.Key == key) return &a;
  }
  return nullptr;
}

// Whether a recount of a structure's caches is due after a change. A recount
// walks the whole structure, so it follows every change only up to kEvery
// entries (deeper than any book goes); beyond that it comes once every `size`
// changes, which keeps the parse of a hostile document linear.
inline bool recountDue(std::size_t& sinceLast, std::size_t size) {
  constexpr std::size_t kEvery = 128;
  if (size > kEvery && ++sinceLast < size) return false;
  sinceLast = 0;
  return true;
}

// The atom of an SVG or MathML element's name in lower case, as end tags
// name it (0 when that has none).
Atom lowerAtom(const Node* n);

// Equal for elements that the Noah's Ark clause counts as equal: same name,
// namespace and attributes in any order.
std::uint64_t formattingSignature(const Node* n);

// Special elements, in every namespace.
bool specialElement(const Node* n);

// MathML text integration points (mi, mo, mn, ms, mtext).
bool mathTextPoint(const Node* n);
// HTML integration points: SVG foreignObject, desc and title, and MathML
// annotation-xml with an HTML encoding.
bool htmlIntegrationPoint(const Node* n);

// Whether a doctype token puts the document in quirks mode.
bool quirksDoctype(const Token& doctype);

}  // namespace markup::detail
