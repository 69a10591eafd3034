#include <charconv>
#include <iterator>

#include "kepub/transform/content_steps.h"
#include "internal/base/ascii.h"
#include "internal/base/scan.h"
#include "kepub/transform/dom.h"
#include "markup/render.h"

namespace kepub {

using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

namespace {

// A sentence ends after a run of terminators (. ! ?), at most one closing
// mark after them, and the white space after those; the next one starts at
// the first character after that space. A terminator after the mark starts
// the run again, and any other character before the space cancels the cut.
bool isTerminator(char c) { return c == '.' || c == '!' || c == '?'; }

// The width of the closing mark at text[i] (" ' U+2019 U+201C U+201D U+2026),
// or 0 for any other character. The marks outside ASCII have one encoding
// each, so the bytes are compared as they are.
std::size_t closerWidth(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c == '"' || c == '\'') return 1;
  if (c != 0xE2 || text.size() - i < 3 || static_cast<unsigned char>(text[i + 1]) != 0x80) return 0;
  auto c2 = static_cast<unsigned char>(text[i + 2]);
  return c2 == 0x99 || c2 == 0x9C || c2 == 0x9D || c2 == 0xA6 ? 3 : 0;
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

namespace {

// Hands each sentence of text to piece(sentence, last) in order; the last
// one is the rest of the text, empty for an empty text. Inline, so that the
// span step takes each sentence as it is cut, with no list between.
template <class Piece>
[[gnu::always_inline]] inline void forEachSentence(std::string_view text, Piece&& piece) {
  const char* const d = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    // Inside a sentence only a terminator matters, and terminators are
    // ASCII: the bytes up to the next one need no decoding.
    i = dq::scan::findAnyWide<'.', '!', '?'>(d, i, n);
    if (i == n) break;
    // Terminators, at most one closing mark after the last of them, then
    // the space that ends the sentence.
    bool closed = false;
    ++i;
    while (i < n) {
      char c = d[i];
      if (isTerminator(c)) {
        ++i;
        closed = false;
        continue;
      }
      std::size_t w = closed || dq::ascii::isHtmlSpace(c) ? 0 : closerWidth(text, i);
      if (!w) break;
      i += w;
      closed = true;
    }
    if (i == n) break;
    // Anything else but space goes on with the sentence, and is no
    // terminator: the scan may start on it.
    if (!dq::ascii::isHtmlSpace(d[i])) continue;
    do ++i;
    while (i < n && dq::ascii::isHtmlSpace(d[i]));
    if (i == n) break;
    piece(std::string_view(d + start, i - start), false);
    start = i;
  }
  // A cut leaves text after it, so the rest is never empty but for an empty
  // text.
  piece(std::string_view(d + start, n - start), true);
}

}  // namespace

std::vector<std::string_view>& splitSentences(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  forEachSentence(text, [&](std::string_view s, bool) { out.push_back(s); });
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

// Packed once: a page has a span for each of its sentences.
const markup::AttrPattern kSpanAttrs{{{}, "class", "koboSpan"}, {{}, "id", {}}};

// <span class="koboSpan" id="ID"></span>
[[gnu::always_inline]] inline Node* spanWithId(markup::Document& doc, std::string_view id) {
  Node* span = doc.newElement("span", atom::Span);
  doc.setAttrs(span, kSpanAttrs, id);
  return span;
}

// The id of the current span, "kobo.PARA.SEG", kept as text: a new span
// adds one to the digits of its number in place instead of writing both.
class SpanId {
 public:
  // Starts paragraph PARA+1 at segment 0.
  void nextPara() {
    std::size_t end = increment(5, segAt_ - 1);
    buf_[end] = '.';
    segAt_ = end + 1;
    buf_[segAt_] = '0';
    size_ = segAt_ + 1;
  }
  void nextSeg() { size_ = increment(segAt_, size_); }
  std::string_view view() const { return {buf_, size_}; }

 private:
  // Adds one to the number in buf_[from, end); returns its new end.
  std::size_t increment(std::size_t from, std::size_t end) {
    std::size_t i = end;
    while (i > from && buf_[i - 1] == '9') buf_[--i] = '0';
    if (i > from) {
      ++buf_[i - 1];
      return end;
    }
    buf_[from] = '1';  // all nines, now all zeros: one digit more
    buf_[end] = '0';
    return end + 1;
  }

  // Room for two numbers of 20 digits: more than a page can count to.
  char buf_[5 + 20 + 1 + 20 + 1] = "kobo.0.0";
  std::size_t segAt_ = 7;
  std::size_t size_ = 8;
};

}  // namespace

Node* koboSpan(markup::Document& doc, long para, long seg) {
  char id[5 + 2 * 20 + 1] = "kobo.";
  char* e = putNumber(id + 5, para);
  *e++ = '.';
  e = putNumber(e, seg);
  return spanWithId(doc, std::string_view(id, static_cast<std::size_t>(e - id)));
}

void transformContentKoboSpans(markup::Document& doc) {
  Node* body = findAtom(doc.root(), atom::Body);
  // The document knows the class names it was given: most pages never had
  // this one, and need no walk to be sure.
  if (!body || (doc.mayHaveClass("koboSpan") && findClass(body, "koboSpan"))) return;

  SpanId id;
  bool incParaNext = false;

  walkTree(body, [&](Node* cur) {
    if (cur->Type == NodeType::Text) {
      Node* parent = cur->Parent;
      // Raw text (noscript, iframe and the like) is written back exactly as it
      // stands; moved into a span it would be escaped, and the markup or
      // character references it holds would show as text.
      if (parent->Type == NodeType::Element && markup::isRawTextElement(parent)) return false;
      bool inP = parent->Type == NodeType::Element && parent->DataAtom == atom::P;
      // The text node itself becomes the last piece's span, so a page of one
      // node per sentence does not also keep every node it was cut from. Each piece is
      // taken inline in the cut's loop: a call for each cost a tenth of the
      // step.
      forEachSentence(cur->Data, [&](std::string_view s, bool last) __attribute__((always_inline)) {
        if (!inP && isSpace(s)) {
          if (last) {
            cur->Data = s;
          } else {
            parent->InsertBefore(doc.newText(s), cur);
          }
          return;
        }
        if (incParaNext) id.nextPara();
        id.nextSeg();
        if (last) {
          // Where it stands, so that its siblings need no relinking.
          cur->Type = NodeType::Element;
          cur->Data = std::string_view("span");
          cur->DataAtom = atom::Span;
          doc.setAttrs(cur, kSpanAttrs, id.view());
          cur->AppendChild(doc.newText(s));
        } else {
          Node* span = spanWithId(doc, id.view());
          span->AppendChild(doc.newText(s));
          parent->InsertBefore(span, cur);
        }
        incParaNext = false;
      });
      return false;
    }
    if (cur->Type != NodeType::Element) return false;
    if (isParagraphTag(cur->DataAtom)) {
      incParaNext = true;
    } else if (isSkippedTag(cur->DataAtom)) {
      return false;
    } else if (cur->DataAtom == atom::Img) {
      id.nextPara();
      id.nextSeg();
      Node* span = spanWithId(doc, id.view());
      Node* img = doc.newNode(cur->Type, cur->Data, cur->DataAtom, cur->Namespace);
      img->Attr = cur->Attr;
      cur->Parent->ReplaceChild(span, cur);
      span->AppendChild(img);
      incParaNext = false;
      return false;
    }
    return cur->Data != "math" && cur->Data != "svg";
  });
}

}  // namespace kepub
