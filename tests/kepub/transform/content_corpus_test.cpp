// Properties over the chapters of real books: writing is stable under a
// second parse, and the transform puts every sentence in exactly one span
// without changing the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/zip/zip.h"
#include "kepub/converter.h"
#include "kepub/transform/dom.h"
#include "markup/charset/charset.h"
#include "markup/parse.h"
#include "markup/render.h"

namespace kepub {
namespace {

using markup::Node;
using markup::NodeType;
namespace atom = markup::atom;

struct Chapter {
  std::string name;  // book!entry
  std::string bytes;
};

// Content documents of every corpus book, in archive order, at most
// kPerBook bytes of each book so the suite stays quick under the sanitizers.
constexpr std::size_t kPerBook = 1024 * 1024;

// The length is compared first because the subtraction would wrap around for a name shorter than
// the suffix. Letter case matters: "A.XHTML" doesn't count.
bool isContentName(const std::string& n) {
  auto ends = [&](std::string_view s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
  return ends(".xhtml") || ends(".html") || ends(".htm");
}

// Loads the chapters on the first call and hands out the same list afterwards. A null result means
// that the corpus folder isn't there, and the tests then skip. The list is never freed, so
// references into it hold for the whole run.
const std::vector<Chapter>* corpus() {
  static const std::vector<Chapter>* chapters = []() -> std::vector<Chapter>* {
    std::filesystem::path dir(DQ_SOURCE_DIR "/../shared/corpus");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return nullptr;
    std::vector<std::filesystem::path> books;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".epub") books.push_back(e.path());
    }
    // A directory is listed in no fixed order; sorting gives each run the same sequence of
    // chapters.
    std::sort(books.begin(), books.end());
    auto* out = new std::vector<Chapter>;
    for (const auto& book : books) {
      auto zr = dq::zip::Reader::openFile(book.string());
      if (!zr.ok()) continue;
      std::size_t taken = 0;
      const auto& entries = zr.value()->entries();
      // The count is tested before an entry is read, so the chapter that crosses kPerBook is kept
      // whole: after 900 KiB, one of 300 KiB is still taken and then the book ends.
      for (std::size_t i = 0; i < entries.size() && taken < kPerBook; ++i) {
        if (!isContentName(entries[i].header.Name)) continue;
        auto r = zr.value()->open(i);
        if (!r.ok()) continue;
        Chapter c{book.filename().string() + "!" + entries[i].header.Name, {}};
        // Unreadable and empty entries are passed over, so a listed chapter has at least one byte.
        if (!dq::io::readAll(*r.value(), c.bytes).ok() || c.bytes.empty()) continue;
        taken += c.bytes.size();
        out->push_back(std::move(c));
      }
    }
    return out;
  }();
  return chapters;
}

const markup::ParseSettings kSettings{true, true, true};

// A stored document decoded and parsed; the tree may point into text.
struct Parsed {
  // Must stay above doc: members are destroyed in reverse order, so the tree goes before the bytes
  // it may point into.
  std::string text;
  std::unique_ptr<markup::Document> doc;
};

// Decodes the stored bytes to p.text first and parses only when that is complete. If no decoder
// can be made, doc stays null, which callers have to check.
Parsed parseStored(const std::string& bytes) {
  Parsed p;
  dq::io::ViewReader src(bytes);
  auto decoded = markup::charset::NewReader(src, {});
  EXPECT_TRUE(decoded.ok());
  if (!decoded.ok()) return p;
  EXPECT_TRUE(dq::io::readAll(*decoded.value(), p.text).ok());
  p.doc = markup::ParseBytes(p.text, kSettings);
  return p;
}

std::string render(const Node* n) {
  dq::io::Buffer out;
  dq::Error err = markup::RenderWithOptions(out, n, {markup::RenderOptionXMLDecl(true), markup::RenderOptionPolyglot(true)});
  EXPECT_TRUE(err.ok()) << err.message();
  return out.bytes();
}

bool isKoboSpan(const Node* n) {
  if (n->Type != NodeType::Element || n->DataAtom != atom::Span) return false;
  for (const auto& a : n->Attr) {
    if (a.Key == "class" && includes(a.Val, "koboSpan")) return true;
  }
  return false;
}

bool isSkipped(const Node* n) {
  markup::Atom a = n->DataAtom;
  // The names are tested as well as the atoms because a math or svg element can carry no atom.
  return a == atom::Audio || a == atom::Script || a == atom::Video || a == atom::Math || a == atom::Pre ||
         a == atom::Style || a == atom::Svg || n->Data == "math" || n->Data == "svg";
}

// Elements whose content an HTML parser reads back as plain text: a span the
// transform put there comes back as characters, so the checks leave them out.
bool readBackAsText(const Node* n) {
  static const std::set<std::string_view> names = {"title", "textarea", "iframe", "noembed", "noframes",
                                                   "noscript", "plaintext", "xmp"};
  return n->Type == NodeType::Element && names.count(n->Data) > 0;
}

// All text below n in document order, U+FFFD removed.
std::string textOf(Node* n) {
  std::string out;
  walkTree(n, [&](Node* c) {
    // Returning false keeps the walk out of this element's content.
    if (readBackAsText(c)) return false;
    if (c->Type == NodeType::Text) {
      for (std::size_t i = 0; i < c->Data.size(); ++i) {
        if (c->Data.view().compare(i, 3, "\xEF\xBF\xBD") == 0) {
          // Together with the loop's own step this moves past the three bytes of U+FFFD.
          i += 2;
        } else {
          out += c->Data[i];
        }
      }
    }
    return true;
  });
  return out;
}

TEST(ContentCorpus, WritingIsStable) {
  const auto* chapters = corpus();
  if (!chapters) GTEST_SKIP() << "no corpus";
  // A folder without readable chapters fails here, or the loop would pass without checking
  // anything.
  ASSERT_FALSE(chapters->empty());
  for (const auto& c : *chapters) {
    SCOPED_TRACE(c.name);
    Parsed p = parseStored(c.bytes);
    ASSERT_TRUE(p.doc);
    std::string once = render(p.doc->root());
    auto again = markup::ParseBytes(once, kSettings);
    // The second output is compared with the first and not with the stored file, since the first
    // parse may already have put the markup in order.
    EXPECT_EQ(render(again->root()), once);
  }
}

TEST(ContentCorpus, EverySentenceInOneSpan) {
  const auto* chapters = corpus();
  if (!chapters) GTEST_SKIP() << "no corpus";
  Converter conv;
  for (const auto& c : *chapters) {
    SCOPED_TRACE(c.name);
    Parsed before = parseStored(c.bytes);
    ASSERT_TRUE(before.doc);
    Node* bodyBefore = findAtom(before.doc->root(), atom::Body);
    if (!bodyBefore) continue;  // frameset
    // Has to be read from the tree before the transform. Such a chapter already has spans from an
    // earlier conversion, so only its text is compared.
    bool convertedAlready = findClass(bodyBefore, "koboSpan") != nullptr;

    dq::io::Buffer out;
    dq::io::ViewReader r(c.bytes);
    dq::Error err = conv.TransformContent(out, r);
    ASSERT_TRUE(err.ok()) << err.message();
    auto after = markup::ParseBytes(out.view(), kSettings);
    Node* body = findAtom(after->root(), atom::Body);
    ASSERT_TRUE(body);
    // Pieces of text are joined without marks between them, so cutting one text into several spans
    // leaves the result equal.
    EXPECT_EQ(textOf(body), textOf(bodyBefore));
    if (convertedAlready) continue;

    std::set<std::string_view> ids;
    std::size_t spans = 0, bare = 0, nested = 0;
    // A node still to visit, with the number of koboSpan elements around it.
    struct Item {
      Node* n;
      int inSpan;
    };
    std::vector<Item> stack{{body, 0}};
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      Node* n = it.n;
      if (n->Type == NodeType::Text) {
        // One enclosing span is the wanted state. Otherwise a depth of 0 counts as bare and 2 or
        // more as nested; white space may stand anywhere.
        if (!isSpace(n->Data) && it.inSpan != 1) {
          ++(it.inSpan ? nested : bare);
        }
        continue;
      }
      if (n->Type != NodeType::Element || isSkipped(n) || readBackAsText(n)) continue;
      int inSpan = it.inSpan;
      if (isKoboSpan(n)) {
        ++spans;
        // Raised in a local copy, so it applies to this span's children and not to its siblings.
        ++inSpan;
        for (const auto& a : n->Attr) {
          if (a.Key != "id") continue;
          EXPECT_TRUE(ids.insert(a.Val).second) << "repeated id " << a.Val;
        }
      }
      // Pushed from last to first so that the first child is popped next and the walk follows
      // document order.
      for (Node* k = n->LastChild(); k; k = k->PrevSibling()) stack.push_back({k, inSpan});
    }
    EXPECT_EQ(bare, 0u) << "texts outside any span";
    EXPECT_EQ(nested, 0u) << "texts inside nested spans";
    // Catches spans without an id, which the check for repeats can't see: three spans with two ids
    // between them fail here.
    EXPECT_EQ(ids.size(), spans);
  }
}

}  // namespace
}  // namespace kepub
