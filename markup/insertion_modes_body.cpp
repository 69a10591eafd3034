// The in-body insertion mode: the rules most of every book goes through.
#include <cstring>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tree_builder.h"
#include "markup/tree_builder_util.h"

namespace markup {

using detail::allSpace;
using detail::isHtmlNode;

// NULs are dropped before the emptiness test, so a run made only of them neither reopens
// formatting nor touches framesetOk_. Whitespace does reopen formatting but leaves framesetOk_ as
// it was; other text clears it, after which a frameset tag can no longer replace the body.
bool TreeBuilder::inBodyText(std::string_view s, bool mayHoldNul) {
  if (mayHoldNul) s = detail::withoutNul(s, scratch_);
  if (s.empty()) return true;
  reconstruct();
  insertText(s);
  if (!allSpace(s)) framesetOk_ = false;
  return true;
}

// A true result means the token is finished with. False means it still has to be handled, either
// because the mode has changed or because the token has been rewritten in place.
bool TreeBuilder::inBody(Tok& t) {
  switch (t.type) {
    case TokenType::Text:
      return inBodyText(t.text, t.mayHoldNul);
    case TokenType::StartTag:
      return inBodyStartTag(t);
    case TokenType::EndTag:
      return inBodyEndTag(t);
    case TokenType::Error:
      // While template modes are still stacked, inTemplate decides what an Error token does;
      // otherwise it ends the parse.
      if (!templateModes_.empty()) return inTemplate(t);
      stopped_ = true;
      return true;
    default:
      commentOrDoctype(t);
      return true;
  }
}

bool TreeBuilder::inBodyStartTag(Tok& t) {
  const bool lenient = t.selfClosing && settings_.lenientSelfClosing;
  Atom a = t.atom;
  // Spare the commonest of all the sets below: the rule they come to is
  // the last. A self-closing span read leniently has a rule of its own.
  if (!lenient && tags::ordinaryPhrasing(a)) {
    reconstruct();
    insertElement(t);
    return true;
  }
  if (tags::headContent(a)) return inHead(t);
  if (tags::blockStart(a)) {
    closePIfInButtonScope();
    insertElement(t);
    // Only p and div are closed at once here. Other block elements stay open even when written
    // with a trailing slash.
    if (lenient && (a == atom::P || a == atom::Div)) open_.pop();
    return true;
  }
  if (tags::heading(a)) {
    closePIfInButtonScope();
    // Headings do not nest directly: an h2 arriving while h1 is the current node closes the h1 and
    // becomes its sibling.
    if (isHtmlNode(current()) && tags::heading(current()->DataAtom)) open_.pop();
    insertElement(t);
    return true;
  }
  // The a and nobr tags are held back for the switch, since each must first close an earlier one
  // of its own kind.
  if (tags::formatting(a) && a != atom::A && a != atom::Nobr) {
    reconstruct();
    // The element goes on the formatting list as well as the stack, which is what lets
    // reconstruct() open it again later.
    fmt_.push(insertElement(t));
    return true;
  }
  switch (a) {
    case atom::Html:
      if (!open_.has(atom::Template)) addMissingAttrs(open_[0], t);
      return true;
    case atom::Body:
      // The size test must come first, as it guards open_[1].
      if (open_.size() < 2 || !isHtmlNode(open_[1], atom::Body) || open_.has(atom::Template)) return true;
      framesetOk_ = false;
      addMissingAttrs(open_[1], t);
      return true;
    case atom::Frameset: {
      // A frameset is accepted only while nothing has cleared framesetOk_. After a bare p start
      // tag it still is, but one letter of text is enough to have it ignored.
      if (open_.size() < 2 || !isHtmlNode(open_[1], atom::Body) || !framesetOk_) return true;
      Node* body = open_[1];
      if (body->Parent) body->Parent->RemoveChild(body);
      // Leaves just the root element on the stack, so the frameset goes in where the body was.
      open_.popTo(1);
      insertElement(t);
      mode_ = Mode::InFrameset;
      return true;
    }
    case atom::Pre:
    case atom::Listing:
      closePIfInButtonScope();
      insertElement(t);
      skipNewline_ = true;
      framesetOk_ = false;
      return true;
    case atom::Form:
      // Outside templates form_ allows one open form at a time, and a nested form tag is ignored.
      // Inside a template form_ is neither obeyed nor set, so the end tag has to work from the
      // stack there.
      if (form_ && !open_.has(atom::Template)) return true;
      closePIfInButtonScope();
      {
        Node* f = insertElement(t);
        if (!open_.has(atom::Template)) form_ = f;
      }
      return true;
    case atom::Li:
    case atom::Dd:
    case atom::Dt: {
      framesetOk_ = false;
      // The walk closes an open item or stops at a special element; with no
      // item open it could only stop, so skip it.
      bool itemOpen = a == atom::Li ? open_.has(atom::Li) : open_.has(atom::Dd) || open_.has(atom::Dt);
      // With html, body, ul, li, div open, a new li starts at index 4, passes over the div,
      // matches the li at 3 and pops both, so it lands in the ul. With html, body, ul, li, ul
      // open, the inner ul is special and stops the walk, so the new item nests.
      for (std::size_t i = itemOpen ? open_.size() : 0; i-- > 0;) {
        const Node* n = open_[i];
        Atom na = n->DataAtom;
        if (isHtmlNode(n)) {
          bool match = a == atom::Li ? na == atom::Li : (na == atom::Dd || na == atom::Dt);
          if (match) {
            open_.generateImpliedEndTags(na);
            open_.popUntil(na);
            break;
          }
          if (na == atom::Address || na == atom::Div || na == atom::P) continue;
        }
        if (detail::specialElement(n)) break;
      }
      closePIfInButtonScope();
      insertElement(t);
      return true;
    }
    case atom::Plaintext:
      closePIfInButtonScope();
      insertElement(t);
      tz_.setState(TokenizerState::PLAINTEXT);
      return true;
    case atom::Button:
      if (open_.hasInScope(atom::Button)) {
        open_.generateImpliedEndTags();
        open_.popUntil(atom::Button);
      }
      reconstruct();
      insertElement(t);
      framesetOk_ = false;
      return true;
    case atom::A: {
      // Links do not nest. An a still listed since the last marker is closed first, as though its
      // end tag had come; the start tag token can stand in for it because inBodyAnyOtherEndTag
      // reads only the atom and name.
      if (long i = fmt_.lastNamedAfterMarker(atom::A, {}); i >= 0) {
        Node* n = fmt_[i];
        if (!adoptionAgency(t)) inBodyAnyOtherEndTag(t);
        // The calls above may or may not have taken n off either list, so each is searched again
        // by pointer. The old index i may be stale by now.
        if (long fi = fmt_.indexOf(n); fi >= 0) fmt_.remove(static_cast<std::size_t>(fi));
        if (long si = open_.indexOf(n); si >= 0) open_.remove(static_cast<std::size_t>(si));
      }
      reconstruct();
      Node* e = insertElement(t);
      if (lenient) {
        open_.pop();
      } else {
        fmt_.push(e);
      }
      return true;
    }
    case atom::Nobr:
      reconstruct();
      // This test has to follow reconstruct(), which may itself have reopened a nobr. Closing that
      // one can leave other formatting to reopen, hence the second call.
      if (open_.hasInScope(atom::Nobr)) {
        if (!adoptionAgency(t)) inBodyAnyOtherEndTag(t);
        reconstruct();
      }
      fmt_.push(insertElement(t));
      return true;
    case atom::Applet:
    case atom::Marquee:
    case atom::Object:
      reconstruct();
      insertElement(t);
      // The marker keeps formatting opened inside the element apart from what came before. The
      // matching end tag clears back to it.
      fmt_.pushMarker();
      framesetOk_ = false;
      return true;
    case atom::Table:
      // In quirks mode an open p is left open and the table becomes its descendant.
      if (!quirks_) closePIfInButtonScope();
      insertElement(t);
      framesetOk_ = false;
      mode_ = Mode::InTable;
      return true;
    case atom::Area:
    case atom::Br:
    case atom::Embed:
    case atom::Img:
    case atom::Keygen:
    case atom::Wbr:
      reconstruct();
      insertElement(t);
      // These elements take no content, so each leaves the stack as soon as it is inserted.
      open_.pop();
      framesetOk_ = false;
      return true;
    case atom::Input:
      reconstruct();
      insertElement(t);
      open_.pop();
      // A hidden input shows nothing, so it does not rule out a later frameset.
      if (!detail::hiddenInput(t.attrs)) framesetOk_ = false;
      return true;
    case atom::Param:
    case atom::Source:
    case atom::Track:
      insertElement(t);
      open_.pop();
      return true;
    case atom::Hr:
      closePIfInButtonScope();
      insertElement(t);
      open_.pop();
      framesetOk_ = false;
      return true;
    case atom::Image:
      // The token is renamed to img and handed back, so the next pass takes the img case with the
      // attributes intact.
      t.atom = atom::Img;
      t.name = atomName(atom::Img);
      return false;
    case atom::Textarea:
      insertElement(t);
      skipNewline_ = true;
      tz_.setState(TokenizerState::RCDATA);
      // Must be saved before mode_ is overwritten, as it records the mode to return to once the
      // text ends.
      original_ = mode_;
      framesetOk_ = false;
      mode_ = Mode::Text;
      return true;
    case atom::Xmp:
      closePIfInButtonScope();
      reconstruct();
      framesetOk_ = false;
      rawText(t, TokenizerState::RAWTEXT);
      return true;
    case atom::Iframe:
      framesetOk_ = false;
      rawText(t, TokenizerState::RAWTEXT);
      return true;
    case atom::Noembed:
      rawText(t, TokenizerState::RAWTEXT);
      return true;
    case atom::Noscript:
      if (settings_.scripting) {
        rawText(t, TokenizerState::RAWTEXT);
        return true;
      }
      // Without scripting the contents are parsed as ordinary markup, through the general rule at
      // the end.
      break;
    case atom::Select:
      reconstruct();
      insertElement(t);
      framesetOk_ = false;
      if (mode_ == Mode::InTable || mode_ == Mode::InCaption || mode_ == Mode::InTableBody ||
          mode_ == Mode::InRow || mode_ == Mode::InCell) {
        mode_ = Mode::InSelectInTable;
      } else {
        mode_ = Mode::InSelect;
      }
      return true;
    case atom::Optgroup:
    case atom::Option:
      if (isHtmlNode(current(), atom::Option)) open_.pop();
      reconstruct();
      insertElement(t);
      return true;
    case atom::Rb:
    case atom::Rtc:
      if (open_.hasInScope(atom::Ruby)) open_.generateImpliedEndTags();
      insertElement(t);
      return true;
    case atom::Rp:
    case atom::Rt:
      // An open rtc is spared, because rp and rt may sit inside it; rb and rtc above close it too.
      if (open_.hasInScope(atom::Ruby)) open_.generateImpliedEndTags(atom::Rtc);
      insertElement(t);
      return true;
    case atom::Math:
    case atom::Svg: {
      reconstruct();
      Node* e = createForeign(t, a == atom::Math ? ns::kMath : ns::kSvg);
      insertElementNode(e);
      // Foreign elements honour the trailing slash whatever the lenient setting says.
      if (t.selfClosing) open_.pop();
      return true;
    }
    // Table parts and other tags that have no place here are dropped, while their contents are
    // still parsed.
    case atom::Caption: case atom::Col: case atom::Colgroup: case atom::Frame: case atom::Head:
    case atom::Tbody: case atom::Td: case atom::Tfoot: case atom::Th: case atom::Thead:
    case atom::Tr:
      return true;
    case atom::Span:
      if (lenient) {
        // Pending formatting is not reopened for a span that closes at once and holds nothing.
        insertElement(t);
        open_.pop();
        return true;
      }
      break;
    default:
      break;
  }
  reconstruct();
  insertElement(t);
  return true;
}

bool TreeBuilder::inBodyEndTag(Tok& t) {
  Atom a = t.atom;
  if (tags::blockEnd(a)) {
    if (!open_.hasInScope(a)) return true;
    open_.generateImpliedEndTags();
    open_.popUntil(a);
    return true;
  }
  if (tags::heading(a)) {
    // Any heading end tag closes whichever heading is in scope, so an h2 end tag closes an open
    // h1.
    if (!open_.hasInScope({atom::H1, atom::H2, atom::H3, atom::H4, atom::H5, atom::H6})) return true;
    open_.generateImpliedEndTags();
    open_.popUntil({atom::H1, atom::H2, atom::H3, atom::H4, atom::H5, atom::H6});
    return true;
  }
  if (tags::formatting(a)) {
    if (!adoptionAgency(t)) inBodyAnyOtherEndTag(t);
    return true;
  }
  switch (a) {
    case atom::Template:
      return inHead(t);
    case atom::Body:
      if (!open_.hasInScope(atom::Body)) return true;
      mode_ = Mode::AfterBody;
      return true;
    case atom::Html:
      if (!open_.hasInScope(atom::Body)) return true;
      mode_ = Mode::AfterBody;
      // The mode switch is the same as for the body end tag, but the html end tag must then be
      // seen by the new mode as well.
      return false;
    case atom::Form:
      if (!open_.has(atom::Template)) {
        Node* node = form_;
        // Cleared before the scope test, so a new form can start even when this end tag is
        // otherwise ignored.
        form_ = nullptr;
        if (!node || !open_.hasNodeInScope(node)) return true;
        open_.generateImpliedEndTags();
        // Only the form itself is taken out. Elements opened above it and not closed by
        // implication stay open, where popUntil would have closed them.
        open_.remove(static_cast<std::size_t>(open_.indexOf(node)));
        return true;
      }
      if (!open_.hasInScope(atom::Form)) return true;
      open_.generateImpliedEndTags();
      open_.popUntil(atom::Form);
      return true;
    case atom::P:
      // A stray end tag still yields an empty paragraph: one is inserted so that closeP() has
      // something to close.
      if (!open_.hasInScope(atom::P, Scope::Button)) insertHtml(atom::P);
      closeP();
      return true;
    case atom::Li:
      if (!open_.hasInScope(atom::Li, Scope::ListItem)) return true;
      open_.generateImpliedEndTags(atom::Li);
      open_.popUntil(atom::Li);
      return true;
    case atom::Dd:
    case atom::Dt:
      if (!open_.hasInScope(a)) return true;
      open_.generateImpliedEndTags(a);
      open_.popUntil(a);
      return true;
    case atom::Applet:
    case atom::Marquee:
    case atom::Object:
      if (!open_.hasInScope(a)) return true;
      open_.generateImpliedEndTags();
      open_.popUntil(a);
      fmt_.clearToLastMarker();
      return true;
    case atom::Br:
      // A br end tag is turned into a plain br start tag without attributes and handed back.
      t.type = TokenType::StartTag;
      t.selfClosing = false;
      t.attrs = {};
      return false;
    default:
      inBodyAnyOtherEndTag(t);
      return true;
  }
}

void TreeBuilder::inBodyAnyOtherEndTag(const Tok& t) {
  // With no element of that name open the walk below can only end at a
  // special element and ignore the tag; skip it, as it would cost the depth
  // of the stack for every stray end tag.
  if (!open_.hasNamed(t.atom, t.name)) return;
  // Most often the tag closes the current node, which the end tags implied
  // below spare (they spare the tag's own name): the walk comes to one pop.
  if (t.atom && isHtmlNode(current(), t.atom)) {
    open_.pop();
    return;
  }
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    // Names without an atom all share 0, so for them the text of the name decides. An unknown tag
    // "foo" must not close an open "bar" merely because both atoms are 0.
    if (isHtmlNode(n) && n->DataAtom == t.atom && (t.atom != 0 || n->Data == t.name)) {
      open_.generateImpliedEndTags(t.atom);
      // Pops the match and whatever is still open above it: a match at index 3 leaves three
      // elements.
      open_.popTo(i);
      return;
    }
    if (detail::specialElement(n)) return;
  }
}

}  // namespace markup
