// One content document through the converter, over arbitrary bytes, with
// smart punctuation, extra style sheets and find/replace pairs switched on by
// the first byte. It must end with an error that has a text (only an empty
// document, or a void element name with children, fails) or with output that
// is valid UTF-8 (unless bytes that were not UTF-8 passed through undecoded)
// and parses again.
// The tree steps themselves are also run over the parsed document: they only
// wrap, number and add, so the tree must hold together, the body's text must
// come out as it went in, less its U+FFFD and the junk elements the clean-up
// drops (with smart punctuation, up to the punctuation it rewrites), and every
// sentence span they number must have an id of its own; the clean-up done as
// the page is written must write what the step leaves. A writer that fails
// part way must fail the transform, never leave it reporting a short page
// written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "kepub/converter.h"
#include "kepub/transform/content_steps.h"
#include "kepub/transform/dom.h"
#include "markup/charset/charset.h"
#include "markup/parse.h"
#include "markup/render.h"

namespace {

using markup::Node;
using markup::NodeType;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "content fuzz: %s\n", what);
    std::abort();
  }
}

bool validUtf8(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = b[i] >= 0xC2 && b[i] <= 0xDF ? 2 : b[i] >= 0xE0 && b[i] <= 0xEF ? 3
                      : b[i] >= 0xF0 && b[i] <= 0xF4 ? 4 : 0;
    if (len == 0 || n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((b[i + k] & 0xC0) != 0x80) return false;
    if (b[i] == 0xE0 && b[i + 1] < 0xA0) return false;  // overlong
    if (b[i] == 0xED && b[i + 1] > 0x9F) return false;  // surrogate
    if (b[i] == 0xF0 && b[i + 1] < 0x90) return false;  // overlong
    if (b[i] == 0xF4 && b[i + 1] > 0x8F) return false;  // above U+10FFFF
    i += len;
  }
  return true;
}

// Takes up to `max` bytes of printable ASCII from the front of in; a find or
// replace string of valid UTF-8 keeps valid UTF-8 valid.
std::string take(std::string_view& in, std::size_t max) {
  std::string s;
  if (in.empty()) return s;
  std::size_t len = static_cast<unsigned char>(in[0]) % (max + 1);
  in.remove_prefix(1);
  for (; len > 0 && !in.empty(); --len) {
    s += static_cast<char>(' ' + static_cast<unsigned char>(in[0]) % 95);
    in.remove_prefix(1);
  }
  return s;
}

// Takes bytes until a limit, then fails every write.
class FailingWriter final : public dq::io::Writer {
 public:
  explicit FailingWriter(std::size_t limit) : limit_(limit) {}
  dq::Error write(std::string_view data) override {
    if (got.size() + data.size() > limit_) return full();
    got.append(data);
    return dq::Error();
  }
  static const dq::Error& full() {
    static const dq::Error e("device full");
    return e;
  }
  std::string got;

 private:
  std::size_t limit_;
};

bool isElement(const Node* n, std::string_view tag) { return n->Type == NodeType::Element && n->Data == tag; }

// What the clean-up removes, judged on the tree before it runs.
bool isJunk(const Node* n) {
  if (n->Type != NodeType::Element) return false;
  if (n->DataAtom == markup::atom::Meta &&
      (kepub::matchAttr(n, "name", "Adept.expected.resource") || kepub::matchAttr(n, "name", "Adept.resource")))
    return true;
  bool dropped = n->Data == "o:p" || n->Data.view().starts_with("st1:");
  return dropped && kepub::matchEmpty(n);
}

// Every link of the tree agrees with its counterpart.
void checkLinks(Node* root) {
  kepub::walkTree(root, [](Node* n) {
    const Node* prev = nullptr;
    for (const Node* c = n->FirstChild; c; c = c->NextSibling) {
      check(c->Parent == n && c->PrevSibling() == prev, "a broken link after the steps");
      prev = c;
    }
    check(n->LastChild() == prev, "a broken last child after the steps");
    return true;
  });
}

std::string withoutReplacement(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == "\xEF\xBF\xBD") {
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The body's text in document order; with `clean`, as the clean-up leaves it.
std::string bodyText(Node* body, bool clean) {
  std::string text;
  kepub::walkTree(body, [&](Node* n) {
    if (clean && isJunk(n)) return false;
    if (n->Type == NodeType::Text) text += clean ? withoutReplacement(n->Data) : std::string(n->Data);
    return n->Type == NodeType::Element || n == body;
  });
  return text;
}

// The text less what smart punctuation may rewrite: ASCII quotes, dashes and
// full stops, and the typographic characters it writes in their place.
std::string withoutPunctuation(std::string_view s) {
  static constexpr std::string_view kTypographic[] = {"\u2013", "\u2014", "\u2018", "\u2019",
                                                      "\u201C", "\u201D", "\u2026"};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\'' || s[i] == '"' || s[i] == '-' || s[i] == '.') {
      ++i;
      continue;
    }
    bool typographic = false;
    for (std::string_view t : kTypographic) typographic = typographic || s.substr(i, t.size()) == t;
    if (typographic) {
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// The page as written, or the error's text.
std::string render(const Node* root, const markup::RenderSettings& settings) {
  dq::io::Buffer out;
  dq::Error err = markup::RenderWithSettings(out, root, settings);
  return err ? "error: " + err.message() : out.bytes();
}

void checkSteps(std::string_view decoded, bool punctuation) {
  auto doc = markup::ParseBytes(decoded, markup::ParseSettings{true, true, true});
  Node* body = kepub::findAtom(doc->root(), markup::atom::Body);
  if (!body) return;
  bool spanned = kepub::findClass(body, "koboSpan") != nullptr;
  std::string before = bodyText(body, true);

  kepub::transformContentCharsetUTF8(*doc);
  kepub::transformContentKoboStyles(*doc);
  kepub::transformContentKoboDivs(*doc);
  kepub::transformContentKoboSpans(*doc);
  kepub::transformContentAddStyle(*doc, "extra", "p { margin: 0 }");
  if (punctuation) kepub::transformContentPunctuation(*doc);
  // The clean-up done as the page is written must write what the step leaves.
  markup::RenderSettings settings;
  settings.xmlDecl = true;
  settings.polyglot = true;
  const std::string asWritten = render(doc->root(), kepub::withContentClean(settings));
  kepub::transformContentClean(*doc);
  check(asWritten == render(doc->root(), settings), "the clean-up as written differs from the step");

  checkLinks(doc->root());
  check(kepub::findAtom(doc->root(), markup::atom::Body) == body, "the steps moved the body");
  if (punctuation)
    check(withoutPunctuation(bodyText(body, false)) == withoutPunctuation(before),
          "smart punctuation changed more than punctuation");
  else
    check(bodyText(body, false) == before, "the steps changed the body's text");
  if (spanned) return;
  std::set<std::string_view> ids;
  kepub::walkTree(body, [&](Node* n) {
    if (n->Type != NodeType::Element) return false;
    if (isElement(n, "span") && kepub::matchAttr(n, "class", "koboSpan")) {
      for (const auto& a : n->Attr)
        if (a.Key == "id") check(ids.insert(a.Val).second, "two sentence spans share an id");
    }
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  unsigned char flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  kepub::Converter conv = kepub::NewConverter();
  conv.smartPunctuation = flags & 1;
  if (flags & 2) {
    conv.extraCSS = {"p { text-indent: 0 }", "a::after { content: \"</style>\" }"};
    conv.extraCSSClass = {"first"};
  }
  for (int pairs = (flags >> 2) & 3; pairs > 0; --pairs) {
    std::string f = take(in, 4);
    std::string r = take(in, 4);
    if (f.empty()) continue;
    conv.find.push_back(f);
    conv.replace.push_back(r);
  }

  dq::io::ViewReader src(in);
  dq::io::Buffer out;
  dq::Error err = conv.TransformContent(out, src);
  if (err) {
    check(!err.message().empty(), "an error without a text");
    // SVG and MathML may hold elements with the names of HTML void elements,
    // which the writer refuses to write with children.
    if (err.message().starts_with("render html: html: void element <")) return 0;
    if (!in.empty()) std::fprintf(stderr, "%s\n", err.message().c_str());
    check(in.empty() && err.is(dq::io::eof()), "a document that is not empty failed");
    return 0;
  }
  check(!in.empty(), "an empty document did not fail");
  check(validUtf8(out.view()) || (markup::charset::DetermineEncoding(in, {}).passThrough && !validUtf8(in)),
        "the output is not valid UTF-8");

  // One further check per input, to keep the pace up.
  switch ((flags >> 4) & 3) {
    case 0:
    case 3: {
      auto again = markup::ParseBytes(out.view(), markup::ParseSettings{true, true, true});
      check(kepub::findAtom(again->root(), markup::atom::Head) != nullptr, "the output parses without a head");
      break;
    }
    case 2: {
      // A writer that fails on the way must make the whole transform fail.
      dq::io::ViewReader src3(in);
      // Half way, or within the last bytes, which a find may be holding back.
      std::size_t room = flags >> 6 == 3 ? out.size() / 2 : out.size() - 1 - (flags >> 6);
      FailingWriter full(std::min(room, out.size()));
      dq::Error ferr = conv.TransformContent(full, src3);
      if (ferr) {
        check(ferr.is(FailingWriter::full()), "a failing writer gave another error");
      } else {
        check(full.got == out.bytes(), "a failing writer was reported written whole");
      }
      break;
    }
    case 1: {
      dq::io::ViewReader src2(in);
      auto decoded = markup::charset::NewReader(src2, {});
      check(decoded.ok(), "the reader failed where the transform did not");
      std::string text;
      check(dq::io::readAll(*decoded.value(), text).ok(), "reading failed where the transform did not");
      checkSteps(text, conv.smartPunctuation);
    }
  }
  return 0;
}
