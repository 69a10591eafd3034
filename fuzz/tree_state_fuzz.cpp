// Parses markup spelled one byte per piece from a vocabulary of the tags that
// drive the stack of open elements and the list of active formatting elements
// hardest: formatting elements and their misnesting, tables, templates,
// select, framesets, SVG and MathML with their integration points. The
// markup library of a fuzz build recounts the indexes of both after their
// changes and aborts on the first that disagrees.
//
// The first byte's low bits choose the settings. Then a lower-case letter is a
// start tag and the same letter in upper case its end tag; digits and
// punctuation are other pieces; any other byte stands for one of those.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "markup/parse.h"

namespace {

constexpr std::pair<char, std::string_view> kElements[] = {
    {'a', "a href=x"}, {'b', "b"},        {'c', "caption"},  {'d', "div"},    {'e', "template"},
    {'f', "frameset"}, {'g', "g"},        {'h', "h1"},       {'i', "i"},      {'j', "object"},
    {'k', "col"},      {'l', "li"},       {'m', "math"},     {'n', "nobr"},   {'o', "option"},
    {'p', "p"},        {'q', "foreignObject"}, {'r', "tr"},  {'s', "svg"},    {'t', "table"},
    {'u', "u"},        {'v', "colgroup"}, {'w', "select"},   {'x', "td"},     {'y', "form"},
    {'z', "noscript"},
};

constexpr std::pair<char, std::string_view> kPieces[] = {
    {'0', "<head>"},     {'1', "<body>"},        {'2', "</html>"},
    {'3', "<frame>"},    {'4', "<mi>"},          {'5', "<annotation-xml encoding=text/html>"},
    {'6', "<tbody>"},    {'7', "<b class=x>"},   {'8', "<optgroup>"},
    {'9', "<input type=hidden>"}, {' ', " "},    {'.', "x"},
    {',', "\t y "},      {'#', std::string_view("\0", 1)}, {'!', "<!--c-->"},
    {'<', "<!DOCTYPE html>"}, {'&', "<br>"},     {'/', "</br>"},
    {'*', "<x-a>"},      {'+', "</x-a>"},        {'?', "<desc>"},
    {'@', "<marquee>"},  {'^', "<ruby><rt>"},    {'%', "<textarea>t</textarea>"},
    {'$', "<font color=red>"}, {'=', "</p>"},    {'~', "<image>"},
};

struct Vocabulary {
  std::array<std::string, 256> piece;

  Vocabulary() {
    std::array<bool, 256> set{};
    for (auto [c, name] : kElements) {
      std::string_view bare = name.substr(0, name.find(' '));
      piece[static_cast<unsigned char>(c)] = "<" + std::string(name) + ">";
      piece[static_cast<unsigned char>(c - 'a' + 'A')] = "</" + std::string(bare) + ">";
      set[static_cast<unsigned char>(c)] = set[static_cast<unsigned char>(c - 'a' + 'A')] = true;
    }
    for (auto [c, text] : kPieces) {
      piece[static_cast<unsigned char>(c)] = std::string(text);
      set[static_cast<unsigned char>(c)] = true;
    }
    std::array<unsigned char, 256> used{};
    std::size_t n = 0;
    for (std::size_t c = 0; c < 256; ++c) {
      if (set[c]) used[n++] = static_cast<unsigned char>(c);
    }
    for (std::size_t c = 0; c < 256; ++c) {
      if (!set[c]) piece[c] = piece[used[c % n]];
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Vocabulary vocabulary;
  if (size == 0) return 0;
  markup::ParseSettings s;
  s.scripting = data[0] & 1;
  s.ignoreBOM = data[0] & 2;
  s.lenientSelfClosing = data[0] & 4;
  std::string html;
  for (std::size_t i = 1; i < size; ++i) html += vocabulary.piece[data[i]];
  markup::ParseBytes(html, s);
  return 0;
}
