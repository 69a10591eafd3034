/*
 * Checks how character references become UTF-8 text, from whole strings down to a single reference
 * and a bare name lookup. Two small helpers give the whole-string calls a fresh output string, and
 * the tables run their inputs through both, as text content and as an attribute value, because a
 * legacy name without its semicolon can be read differently in the two. Numeric references have
 * one expected result for both. The calls append to their output, so a test may carry one string
 * across several calls.
 */
#include "markup/entities.h"

#include <gtest/gtest.h>

#include <string>

namespace markup {
namespace {

std::string text(std::string_view in) {
  std::string out;
  unescapeText(in, out);
  return out;
}

std::string attr(std::string_view in) {
  std::string out;
  unescapeAttribute(in, out);
  return out;
}

TEST(Entities, UnescapeTextAppends) {
  std::string out = "x";
  unescapeText("&lt;y", out);
  EXPECT_EQ(out, "x<y");
}

TEST(Entities, NamedReferences) {
  struct Case {
    const char* in;
    const char* text;  // in text content
    const char* attr;  // in an attribute value
  };
  // The two columns differ where a legacy name without ";" is followed by a letter, a digit or
  // "=". In "&notit;" the longest known name is "not": text gives the sign and then "it;", while
  // an attribute keeps the whole as written because "i" follows.
  for (Case c : std::initializer_list<Case>{
           {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'", "&<>\"'"},
           {"&AMP; &Aacute; &aacute;", "& \xC3\x81 \xC3\xA1", "& \xC3\x81 \xC3\xA1"},
           {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3", "\xE2\x88\xB3"},
           {"&nvlt;", "<\xE2\x83\x92", "<\xE2\x83\x92"},            // two code points
           {"&Afr;", "\xF0\x9D\x94\x84", "\xF0\x9D\x94\x84"},        // outside the BMP
           {"&amp", "&", "&"},                                      // legacy name at the end
           {"&ampx", "&x", "&ampx"},                                // legacy name before a letter
           {"&amp=", "&=", "&amp="},                                // ... before "="
           {"&amp;x", "&x", "&x"},                                  // with ";" always
           {"&amp-", "&-", "&-"},                                   // ... before anything else
           {"&notit;", "\xC2\xACit;", "&notit;"},                   // longest legacy prefix
           {"&notin;", "\xE2\x88\x89", "\xE2\x88\x89"},
           {"&copy2", "\xC2\xA9" "2", "&copy2"},
           {"&bogus; & &; &=", "&bogus; & &; &=", "&bogus; & &; &="},  // no such name
           {"&fjlig;", "fj", "fj"},
           {"&lt", "<", "<"},
           {"&l", "&l", "&l"},
       }) {
    EXPECT_EQ(text(c.in), c.text) << c.in;
    EXPECT_EQ(attr(c.in), c.attr) << c.in;
  }
}

TEST(Entities, NumericReferences) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The 150 in "&#150;" is decimal for 0x96, which windows-1252 gives to the en dash, U+2013.
  for (Case c : std::initializer_list<Case>{
           {"&#65;&#x42;&#X43;", "ABC"},
           {"&#65x", "Ax"},                                     // no ";" still decodes
           {"&#x1F600;", "\xF0\x9F\x98\x80"},
           {"&#0;", "\xEF\xBF\xBD"},                             // zero
           {"&#xD800;&#xDFFF;", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // surrogates
           {"&#x110000;", "\xEF\xBF\xBD"},                       // beyond Unicode
           {"&#99999999999999999999;", "\xEF\xBF\xBD"},          // does not overflow back into range
           {"&#x80;&#x9F;&#150;", "\xE2\x82\xAC\xC5\xB8\xE2\x80\x93"},  // windows-1252 reading
           {"&#x81;", "\xC2\x81"},                               // no windows-1252 character: kept
           {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
           {"&#;&#x;&#xg;&#a", "&#;&#x;&#xg;&#a"},               // no digits: as written
       }) {
    EXPECT_EQ(text(c.in), c.out) << c.in;
    EXPECT_EQ(attr(c.in), c.out) << c.in;
  }
}

TEST(Entities, DecodeCharRefReportsLength) {
  // One string collects the output of the calls below, so the three matches add up and the two
  // zero results must leave it unchanged.
  std::string out;
  EXPECT_EQ(decodeCharRef("&amp;rest", false, out), 5u);
  // The length takes in the ampersand and stops before "it;".
  EXPECT_EQ(decodeCharRef("&notit;", false, out), 4u);
  EXPECT_EQ(decodeCharRef("&#x41z", false, out), 5u);
  EXPECT_EQ(out, "&\xC2\xAC" "A");
  EXPECT_EQ(decodeCharRef("&ampx", true, out), 0u);
  EXPECT_EQ(decodeCharRef("&", false, out), 0u);
  EXPECT_EQ(out, "&\xC2\xAC" "A");
}

TEST(Entities, LookupEntity) {
  // The name is passed without "&" but with its ";" if it has one, and an empty result means that
  // there is no such name.
  EXPECT_EQ(lookupEntity("amp;"), "&");
  EXPECT_EQ(lookupEntity("amp"), "&");
  EXPECT_EQ(lookupEntity("Abreve;"), "\xC4\x82");
  EXPECT_EQ(lookupEntity("Abreve"), "");  // only with ";"
  EXPECT_EQ(lookupEntity("AMp;"), "");    // names are case-sensitive
}

}  // namespace
}  // namespace markup
