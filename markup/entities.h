// Character references: the named references of HTML and the numeric ones,
// decoded the way the tokenizer decodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace markup {

// Appends `in` to `out` with every character reference decoded as in text
// content (named references with or without their ";" where HTML allows it,
// numeric references with HTML's replacements). Nothing else changes.
void unescapeText(std::string_view in, std::string& out);

// The same with the rules of attribute values: a named reference written
// without its ";" stays as written when "=" or a letter or digit follows it.
void unescapeAttribute(std::string_view in, std::string& out);

// Decodes the character reference at the start of `in`, which begins with
// '&'. On success appends the replacement to `out` and returns how many bytes
// of `in` the reference takes; returns 0, appending nothing, when the '&'
// starts no reference and stands for itself.
std::size_t decodeCharRef(std::string_view in, bool inAttribute, std::string& out);

// Appends the character a numeric reference to `cp` stands for: U+FFFD for
// zero, surrogates and values above U+10FFFF, the windows-1252 reading for
// 0x80 to 0x9F, the code point itself otherwise.
void appendNumericRef(std::uint32_t cp, std::string& out);

// The UTF-8 replacement of a named reference given exactly (without "&",
// with its ";" if written); empty when there is no such name.
std::string_view lookupEntity(std::string_view name);

}  // namespace markup
