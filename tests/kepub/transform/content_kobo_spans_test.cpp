/*
 * Checks how text is cut into sentences and how the cut pieces are wrapped in numbered koboSpan
 * elements. splitSentences is tested on plain strings and koboSpan on single elements;
 * transformContentKoboSpans is then run on hand-built trees and changes them in place, after which
 * the body is rendered and compared. An id is "kobo.", the paragraph number, a dot and the place
 * within that paragraph. A paragraph tag or an image calls for a new paragraph number, which is
 * taken only when the next span is made.
 */
#include <gtest/gtest.h>

#include <functional>

#include "kepub/transform/content_steps.h"
#include "tests/kepub/transform/content_page.h"
#include "tests/kepub/transform/content_fixture.h"

namespace kepub {
namespace {

using fixture::inner;
using fixture::Tree;
using markup::Node;

TEST(SplitSentences, Cuts) {
  // A cut needs one of . ! or ?, then at most one closing mark, then white space, and the whole
  // run of spaces stays with the piece before it. An ellipsis character ends no sentence by itself
  // but may stand as the closing mark. No abbreviations are known, so "Mr. " is a piece. A
  // no-break space doesn't cut, and no empty piece follows a space at the end.
  struct Row {
    std::string text;
    std::vector<std::string> want;
  } rows[] = {
      {"", {""}},
      {"One. Two? Three!", {"One. ", "Two? ", "Three!"}},
      {"Mr. Smith arrived.", {"Mr. ", "Smith arrived."}},
      {"3.14 is pi.", {"3.14 is pi."}},
      {"Wait\xE2\x80\xA6 Really?", {"Wait\xE2\x80\xA6 Really?"}},
      {"Wait... Really?", {"Wait... ", "Really?"}},
      {"\xE2\x80\x9CStop!\xE2\x80\x9D Then", {"\xE2\x80\x9CStop!\xE2\x80\x9D ", "Then"}},
      {"\xE2\x80\x9CStop!\xE2\x80\x9D\xE2\x80\x99 Then", {"\xE2\x80\x9CStop!\xE2\x80\x9D\xE2\x80\x99 Then"}},
      {"\"Go.\" 'Now.' Done", {"\"Go.\" ", "'Now.' ", "Done"}},
      {"End.\xC2\xA0Next", {"End.\xC2\xA0Next"}},
      {"A.  B", {"A.  ", "B"}},
      {"Hi! ", {"Hi! "}},
      {"Hi!  ?", {"Hi!  ", "?"}},
      {"A. \"B", {"A. ", "\"B"}},                 // a closing mark after the space starts the next one
      {"A.\v B", {"A.\v B"}},                     // vertical tab is not a space here
      {"  Lead. In", {"  Lead. ", "In"}},
      {"A.\t\n\f\rB", {"A.\t\n\f\r", "B"}},
      {"Bad\xFF. \xFFNext", {"Bad\xFF. ", "\xFFNext"}},  // invalid bytes are characters too
      {"A. \xEF\xBF\xBD", {"A. ", "\xEF\xBF\xBD"}},
      {"Yes?! No", {"Yes?! ", "No"}},
      {"A.\"! B", {"A.\"! ", "B"}},              // a terminator after the mark starts again
      {"A.\"\" B", {"A.\"\" B"}},                 // one closing mark only
      {"A.\"B. C", {"A.\"B. ", "C"}},
      {"A.\xE2\x80\xA6 B", {"A.\xE2\x80\xA6 ", "B"}},
      {"A.\xE2\x80\xA7 B", {"A.\xE2\x80\xA7 B"}},  // a neighbour of the marks is none
      {"A.\xE2\x80", {"A.\xE2\x80"}},              // a mark cut short at the end
      {"A.\xE2\x80 B", {"A.\xE2\x80 B"}},
  };
  // Shared by all rows, so pieces left from one row would show up in the next row's comparison.
  std::vector<std::string_view> storage;
  for (const auto& r : rows) {
    auto& got = splitSentences(r.text, storage);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), r.want) << ::testing::PrintToString(r.text);
    // The pieces are the text itself, cut.
    ASSERT_FALSE(got.empty());
    // Equal addresses show that the first piece is a view into the input and not a copy. This
    // holds for the empty text too, which gives one empty piece.
    EXPECT_EQ(got.front().data(), r.text.data());
  }
  // Without a storage argument the call returns a list of its own.
  auto fresh = splitSentences("One. Two.");
  EXPECT_EQ(fresh.size(), 2u);
}

TEST(KoboSpan, Builds) {
  Tree t;
  // The paragraph comes first and the segment second, and both are written without padding.
  EXPECT_EQ(inner(t.add(t.el("x"), {koboSpan(t.doc, 12, 3), koboSpan(t.doc, 0, 1)})),
            "<span class=\"koboSpan\" id=\"kobo.12.3\"></span><span class=\"koboSpan\" id=\"kobo.0.1\"></span>");
}

using page::S;

TEST(KoboSpans, Numbering) {
  // build fills an empty body, and want is the markup expected in it after the transform.
  struct Row {
    const char* name;
    std::function<void(Tree&)> build;
    std::string want;  // the body's content afterwards
  };
  std::vector<Row> rows = {
      {"sentences of a p",
       [](Tree& t) { t.add(t.body, {t.el("p", {}, {t.text("One. Two? Three!")})}); },
       "<p>" + S("1.1", "One. ") + S("1.2", "Two? ") + S("1.3", "Three!") + "</p>"},
      {"text before any paragraph is paragraph 0",
       [](Tree& t) { t.add(t.body, {t.text("Loose."), t.el("div", {}, {t.text("In div.")})}); },
       S("0.1", "Loose.") + "<div>" + S("0.2", "In div.") + "</div>"},
      {"a div after a p continues it",
       [](Tree& t) { t.add(t.body, {t.el("p", {}, {t.text("A.")}), t.el("div", {}, {t.text("B.")})}); },
       "<p>" + S("1.1", "A.") + "</p><div>" + S("1.2", "B.") + "</div>"},
      {"an empty p advances once",
       [](Tree& t) { t.add(t.body, {t.el("p"), t.el("p", {}, {t.text("x")})}); },
       "<p></p><p>" + S("1.1", "x") + "</p>"},
      {"every paragraph tag advances",
       [](Tree& t) {
         // These nine tags each start a paragraph, as p does, giving 1.1 to 9.1.
         for (const char* tag : {"h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "table"}) {
           t.add(t.body, {t.el(tag, {}, {t.text("x")})});
         }
         // li and blockquote start none, so their texts go on counting in the table's paragraph as
         // 9.2 and 9.3.
         t.add(t.body, {t.el("li", {}, {t.text("y")}), t.el("blockquote", {}, {t.text("z")})});
       },
       "<h1>" + S("1.1", "x") + "</h1><h2>" + S("2.1", "x") + "</h2><h3>" + S("3.1", "x") + "</h3><h4>" +
           S("4.1", "x") + "</h4><h5>" + S("5.1", "x") + "</h5><h6>" + S("6.1", "x") + "</h6><ul>" +
           S("7.1", "x") + "</ul><ol>" + S("8.1", "x") + "</ol><table>" + S("9.1", "x") + "</table><li>" +
           S("9.2", "y") + "</li><blockquote>" + S("9.3", "z") + "</blockquote>"},
      {"an image takes a paragraph of its own",
       [](Tree& t) {
         // The p and the image both ask for a new paragraph before any span is made, so the number
         // rises once, to 1. The caption then continues the image's paragraph as 1.2.
         t.add(t.body, {t.el("p", {}, {t.el("img", {{"", "src", "a.png"}, {"", "alt", "A"}}), t.text(" Caption.")})});
       },
       "<p>" + S("1.1", "<img src=\"a.png\" alt=\"A\"/>") + S("1.2", " Caption.") + "</p>"},
      {"white space in a p is a sentence",
       [](Tree& t) { t.add(t.body, {t.el("p", {}, {t.text(" "), t.el("img")})}); },
       "<p>" + S("1.1", " ") + S("2.1", "<img/>") + "</p>"},
      {"white space outside p stays bare",
       [](Tree& t) {
         // Line breaks between blocks are left unwrapped and use no number, even directly inside
         // the div; the second p is therefore 2.1.
         t.add(t.body, {t.text("\n  "), t.el("p", {}, {t.text("A.")}), t.text("\n  "),
                        t.el("div", {}, {t.text("\n"), t.el("p", {}, {t.text("B.")})})});
       },
       "\n  <p>" + S("1.1", "A.") + "</p>\n  <div>\n<p>" + S("2.1", "B.") + "</p></div>"},
      {"a white-space sentence after another",
       [](Tree& t) {
         // The no-break space is its own piece after "Hi. ". It counts as white space when
         // wrapping, so it stays bare in the div but becomes 1.2 in the p.
         t.add(t.body, {t.el("div", {}, {t.text("Hi. \xC2\xA0")}), t.el("p", {}, {t.text("Hi. \xC2\xA0")})});
       },
       "<div>" + S("0.1", "Hi. ") + "\xC2\xA0</div><p>" + S("1.1", "Hi. ") + S("1.2", "\xC2\xA0") + "</p>"},
      {"inline markup splits sentences",
       [](Tree& t) {
         // Each text node is cut on its own, so a sentence that runs through a b element takes
         // three spans. The segment number carries on into the element and out again.
         t.add(t.body, {t.el("p", {}, {t.text("A "), t.el("b", {}, {t.text("bold")}), t.text(" end.")})});
       },
       "<p>" + S("1.1", "A ") + "<b>" + S("1.2", "bold") + "</b>" + S("1.3", " end.") + "</p>"},
      {"skipped subtrees",
       [](Tree& t) {
         // The p and img inside these would raise the paragraph number if they were visited; the
         // code element still gets 0.1, so they weren't.
         for (const char* tag : {"pre", "script", "style", "audio", "video", "math", "svg"}) {
           t.add(t.body, {t.el(tag, {}, {t.el("p", {}, {t.text("no")}), t.el("img")})});
         }
         t.add(t.body, {t.el("code", {}, {t.text("yes")})});
       },
       "<pre><p>no</p><img/></pre><script><p>no</p><img/></script><style><p>no</p><img/></style>"
       "<audio><p>no</p><img/></audio><video><p>no</p><img/></video><math><p>no</p><img/></math>"
       "<svg><p>no</p><img/></svg><code>" +
           S("0.1", "yes") + "</code>"},
      {"raw text stays as it stands",
       [](Tree& t) {
         // The text holds markup as characters, and a span around it would be read as characters
         // too. Nothing here is counted, so the p that follows is 1.1.
         for (const char* tag : {"noscript", "iframe", "noembed", "noframes", "xmp"}) {
           t.add(t.body, {t.el(tag, {}, {t.text("<p>No. &amp;</p>")})});
         }
         t.add(t.body, {t.el("p", {}, {t.text("Yes.")})});
       },
       "<noscript><p>No. &amp;</p></noscript><iframe><p>No. &amp;</p></iframe><noembed><p>No. &amp;</p></noembed>"
       "<noframes><p>No. &amp;</p></noframes><xmp><p>No. &amp;</p></xmp><p>" +
           S("1.1", "Yes.") + "</p>"},
      {"unknown math and svg by name",
       [](Tree& t) {
         // The atom is 0, which leaves only the name to tell that this is math.
         Node* m = t.doc.newElement("math", 0);
         m->AppendChild(t.text("no"));
         t.add(t.body, {m});
       },
       "<math>no</math>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new tree for each row, since the transform changes it and a body with spans would be left
    // alone the next time.
    Tree t;
    r.build(t);
    transformContentKoboSpans(t.doc);
    EXPECT_EQ(inner(t.body), r.want);
  }
}

TEST(KoboSpans, NumbersGrowDigits) {
  // Paragraph and segment numbers across 9 to 10 and 99 to 100, each part
  // of the id carrying on its own.
  Tree t;
  std::vector<std::string> want;
  // Ten paragraphs of one sentence give 1.1 to 10.1.
  for (int p = 1; p <= 10; ++p) {
    t.add(t.body, {t.el("p", {}, {t.text("A.")})});
    want.push_back(std::to_string(p) + ".1");
  }
  std::string many;
  for (int s = 1; s <= 101; ++s) {
    // The space after each full stop makes the cut, so this one text yields 101 pieces, 11.1 to
    // 11.101.
    many += "A. ";
    want.push_back("11." + std::to_string(s));
  }
  t.add(t.body, {t.el("p", {}, {t.text(many)}), t.el("img")});
  want.push_back("12.1");
  for (int p = 13; p <= 100; ++p) {
    // The empty heading and the image after it raise the number once, not twice, so the 88 rounds
    // run from 13.1 to 100.1.
    t.add(t.body, {t.el("h1")});
    t.add(t.body, {t.el("img")});
    want.push_back(std::to_string(p) + ".1");
  }
  // Loose text starts no paragraph and so follows the last image as 100.2.
  t.add(t.body, {t.text("B.")});
  want.push_back("100.2");
  transformContentKoboSpans(t.doc);
  // Spans lie in the body or one level down, in a p.
  std::vector<std::string> got;
  auto take = [&](const Node* c) {
    for (const auto& a : c->Attr) {
      // Drops the five characters of "kobo." and keeps the two numbers.
      if (a.Key == "id" && c->DataAtom == markup::atom::Span) got.push_back(std::string(a.Val.substr(5)));
    }
  };
  for (const Node* n = t.body->FirstChild; n; n = n->NextSibling) {
    take(n);
    for (const Node* c = n->FirstChild; c; c = c->NextSibling) take(c);
  }
  // Comparing whole lists also catches a span too many or one missing.
  EXPECT_EQ(got, want);
}

TEST(KoboSpans, ConvertedAlreadyOrNoBody) {
  Tree t;
  // One of several class words is enough, and it may sit on an element other than a span. The p
  // must then come out untouched.
  t.add(t.body, {t.el("div", {{"", "class", "x koboSpan"}}), t.el("p", {}, {t.text("A.")})});
  transformContentKoboSpans(t.doc);
  EXPECT_EQ(inner(t.body), "<div class=\"x koboSpan\"></div><p>A.</p>");

  // The class anywhere below the body counts, however deep or hidden.
  Tree deep;
  // The mark lies inside an svg, which the numbering doesn't enter, so the search for it has to
  // look further than the numbering does.
  deep.add(deep.body, {deep.el("p", {}, {deep.text("A. B.")}),
                       deep.el("svg", {}, {deep.el("g", {}, {deep.el("text", {{"", "class", "koboSpan"}})})})});
  transformContentKoboSpans(deep.doc);
  EXPECT_EQ(inner(deep.body), "<p>A. B.</p><svg><g><text class=\"koboSpan\"></text></g></svg>");

  // Outside the body it does not.
  Tree head;
  // Only the body is searched, so the p is still wrapped.
  head.add(head.head, {head.el("style", {{"", "class", "koboSpan"}})});
  head.add(head.body, {head.el("p", {}, {head.text("A.")})});
  transformContentKoboSpans(head.doc);
  EXPECT_EQ(inner(head.body), "<p>" + S("1.1", "A.") + "</p>");

  Tree lower;
  // The class is matched with its letter case: "kobospan" doesn't stop the transform.
  lower.add(lower.body, {lower.el("div", {{"", "class", "kobospan"}}), lower.el("p", {}, {lower.text("A.")})});
  transformContentKoboSpans(lower.doc);
  EXPECT_EQ(inner(lower.body), "<div class=\"kobospan\"></div><p>" + S("1.1", "A.") + "</p>");

  // A frameset document has no body and is left alone.
  markup::Document frames;
  // Built by hand because Tree puts a body into each document it makes.
  Node* html = frames.newElement("html", markup::atom::Html);
  html->AppendChild(frames.newElement("frameset", markup::atom::Frameset));
  frames.root()->AppendChild(html);
  transformContentKoboSpans(frames);
  EXPECT_EQ(inner(frames.root()), "<html><frameset></frameset></html>");
}

}  // namespace
}  // namespace kepub
