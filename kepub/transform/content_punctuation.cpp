/*
 * Turns straight quotes, runs of hyphens and runs of dots in the body's text into typographic
 * characters, one text node at a time. A single pass chooses each quote from what stood before it
 * and what comes next, and each dash or ellipsis from the length of its run. It writes character
 * references, which are resolved to plain characters before the node takes the new text. Nothing
 * carries over between nodes: each text is judged as if it followed a space.
 */
#include <cstdio>
#include <cstdlib>

#include "kepub/transform/content_steps.h"
#include "internal/base/utf8.h"
#include "kepub/transform/dom.h"
#include "markup/entities.h"
#include "markup/render.h"

namespace kepub {

using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

namespace {

// What stands before a quote decides whether it opens or closes.
enum class Before { Space, Opener, Word };

Before classOf(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case 0xA0: case 0x2002: case 0x2003: case 0x2009:
      return Before::Space;
    case '(': case '[': case '{': case 0x2013: case 0x2014: case 0x2018: case 0x201C:
      return Before::Opener;
    default:
      return Before::Word;
  }
}

bool isSpaceOrEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return true;
  return classOf(dq::utf8::decode(t, i).r) == Before::Space;
}

bool isDigit(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

std::size_t runOf(std::string_view t, std::size_t i, char c) {
  std::size_t j = i;
  while (j < t.size() && t[j] == c) ++j;
  return j - i;
}

}  // namespace

void smartPunctuation(std::string_view t, std::string& out) {
  Before before = Before::Space;
  bool doubleOpen = false;
  for (std::size_t i = 0; i < t.size();) {
    char c = t[i];
    switch (c) {
      // The result goes through unescapeText afterwards, so a literal &ldquo; in the text must
      // arrive there as &amp;ldquo; to come out as it went in.
      case '&': out += "&amp;"; before = Before::Word; ++i; continue;
      case '<': out += "&lt;"; before = Before::Word; ++i; continue;
      case '>': out += "&gt;"; before = Before::Word; ++i; continue;
      case '-': {
        std::size_t n = runOf(t, i, '-');
        // Runs of exactly two or three become dashes; four hyphens stay four. A dash counts as an
        // opener, so in --"Yes the quote after it opens.
        if (n == 2 || n == 3) {
          out += n == 2 ? "&ndash;" : "&mdash;";
          before = Before::Opener;
        } else {
          out.append(n, '-');
          before = Before::Word;
        }
        i += n;
        continue;
      }
      case '.': {
        std::size_t n = runOf(t, i, '.');
        if (n == 3) {
          out += "&hellip;";
        } else {
          out.append(n, '.');
        }
        before = Before::Word;
        i += n;
        continue;
      }
      case '"': {
        bool open;
        if (before == Before::Word) {
          open = false;
        } else if (!isSpaceOrEnd(t, i + 1)) {
          open = true;
        } else {
          // In " a " with spaces inside, the first quote finds doubleOpen false and opens, the
          // second finds it true and closes.
          open = !doubleOpen;  // standing alone: pair it with the last one
        }
        out += open ? "&ldquo;" : "&rdquo;";
        doubleOpen = open;
        before = open ? Before::Opener : Before::Word;
        ++i;
        continue;
      }
      case '\'': {
        // After a word it is an apostrophe or a closing quote, both U+2019;
        // before a digit it stands for left-out digits ('90s).
        bool open = before != Before::Word && !isDigit(t, i + 1) && !isSpaceOrEnd(t, i + 1);
        out += open ? "&lsquo;" : "&rsquo;";
        before = open ? Before::Opener : Before::Word;
        ++i;
        continue;
      }
      default: {
        dq::utf8::Rune r = dq::utf8::decode(t, i);
        // The source bytes are copied as they stand; the decoded character serves to class what
        // follows.
        out.append(t.substr(i, r.width));
        before = classOf(r.r);
        i += r.width;
        continue;
      }
    }
  }
}

void transformContentPunctuation(markup::Document& doc) {
  Node* body = findAtom(doc.root(), atom::Body);
  if (!body) return;
  std::string html, text;
  walkTree(body, [&](Node* n) {
    if (n->Type == NodeType::Element) {
      markup::Atom a = n->DataAtom;
      return a != atom::Script && a != atom::Pre && a != atom::Code && a != atom::Style;
    }
    if (n->Type != NodeType::Text || isSpace(n->Data)) return false;
    // Raw text holds markup, whose quotes are not the reader's.
    if (n->Parent->Type == NodeType::Element && markup::isRawTextElement(n->Parent)) return false;
    html.clear();
    text.clear();
    smartPunctuation(n->Data, html);
    markup::unescapeText(html, text);
    // The buffer is reused for the next node, so the node gets a copy held by the document; an
    // unchanged node keeps its view.
    if (text != n->Data) n->Data = doc.copy(text);
    return false;
  });
}

}  // namespace kepub
