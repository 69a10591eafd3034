// The in-body insertion mode: the rules most of every book goes through.
#include <cstring>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tree_builder.h"
#include "markup/tree_builder_util.h"

namespace markup {

using detail::allSpace;
using detail::isHtmlNode;

bool TreeBuilder::inBodyText(std::string_view s) {
  s = detail::withoutNul(s, scratch_);
  if (s.empty()) return true;
  reconstruct();
  insertText(s);
  if (!allSpace(s)) framesetOk_ = false;
  return true;
}

bool TreeBuilder::inBody(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      return inBodyText(t.text);
    case TokenType::StartTag:
      return inBodyStartTag(t);
    case TokenType::EndTag:
      return inBodyEndTag(t);
    case TokenType::Error:
      if (!templateModes_.empty()) return inTemplate(t);
      stopped_ = true;
      return true;
    default:
      return true;
  }
}

bool TreeBuilder::inBodyStartTag(Tok& t) {
  const bool lenient = t.selfClosing && settings_.lenientSelfClosing;
  Atom a = t.atom;
  if (tags::headContent(a)) return inHead(t);
  if (tags::blockStart(a)) {
    closePIfInButtonScope();
    insertElement(t);
    if (lenient && (a == atom::P || a == atom::Div)) pop();
    return true;
  }
  if (tags::heading(a)) {
    closePIfInButtonScope();
    if (isHtmlNode(current()) && tags::heading(current()->DataAtom)) pop();
    insertElement(t);
    return true;
  }
  if (tags::formatting(a) && a != atom::A && a != atom::Nobr) {
    reconstruct();
    pushFormatting(insertElement(t));
    return true;
  }
  switch (a) {
    case atom::Html:
      if (!hasOpen(atom::Template)) addMissingAttrs(open_[0], t);
      return true;
    case atom::Body:
      if (open_.size() < 2 || !isHtmlNode(open_[1], atom::Body) || hasOpen(atom::Template)) return true;
      framesetOk_ = false;
      addMissingAttrs(open_[1], t);
      return true;
    case atom::Frameset: {
      if (open_.size() < 2 || !isHtmlNode(open_[1], atom::Body) || !framesetOk_) return true;
      Node* body = open_[1];
      if (body->Parent) body->Parent->RemoveChild(body);
      while (open_.size() > 1) pop();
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
      if (form_ && !hasOpen(atom::Template)) return true;
      closePIfInButtonScope();
      {
        Node* f = insertElement(t);
        if (!hasOpen(atom::Template)) form_ = f;
      }
      return true;
    case atom::Li:
    case atom::Dd:
    case atom::Dt: {
      framesetOk_ = false;
      // The walk closes an open item or stops at a special element; with no
      // item open it could only stop, so skip it.
      bool itemOpen = a == atom::Li ? hasOpen(atom::Li) : hasOpen(atom::Dd) || hasOpen(atom::Dt);
      for (std::size_t i = itemOpen ? open_.size() : 0; i-- > 0;) {
        const Node* n = open_[i];
        Atom na = n->DataAtom;
        if (isHtmlNode(n)) {
          bool match = a == atom::Li ? na == atom::Li : (na == atom::Dd || na == atom::Dt);
          if (match) {
            generateImpliedEndTags(na);
            popUntil(na);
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
      if (inScope(atom::Button, Scope::Default)) {
        generateImpliedEndTags();
        popUntil(atom::Button);
      }
      reconstruct();
      insertElement(t);
      framesetOk_ = false;
      return true;
    case atom::A: {
      for (std::size_t i = fmt_.size(); i-- > 0;) {
        Node* n = fmt_[i].node;
        if (!n) break;
        if (isHtmlNode(n, atom::A)) {
          if (!adoptionAgency(t)) inBodyAnyOtherEndTag(t);
          if (long fi = formattingIndex(n); fi >= 0) formattingErase(static_cast<std::size_t>(fi));
          if (long si = stackIndex(n); si >= 0) removeFromStack(static_cast<std::size_t>(si));
          break;
        }
      }
      reconstruct();
      Node* e = insertElement(t);
      if (lenient) {
        pop();
      } else {
        pushFormatting(e);
      }
      return true;
    }
    case atom::Nobr:
      reconstruct();
      if (inScope(atom::Nobr, Scope::Default)) {
        if (!adoptionAgency(t)) inBodyAnyOtherEndTag(t);
        reconstruct();
      }
      pushFormatting(insertElement(t));
      return true;
    case atom::Applet:
    case atom::Marquee:
    case atom::Object:
      reconstruct();
      insertElement(t);
      pushMarker();
      framesetOk_ = false;
      return true;
    case atom::Table:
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
      pop();
      framesetOk_ = false;
      return true;
    case atom::Input:
      reconstruct();
      insertElement(t);
      pop();
      if (!detail::hiddenInput(*t.attrs)) framesetOk_ = false;
      return true;
    case atom::Param:
    case atom::Source:
    case atom::Track:
      insertElement(t);
      pop();
      return true;
    case atom::Hr:
      closePIfInButtonScope();
      insertElement(t);
      pop();
      framesetOk_ = false;
      return true;
    case atom::Image:
      t.atom = atom::Img;
      t.name = atomName(atom::Img);
      return false;
    case atom::Textarea:
      insertElement(t);
      skipNewline_ = true;
      tz_.setState(TokenizerState::RCDATA);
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
      if (isHtmlNode(current(), atom::Option)) pop();
      reconstruct();
      insertElement(t);
      return true;
    case atom::Rb:
    case atom::Rtc:
      if (inScope(atom::Ruby, Scope::Default)) generateImpliedEndTags();
      insertElement(t);
      return true;
    case atom::Rp:
    case atom::Rt:
      if (inScope(atom::Ruby, Scope::Default)) generateImpliedEndTags(atom::Rtc);
      insertElement(t);
      return true;
    case atom::Math:
    case atom::Svg: {
      reconstruct();
      Node* e = createForeign(t, a == atom::Math ? ns::kMath : ns::kSvg);
      insertElementNode(e);
      if (t.selfClosing) pop();
      return true;
    }
    case atom::Caption: case atom::Col: case atom::Colgroup: case atom::Frame: case atom::Head:
    case atom::Tbody: case atom::Td: case atom::Tfoot: case atom::Th: case atom::Thead:
    case atom::Tr:
      return true;
    case atom::Span:
      if (lenient) {
        insertElement(t);
        pop();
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
    if (!inScope(a, Scope::Default)) return true;
    generateImpliedEndTags();
    popUntil(a);
    return true;
  }
  if (tags::heading(a)) {
    if (!inScope({atom::H1, atom::H2, atom::H3, atom::H4, atom::H5, atom::H6}, Scope::Default)) return true;
    generateImpliedEndTags();
    while (!open_.empty()) {
      bool last = isHtmlNode(current()) && tags::heading(current()->DataAtom);
      pop();
      if (last) break;
    }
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
      if (!inScope(atom::Body, Scope::Default)) return true;
      mode_ = Mode::AfterBody;
      return true;
    case atom::Html:
      if (!inScope(atom::Body, Scope::Default)) return true;
      mode_ = Mode::AfterBody;
      return false;
    case atom::Form:
      if (!hasOpen(atom::Template)) {
        Node* node = form_;
        form_ = nullptr;
        if (!node || !nodeInScope(node, Scope::Default)) return true;
        generateImpliedEndTags();
        removeFromStack(static_cast<std::size_t>(stackIndex(node)));
        return true;
      }
      if (!inScope(atom::Form, Scope::Default)) return true;
      generateImpliedEndTags();
      popUntil(atom::Form);
      return true;
    case atom::P:
      if (!inScope(atom::P, Scope::Button)) insertHtml(atom::P);
      closeP();
      return true;
    case atom::Li:
      if (!inScope(atom::Li, Scope::ListItem)) return true;
      generateImpliedEndTags(atom::Li);
      popUntil(atom::Li);
      return true;
    case atom::Dd:
    case atom::Dt:
      if (!inScope(a, Scope::Default)) return true;
      generateImpliedEndTags(a);
      popUntil(a);
      return true;
    case atom::Applet:
    case atom::Marquee:
    case atom::Object:
      if (!inScope(a, Scope::Default)) return true;
      generateImpliedEndTags();
      popUntil(a);
      clearToLastMarker();
      return true;
    case atom::Br:
      t.type = TokenType::StartTag;
      t.selfClosing = false;
      t.attrs = &detail::noAttrs();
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
  if (!hasOpenNamed(t)) return;
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    if (isHtmlNode(n) && n->DataAtom == t.atom && (t.atom != 0 || n->Data == t.name)) {
      generateImpliedEndTags(t.atom);
      while (open_.size() > i) pop();
      return;
    }
    if (detail::specialElement(n)) return;
  }
}

}  // namespace markup
