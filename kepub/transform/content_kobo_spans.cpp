#include <charconv>
#include <iterator>

#include "kepub/transform/content_steps.h"
#include "internal/base/scan.h"
#include "internal/base/utf8.h"
#include "kepub/transform/dom.h"
#include "markup/render.h"

namespace kepub {

using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

namespace {

enum Input { inputTerminator, inputCloser, inputSpace, inputOther, inputInvalid };
enum State { stateSentence, stateTerminator, stateCloser, stateSpace };
enum Output { outputNone, outputSplit };

struct Transition {
  Output out;
  State next;
};

// Rows: states; columns: terminator, closer, space, other, invalid. The end
// of input finishes from every state.
constexpr Transition kTable[4][5] = {
    /* stateSentence   */ {{outputNone, stateTerminator}, {outputNone, stateSentence}, {outputNone, stateSentence},
                           {outputNone, stateSentence}, {outputNone, stateSentence}},
    /* stateTerminator */ {{outputNone, stateTerminator}, {outputNone, stateCloser}, {outputNone, stateSpace},
                           {outputNone, stateSentence}, {outputNone, stateSentence}},
    /* stateCloser     */ {{outputNone, stateTerminator}, {outputNone, stateSentence}, {outputNone, stateSpace},
                           {outputNone, stateSentence}, {outputNone, stateSentence}},
    /* stateSpace      */ {{outputSplit, stateTerminator}, {outputSplit, stateSentence}, {outputNone, stateSpace},
                           {outputSplit, stateSentence}, {outputSplit, stateSentence}},
};

// The class of the character at text[i], and its width.
Input classify(std::string_view text, std::size_t i, std::size_t& width) {
  auto c = static_cast<unsigned char>(text[i]);
  width = 1;
  if (c < 0x80) {
    switch (c) {
      case '!': case '.': case '?': return inputTerminator;
      case '"': case '\'': return inputCloser;
      case '\t': case '\n': case '\f': case '\r': case ' ': return inputSpace;
      default: return inputOther;
    }
  }
  dq::utf8::Rune r = dq::utf8::decode(text, i);
  width = r.width;
  switch (r.r) {
    case 0x2019: case 0x201C: case 0x201D: case 0x2026: return inputCloser;
    case dq::utf8::kRuneError: return inputInvalid;
    default: return inputOther;
  }
}

bool isParagraphTag(markup::Atom a) {
  return a == atom::P || a == atom::Ul || a == atom::Ol || a == atom::H1 || a == atom::H2 || a == atom::H3 ||
         a == atom::H4 || a == atom::H5 || a == atom::H6 || a == atom::Table;
}

bool isSkippedTag(markup::Atom a) {
  return a == atom::Audio || a == atom::Script || a == atom::Video || a == atom::Math || a == atom::Pre ||
         a == atom::Style || a == atom::Svg;
}

}  // namespace

std::vector<std::string_view>& splitSentences(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  State state = stateSentence;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (state == stateSentence) {
      // Only a terminator leaves this state, and terminators are ASCII, so
      // the bytes up to the next one need no decoding.
      i = dq::scan::findAny<'.', '!', '?'>(text.data(), i, text.size());
      if (i == text.size()) break;
    }
    std::size_t width;
    Input in = classify(text, i, width);
    Transition t = kTable[state][in];
    if (t.out == outputSplit) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
    state = t.next;
    i += width;
  }
  if (start < text.size() || out.empty()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> splitSentences(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(4);
  splitSentences(text, out);
  return out;
}

namespace {

// The decimal digits of v > 0 at p; returns the end.
char* putNumber(char* p, long v) { return std::to_chars(p, p + 20, v).ptr; }

}  // namespace

Node* koboSpan(markup::Document& doc, long para, long seg) {
  char id[5 + 2 * 20 + 1] = "kobo.";
  char* e = putNumber(id + 5, para);
  *e++ = '.';
  e = putNumber(e, seg);
  Node* span = doc.newElement("span", atom::Span);
  doc.setAttrs(span, {{{}, "class", "koboSpan"}, {{}, "id", std::string_view(id, static_cast<std::size_t>(e - id))}});
  return span;
}

void transformContentKoboSpans(markup::Document& doc) {
  Node* body = findAtom(doc.root(), atom::Body);
  if (!body || findClass(body, "koboSpan")) return;

  long para = 0, seg = 0;
  bool incParaNext = false;
  std::vector<std::string_view> sentences;
  sentences.reserve(8);

  walkTree(body, [&](Node* cur) {
    if (cur->Type == NodeType::Text) {
      Node* parent = cur->Parent;
      // Raw text (noscript, iframe and the like) is written back exactly as it
      // stands; moved into a span it would be escaped, and the markup or
      // character references it holds would show as text.
      if (parent->Type == NodeType::Element && markup::isRawTextElement(parent->Data)) return false;
      bool inP = parent->Type == NodeType::Element && parent->DataAtom == atom::P;
      splitSentences(cur->Data, sentences);
      // The text node itself holds the last piece, so a page of one node per
      // sentence does not also keep every node it was cut from.
      for (std::size_t i = 0; i < sentences.size(); ++i) {
        std::string_view s = sentences[i];
        bool last = i + 1 == sentences.size();
        if (!inP && isSpace(s)) {
          if (last) {
            cur->Data = s;
          } else {
            parent->InsertBefore(doc.newText(s), cur);
          }
          continue;
        }
        if (incParaNext) {
          ++para;
          seg = 0;
        }
        ++seg;
        Node* span = koboSpan(doc, para, seg);
        if (last) {
          parent->InsertBefore(span, cur);
          parent->RemoveChild(cur);
          cur->Data = s;
          span->AppendChild(cur);
        } else {
          parent->InsertBefore(withText(doc, span, s), cur);
        }
        incParaNext = false;
      }
      return false;
    }
    if (cur->Type != NodeType::Element) return false;
    if (isParagraphTag(cur->DataAtom)) {
      incParaNext = true;
    } else if (isSkippedTag(cur->DataAtom)) {
      return false;
    } else if (cur->DataAtom == atom::Img) {
      ++para;
      Node* span = koboSpan(doc, para, 1);
      Node* img = doc.newNode(cur->Type, cur->Data, cur->DataAtom, cur->Namespace);
      img->Attr = cur->Attr;
      span->AppendChild(img);
      cur->Parent->InsertBefore(span, cur);
      cur->Parent->RemoveChild(cur);
      seg = 1;
      incParaNext = false;
      return false;
    }
    return cur->Data != "math" && cur->Data != "svg";
  });
}

}  // namespace kepub
