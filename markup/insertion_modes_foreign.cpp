// SVG and MathML content, and the doctype's quirks-mode decision.
#include <cstring>
#include <iterator>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tree_builder.h"
#include "markup/tree_builder_util.h"

namespace markup {

using detail::isHtmlNode;

namespace detail {

// Atoms carry no namespace, so the namespace picks which table is asked: the same name can be an
// element in HTML and in SVG.
bool specialElement(const Node* n) {
  if (n->Namespace.empty()) return tags::special(n->DataAtom);
  if (n->Namespace == ns::kMath) {
    // annotation-xml counts here whatever its attributes say; only htmlIntegrationPoint looks at
    // its encoding.
    return tags::mathTextIntegration(n->DataAtom) || n->DataAtom == atom::AnnotationXml;
  }
  return n->Namespace == ns::kSvg && tags::svgIntegration(n->DataAtom);
}

namespace {

// Public identifiers that put a document in quirks mode when they start it.
constexpr std::string_view kQuirkPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//",
    "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//",
    "-//ietf//dtd html 2.0 level 1//",
    "-//ietf//dtd html 2.0 level 2//",
    "-//ietf//dtd html 2.0 strict level 1//",
    "-//ietf//dtd html 2.0 strict level 2//",
    "-//ietf//dtd html 2.0 strict//",
    "-//ietf//dtd html 2.0//",
    "-//ietf//dtd html 2.1e//",
    "-//ietf//dtd html 3.0//",
    "-//ietf//dtd html 3.2 final//",
    "-//ietf//dtd html 3.2//",
    "-//ietf//dtd html 3//",
    "-//ietf//dtd html level 0//",
    "-//ietf//dtd html level 1//",
    "-//ietf//dtd html level 2//",
    "-//ietf//dtd html level 3//",
    "-//ietf//dtd html strict level 0//",
    "-//ietf//dtd html strict level 1//",
    "-//ietf//dtd html strict level 2//",
    "-//ietf//dtd html strict level 3//",
    "-//ietf//dtd html strict//",
    "-//ietf//dtd html//",
    "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer 2.0 html strict//",
    "-//microsoft//dtd internet explorer 2.0 html//",
    "-//microsoft//dtd internet explorer 2.0 tables//",
    "-//microsoft//dtd internet explorer 3.0 html strict//",
    "-//microsoft//dtd internet explorer 3.0 html//",
    "-//microsoft//dtd internet explorer 3.0 tables//",
    "-//netscape comm. corp.//dtd html//",
    "-//netscape comm. corp.//dtd strict html//",
    "-//o'reilly and associates//dtd html 2.0//",
    "-//o'reilly and associates//dtd html extended 1.0//",
    "-//o'reilly and associates//dtd html extended relaxed 1.0//",
    "-//sq//dtd html 2.0 hotmetal + extensions//",
    "-//softquad software//dtd hotmetal pro 6.0::19990601::extensions to html 4.0//",
    "-//softquad//dtd hotmetal pro 4.0::19971010::extensions to html 4.0//",
    "-//spyglass//dtd html 2.0 extended//",
    "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//",
    "-//w3c//dtd html 3 1995-03-24//",
    "-//w3c//dtd html 3.2 draft//",
    "-//w3c//dtd html 3.2 final//",
    "-//w3c//dtd html 3.2//",
    "-//w3c//dtd html 3.2s draft//",
    "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//",
    "-//w3c//dtd html experimental 19960712//",
    "-//w3c//dtd html experimental 970421//",
    "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//",
    "-//webtechs//dtd mozilla html 2.0//",
    "-//webtechs//dtd mozilla html//",
};

}  // namespace

bool mathTextPoint(const Node* n) {
  return n->Namespace == ns::kMath && tags::mathTextIntegration(n->DataAtom);
}

// SVG elements qualify by name alone, while in MathML only annotation-xml can, and then its
// encoding attribute decides.
bool htmlIntegrationPoint(const Node* n) {
  if (n->Namespace == ns::kSvg) return tags::svgIntegration(n->DataAtom);
  if (n->Namespace != ns::kMath || n->DataAtom != atom::AnnotationXml) return false;
  for (const Attribute& a : n->Attr) {
    if (a.Key == "encoding" && a.Namespace.empty()) {
      // The first encoding attribute without a namespace settles the answer. The whole value must
      // match, ASCII case aside: "Text/HTML" passes, "text/html; charset=utf-8" does not.
      return dq::ascii::equalFold(a.Val, "text/html") ||
             dq::ascii::equalFold(a.Val, "application/xhtml+xml");
    }
  }
  return false;
}

bool quirksDoctype(const Token& d) {
  // The name is compared with case, so the token must already hold it in lower case; "HTML" here
  // would mean quirks.
  if (d.ForceQuirks || d.Data != "html") return true;
  if (d.HasPublicId) {
    std::string_view p = d.PublicId;
    // These three must equal the whole identifier. As a prefix, "HTML" would also catch longer
    // identifiers that merely begin with it.
    if (dq::ascii::equalFold(p, "-//W3O//DTD W3 HTML Strict 3.0//EN//") ||
        dq::ascii::equalFold(p, "-/W3C/DTD HTML 4.0 Transitional/EN") || dq::ascii::equalFold(p, "HTML")) {
      return true;
    }
    for (std::string_view q : kQuirkPrefixes) {
      // The table is in lower case and the comparison folds case, so "-//W3C//DTD HTML 3.2
      // Final//EN" matches its entry whatever language code follows the last slashes.
      if (asciiPrefixFold(p, q)) return true;
    }
    // The HTML 4.01 pair means quirks only when the doctype has no system identifier; with one,
    // the decision falls to the final test below.
    if (!d.HasSystemId && (asciiPrefixFold(p, "-//W3C//DTD HTML 4.01 Frameset//") ||
                           asciiPrefixFold(p, "-//W3C//DTD HTML 4.01 Transitional//"))) {
      return true;
    }
  }
  // Also reached without a public identifier, so this system identifier is enough by itself.
  return d.HasSystemId &&
         dq::ascii::equalFold(d.SystemId, "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd");
}

}  // namespace detail

// Leaves foreign content, then handles t by the HTML rules. With html, body, svg, g open, a div
// start tag pops g and svg, and body is current when the div is processed. The loop has no test
// for an empty stack: it relies on an HTML element or integration point lying below.
void TreeBuilder::foreignBreakout(Tok& t) {
  while (!isHtmlNode(current()) && !detail::mathTextPoint(current()) &&
         !detail::htmlIntegrationPoint(current())) {
    open_.pop();
  }
  processHtml(t);
}

// Each path returns true, also where the token is dropped or handed to processHtml, so the caller
// has nothing left to do with it.
bool TreeBuilder::foreignContent(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text: {
      std::string_view s = t.text;
      // A NUL becomes U+FFFD but, unlike other text, leaves frameset-ok alone.
      for (char c : s) {
        if (c && !detail::isSpace(c)) {
          framesetOk_ = false;
          break;
        }
      }
      // Text without a NUL, the usual case, is passed on without a copy.
      if (std::memchr(s.data(), 0, s.size())) {
        scratch_.clear();
        for (char c : s) {
          if (c) {
            scratch_.push_back(c);
          } else {
            scratch_.append("\xEF\xBF\xBD");
          }
        }
        // From here s points into scratch_, which must stay unchanged until insertText has taken
        // the text. "a", NUL, "b" is now five bytes, as U+FFFD takes three in UTF-8.
        s = scratch_;
      }
      insertText(s);
      return true;
    }
    case TokenType::StartTag: {
      // A font tag breaks out only with a color, face or size attribute; any other stays a foreign
      // element.
      if (tags::foreignBreakout(t.atom) ||
          (t.atom == atom::Font &&
           (detail::findAttr(t.attrs, "color") || detail::findAttr(t.attrs, "face") ||
            detail::findAttr(t.attrs, "size")))) {
        foreignBreakout(t);
        return true;
      }
      // The new element inherits the current node's namespace, so a child of an SVG element is SVG
      // too.
      Node* e = createForeign(t, current()->Namespace);
      insertElementNode(e);
      // Unlike in HTML, "/>" really closes a foreign element. It is popped after insertion, so it
      // stays in the tree but takes no children.
      if (t.selfClosing) open_.pop();
      return true;
    }
    case TokenType::EndTag: {
      if (t.atom == atom::Br || t.atom == atom::P) {
        foreignBreakout(t);
        return true;
      }
      if (t.atom == atom::Script && current()->DataAtom == atom::Script &&
          current()->Namespace == ns::kSvg) {
        open_.pop();
        return true;
      }
      // With no SVG or MathML element of that name open above the topmost
      // HTML element, the walk below ends at that element, which then takes
      // the tag; otherwise it ends at the match, and what it passes is popped.
      if (!open_.foreignNamedAboveHtml(t.atom, t.name) && open_.size() > 1) {
        processHtml(t);
        return true;
      }
      std::size_t i = open_.size() - 1;
      for (;;) {
        // The bottom element is never matched or popped: a walk that gets this far ignores the
        // tag. This also keeps --i from wrapping below zero.
        if (i == 0) return true;
        const Node* n = open_[i];
        // SVG names may hold capitals while the tag's name is in lower case: foreignObject must
        // match "foreignobject".
        if (dq::ascii::equalFold(n->Data, t.name)) {
          open_.popTo(i);
          return true;
        }
        --i;
        // Nothing has been popped yet, so the HTML rules see the whole stack. With html, body,
        // svg, g open, an svg end tag starts at index 3, passes g and matches at 2, before this
        // test could meet body.
        if (isHtmlNode(open_[i])) {
          processHtml(t);
          return true;
        }
      }
    }
    default:
      return true;
  }
}

}  // namespace markup
