// The insertion modes before and around the body: initial to after head,
// text, the table modes, select, template and the after/frameset modes.
// The in-body rules live in insertion_modes_body.cpp, foreign content in
// insertion_modes_foreign.cpp.
#include <cstring>

#include "markup/tag_sets.h"
#include "markup/tag_sets_foreign.h"
#include "markup/tree_builder.h"
#include "markup/tree_builder_util.h"

namespace markup {

using detail::allSpace;
using detail::leadingSpace;
using detail::isHtmlNode;

// Like the other mode handlers here, it returns true when the token is used up and false when it
// must be handled again under the mode_ just set. Handlers shorten t.text in place, so the retry
// sees only what is left. Here a text of blanks is dropped, while " hi" is cut to "hi" and goes on
// to BeforeHtml.
bool TreeBuilder::initial(Tok& t) {
  switch (t.type) {
    case TokenType::Text: {
      // The byte order mark has to go before the white space is stripped. Otherwise its three
      // bytes would count as text, and the document would fall into quirks mode ahead of its
      // doctype.
      if (settings_.ignoreBOM && t.text.substr(0, 3) == "\xEF\xBB\xBF") t.text.remove_prefix(3);
      t.text.remove_prefix(leadingSpace(t.text));
      if (t.text.empty()) return true;
      break;
    }
    case TokenType::Comment:
      insertComment(t.text, d_->root());
      return true;
    case TokenType::Doctype: {
      const Token& raw = tz_.token();
      Node* n = d_->newNode(NodeType::Doctype, d_->own(raw.Data));
      // The Has flags keep a missing identifier apart from an empty one: an empty one still gives
      // the node an attribute, a missing one gives none.
      if (raw.HasPublicId) d_->addAttr(n, Attribute{{}, "public", raw.PublicId});
      if (raw.HasSystemId) d_->addAttr(n, Attribute{{}, "system", raw.SystemId});
      d_->root()->AppendChild(n);
      quirks_ = detail::quirksDoctype(raw);
      mode_ = Mode::BeforeHtml;
      return true;
    }
    default:
      break;
  }
  // Any token but blank text, a comment or a doctype means the document has no doctype, which sets
  // quirks mode. The token itself is left for beforeHtml.
  quirks_ = true;
  mode_ = Mode::BeforeHtml;
  return false;
}

bool TreeBuilder::beforeHtml(Tok& t) {
  switch (t.type) {
    case TokenType::Doctype:
      return true;
    case TokenType::Comment:
      insertComment(t.text, d_->root());
      return true;
    case TokenType::Text:
      t.text.remove_prefix(leadingSpace(t.text));
      if (t.text.empty()) return true;
      break;
    case TokenType::StartTag:
      if (t.atom == atom::Html) {
        // Created, attached to the document root and pushed by hand, because html is the element
        // that later insertions nest under.
        Node* e = createElement(t);
        d_->root()->AppendChild(e);
        open_.push(e);
        mode_ = Mode::BeforeHead;
        return true;
      }
      break;
    case TokenType::EndTag:
      // These four end tags imply the html element and are tried again in the next mode. Other end
      // tags are dropped without creating anything.
      if (t.atom != atom::Head && t.atom != atom::Body && t.atom != atom::Html && t.atom != atom::Br) {
        return true;
      }
      break;
    default:
      break;
  }
  // Implied elements are built one mode at a time. For a document that starts with "<p>", this
  // adds html, beforeHead adds head, inHead pops it, afterHead adds body, and only then does
  // inBody see the p. Each step returns false to keep the token alive.
  Node* e = d_->newElement(atomName(atom::Html), atom::Html);
  d_->root()->AppendChild(e);
  open_.push(e);
  mode_ = Mode::BeforeHead;
  return false;
}

bool TreeBuilder::beforeHead(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      t.text.remove_prefix(leadingSpace(t.text));
      if (t.text.empty()) return true;
      break;
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      if (t.atom == atom::Head) {
        // head_ outlives the element's time on the stack: afterHead pushes it again for late head
        // content, and resetInsertionMode reads it to choose between AfterHead and BeforeHead.
        head_ = insertElement(t);
        mode_ = Mode::InHead;
        return true;
      }
      break;
    case TokenType::EndTag:
      if (t.atom != atom::Head && t.atom != atom::Body && t.atom != atom::Html && t.atom != atom::Br) {
        return true;
      }
      break;
    default:
      break;
  }
  head_ = insertHtml(atom::Head);
  mode_ = Mode::InHead;
  return false;
}

// Other modes also hand tokens to this method. They must send only tokens that end in one of the
// returning cases, because the steps at the bottom pop the current node, taking it to be head, and
// force the mode to AfterHead.
bool TreeBuilder::inHead(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      if (insertLeadingSpace(t)) return true;
      break;
    case TokenType::StartTag:
      switch (t.atom) {
        case atom::Html:
          return inBody(t);
        case atom::Base: case atom::Basefont: case atom::Bgsound: case atom::Link: case atom::Meta:
          // Inserted and popped at once, since these elements have no content and nothing may nest
          // inside them.
          insertElement(t);
          open_.pop();
          return true;
        case atom::Title:
          // With the lenient setting "<title/>" is a complete, empty element. Without it the slash
          // is ignored and the tokenizer goes into RCDATA, so the markup that follows is read as
          // the title's text.
          if (t.selfClosing && settings_.lenientSelfClosing) {
            insertElement(t);
            open_.pop();
            return true;
          }
          rawText(t, TokenizerState::RCDATA);
          return true;
        case atom::Noscript:
          // Without scripting the content of noscript is parsed as markup under its own mode. With
          // scripting it is kept as one stretch of raw text.
          if (!settings_.scripting) {
            insertElement(t);
            mode_ = Mode::InHeadNoscript;
            return true;
          }
          rawText(t, TokenizerState::RAWTEXT);
          return true;
        case atom::Noframes: case atom::Style:
          rawText(t, TokenizerState::RAWTEXT);
          return true;
        case atom::Script:
          if (t.selfClosing && settings_.lenientSelfClosing) {
            insertElement(t);
            open_.pop();
            return true;
          }
          rawText(t, TokenizerState::ScriptData);
          return true;
        case atom::Template:
          insertElement(t);
          // Opening a template adds a formatting marker and an entry in templateModes_ along with
          // the element. Both ways of closing it, the end tag below and the end of input in
          // inTemplate, must take away all three.
          fmt_.pushMarker();
          framesetOk_ = false;
          mode_ = Mode::InTemplate;
          templateModes_.push_back(Mode::InTemplate);
          return true;
        case atom::Head:
          return true;
        default:
          break;
      }
      break;
    case TokenType::EndTag:
      switch (t.atom) {
        case atom::Head:
          open_.pop();
          mode_ = Mode::AfterHead;
          return true;
        case atom::Body: case atom::Html: case atom::Br:
          break;
        case atom::Template:
          // A stray end tag has to leave here: with no template open, the steps below would remove
          // a marker and a mode entry that belong to nothing.
          if (!open_.has(atom::Template)) return true;
          open_.generateImpliedEndTagsThoroughly();
          open_.popUntil(atom::Template);
          fmt_.clearToLastMarker();
          // The entry goes before the mode is reset, because resetInsertionMode reads the last
          // entry when an enclosing template is still open.
          templateModes_.pop_back();
          resetInsertionMode();
          return true;
        default:
          return true;
      }
      break;
    default:
      break;
  }
  // Anything else ends the head: head is popped, and afterHead gets the same token.
  open_.pop();
  mode_ = Mode::AfterHead;
  return false;
}

bool TreeBuilder::inHeadNoscript(Tok& t) {
  switch (t.type) {
    case TokenType::Doctype:
      return true;
    case TokenType::Comment:
      return inHead(t);
    case TokenType::Text:
      if (insertLeadingSpace(t)) return true;
      break;
    case TokenType::StartTag:
      switch (t.atom) {
        case atom::Html:
          return inBody(t);
        case atom::Basefont: case atom::Bgsound: case atom::Link: case atom::Meta:
        case atom::Noframes: case atom::Style:
          return inHead(t);
        case atom::Head: case atom::Noscript:
          return true;
        default:
          break;
      }
      break;
    case TokenType::EndTag:
      if (t.atom == atom::Noscript) {
        open_.pop();
        mode_ = Mode::InHead;
        return true;
      }
      // An end tag for br falls through, closes noscript and is tried again in the head. Other
      // stray end tags are dropped.
      if (t.atom != atom::Br) return true;
      break;
    default:
      break;
  }
  // The current node is the noscript element, so one pop returns to head. A token that does not
  // fit there either, such as "<p>", then closes the head as well on its next pass.
  open_.pop();
  mode_ = Mode::InHead;
  return false;
}

bool TreeBuilder::afterHead(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      if (insertLeadingSpace(t)) return true;
      break;
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      if (t.atom == atom::Body) {
        insertElement(t);
        framesetOk_ = false;
        mode_ = Mode::InBody;
        return true;
      }
      if (t.atom == atom::Frameset) {
        insertElement(t);
        mode_ = Mode::InFrameset;
        return true;
      }
      if (tags::headContent(t.atom)) {
        // Head content that comes after the head still belongs in it, so head goes back on the
        // stack while inHead works. A style or template element may now lie above it, which is why
        // head is then removed by its index and not popped. mode_ is still AfterHead during the
        // call, so raw text returns here.
        open_.push(head_);
        bool done = inHead(t);
        long i = open_.indexOf(head_);
        if (i >= 0) open_.remove(static_cast<std::size_t>(i));
        return done;
      }
      if (t.atom == atom::Head) return true;
      break;
    case TokenType::EndTag:
      if (t.atom == atom::Template) return inHead(t);
      if (t.atom != atom::Body && t.atom != atom::Html && t.atom != atom::Br) return true;
      break;
    default:
      break;
  }
  // The implied body leaves framesetOk_ as it was, while a written body tag clears it.
  insertHtml(atom::Body);
  mode_ = Mode::InBody;
  return false;
}

bool TreeBuilder::commentOrDoctype(const Tok& t) {
  if (t.type == TokenType::Comment) {
    insertComment(t.text);
    return true;
  }
  return t.type == TokenType::Doctype;  // a doctype here is ignored
}

// Moves the leading white space into the tree and leaves the rest in t.text. From "\n x" it
// inserts "\n " and leaves "x", returning false. True means that nothing remains to be handled.
bool TreeBuilder::insertLeadingSpace(Tok& t) {
  std::size_t n = leadingSpace(t.text);
  insertText(t.text.substr(0, n));
  t.text.remove_prefix(n);
  return t.text.empty();
}

void TreeBuilder::rawText(const Tok& t, TokenizerState state) {
  insertElement(t);
  tz_.setState(state);
  // original_ must be saved before mode_ is overwritten. It holds the mode that was active at the
  // call, not always InHead, so a script met after the head leads back to AfterHead. The tokenizer
  // state has to change before the next token is read.
  original_ = mode_;
  mode_ = Mode::Text;
}

bool TreeBuilder::text(Tok& t) {
  switch (t.type) {
    case TokenType::Text:
      insertText(t.text);
      return true;
    // The input ended inside raw text. The element is closed and the end is passed on to the saved
    // mode, which has its own closing work to do.
    case TokenType::Error:
      open_.pop();
      mode_ = original_;
      return false;
    case TokenType::EndTag:
      open_.pop();
      mode_ = original_;
      return true;
    default:
      // The tokenizer gives nothing else inside raw text.
      return true;
  }
}

// ---- tables

namespace {
// These predicates name the elements at which clearBackTo stops for each table level. Template and
// html are in all three, so clearing never runs out of a template's content or past the root.
bool tableContext(Atom a) { return a == atom::Table || a == atom::Template || a == atom::Html; }
bool tableBodyContext(Atom a) { return tags::tableSection(a) || a == atom::Template || a == atom::Html; }
bool rowContext(Atom a) { return a == atom::Tr || a == atom::Template || a == atom::Html; }
bool cell(Atom a) { return a == atom::Td || a == atom::Th; }
}  // namespace

bool TreeBuilder::inTable(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text: {
      const Node* c = current();
      // The text is not inserted yet, as its place depends on the whole run. Returning false sends
      // this same token to inTableText, which collects it. original_ can be shared with rawText
      // because the table text mode always ends before another kind of token is handled.
      if (isHtmlNode(c) && (tags::fosterTarget(c->DataAtom) || c->DataAtom == atom::Template)) {
        pendingTable_.clear();
        original_ = mode_;
        mode_ = Mode::InTableText;
        return false;
      }
      break;
    }
    case TokenType::StartTag:
      switch (t.atom) {
        case atom::Caption:
          open_.clearBackTo(tableContext);
          // The marker shields formatting elements opened outside the caption. inCaption clears
          // the list back to it when the caption closes.
          fmt_.pushMarker();
          insertElement(t);
          mode_ = Mode::InCaption;
          return true;
        case atom::Colgroup:
          open_.clearBackTo(tableContext);
          insertElement(t);
          mode_ = Mode::InColumnGroup;
          return true;
        case atom::Col:
          open_.clearBackTo(tableContext);
          // A bare col implies its colgroup, and inColumnGroup then inserts the col itself.
          insertHtml(atom::Colgroup);
          mode_ = Mode::InColumnGroup;
          return false;
        case atom::Tbody: case atom::Tfoot: case atom::Thead:
          open_.clearBackTo(tableContext);
          insertElement(t);
          mode_ = Mode::InTableBody;
          return true;
        case atom::Td: case atom::Th: case atom::Tr:
          open_.clearBackTo(tableContext);
          // Only the tbody is supplied here. For "<table><td>" the token comes back to
          // inTableBody, which adds a tr, and then to inRow, which at last inserts the td.
          insertHtml(atom::Tbody);
          mode_ = Mode::InTableBody;
          return false;
        case atom::Table:
          // A table directly inside a table closes the open one, and the new tag is handled again
          // in whatever mode that leaves. If no table is in scope, the tag is dropped.
          if (!open_.hasInScope(atom::Table, Scope::Table)) return true;
          open_.popUntil(atom::Table);
          resetInsertionMode();
          return false;
        case atom::Style: case atom::Script: case atom::Template:
          return inHead(t);
        case atom::Input:
          // Only a hidden input may stay inside the table. This break leaves the inner switch, so
          // a visible one goes through foster parenting below.
          if (!detail::hiddenInput(t.attrs)) break;
          insertElement(t);
          open_.pop();
          return true;
        case atom::Form:
          // A second form is ignored, as is one within a template. The accepted form is popped
          // straight away, so it gets no children here, but form_ still remembers it.
          if (open_.has(atom::Template) || form_) return true;
          form_ = insertElement(t);
          open_.pop();
          return true;
        default:
          break;
      }
      break;
    case TokenType::EndTag:
      switch (t.atom) {
        case atom::Table:
          if (!open_.hasInScope(atom::Table, Scope::Table)) return true;
          open_.popUntil(atom::Table);
          resetInsertionMode();
          return true;
        case atom::Body: case atom::Caption: case atom::Col: case atom::Colgroup:
        case atom::Html: case atom::Tbody: case atom::Td: case atom::Tfoot: case atom::Th:
        case atom::Thead: case atom::Tr:
          return true;
        case atom::Template:
          return inHead(t);
        default:
          break;
      }
      break;
    case TokenType::Error:
      return inBody(t);
    default:
      break;
  }
  // Content that does not belong in a table follows the body rules with its insertions redirected.
  // The flag must cover this one call only: left set, it would also move elements that are allowed
  // in the table.
  fosterParenting_ = true;
  bool done = inBody(t);
  fosterParenting_ = false;
  return done;
}

bool TreeBuilder::inTableText(Tok& t) {
  if (t.type == TokenType::Text) {
    // Text may arrive in several tokens, so it is gathered until some other token comes. One
    // character that is not white space decides for the whole run: " " followed by "x" is moved
    // out as " x", and the blank does not stay behind.
    pendingTable_.append(detail::withoutNul(t.text, scratch_));
    return true;
  }
  if (!allSpace(pendingTable_)) {
    fosterParenting_ = true;
    reconstruct();
    insertText(pendingTable_);
    fosterParenting_ = false;
    framesetOk_ = false;
  } else {
    // A run of white space alone, or an empty one, stays in the current table element, and
    // framesetOk_ is untouched.
    insertText(pendingTable_);
  }
  pendingTable_.clear();
  mode_ = original_;
  // The token that ended the run has not been handled yet, so it goes back to the restored table
  // mode.
  return false;
}

bool TreeBuilder::inCaption(Tok& t) {
  bool reprocess = false;
  // The caption's own end tag takes the shared closing steps with reprocess still false, so it is
  // used up there. The tags in the next branch close the caption too, but must then be seen by
  // inTable.
  if (t.type == TokenType::EndTag && t.atom == atom::Caption) {
  } else if ((t.type == TokenType::StartTag &&
              (t.atom == atom::Caption || t.atom == atom::Col || t.atom == atom::Colgroup ||
               tags::tableSection(t.atom) || cell(t.atom) || t.atom == atom::Tr)) ||
             (t.type == TokenType::EndTag && t.atom == atom::Table)) {
    reprocess = true;
  } else if (t.type == TokenType::EndTag &&
             (t.atom == atom::Body || t.atom == atom::Col || t.atom == atom::Colgroup ||
              t.atom == atom::Html || tags::tableSection(t.atom) || cell(t.atom) ||
              t.atom == atom::Tr)) {
    return true;
  } else {
    return inBody(t);
  }
  // With no caption in table scope there is nothing to close, and the token is dropped even where
  // reprocess is set.
  if (!open_.hasInScope(atom::Caption, Scope::Table)) return true;
  open_.generateImpliedEndTags();
  open_.popUntil(atom::Caption);
  fmt_.clearToLastMarker();
  mode_ = Mode::InTable;
  return !reprocess;
}

bool TreeBuilder::inColumnGroup(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      if (insertLeadingSpace(t)) return true;
      // The current node need not be a colgroup: inTemplate also switches to this mode when a
      // template's content starts with a col.
      if (!isHtmlNode(current(), atom::Colgroup)) {
        // Each character is a token of its own: every one but white space
        // is ignored, and the mode stays.
        insertText(detail::spacesOnly(t.text, scratch_));
        return true;
      }
      break;
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      if (t.atom == atom::Col) {
        insertElement(t);
        open_.pop();
        return true;
      }
      if (t.atom == atom::Template) return inHead(t);
      break;
    case TokenType::EndTag:
      if (t.atom == atom::Colgroup) {
        if (isHtmlNode(current(), atom::Colgroup)) {
          open_.pop();
          mode_ = Mode::InTable;
        }
        return true;
      }
      if (t.atom == atom::Col) return true;
      if (t.atom == atom::Template) return inHead(t);
      break;
    case TokenType::Error:
      return inBody(t);
    default:
      break;
  }
  // Inside a template there is no colgroup to close, so the token is ignored. Otherwise the
  // colgroup ends and inTable gets the token. In "<colgroup> x" the blank stays in the colgroup
  // and "x" is retried there.
  if (!isHtmlNode(current(), atom::Colgroup)) return true;
  open_.pop();
  mode_ = Mode::InTable;
  return false;
}

bool TreeBuilder::inTableBody(Tok& t) {
  if (t.type == TokenType::StartTag) {
    if (t.atom == atom::Tr) {
      open_.clearBackTo(tableBodyContext);
      insertElement(t);
      mode_ = Mode::InRow;
      return true;
    }
    if (cell(t.atom)) {
      open_.clearBackTo(tableBodyContext);
      // A cell without a row gets an implied tr, and inRow then inserts the cell.
      insertHtml(atom::Tr);
      mode_ = Mode::InRow;
      return false;
    }
    if (t.atom == atom::Caption || t.atom == atom::Col || t.atom == atom::Colgroup ||
        tags::tableSection(t.atom)) {
      // The scope check must come before the pop. It ensures that clearing stops at a table
      // section; without it, the pop could remove the template or html element at which clearing
      // also stops.
      if (!open_.hasInScope({atom::Tbody, atom::Tfoot, atom::Thead}, Scope::Table)) return true;
      open_.clearBackTo(tableBodyContext);
      open_.pop();
      mode_ = Mode::InTable;
      return false;
    }
  } else if (t.type == TokenType::EndTag) {
    if (tags::tableSection(t.atom)) {
      // The named section itself must be open: an end tag for tfoot is ignored while only a tbody
      // is in scope.
      if (!open_.hasInScope(t.atom, Scope::Table)) return true;
      open_.clearBackTo(tableBodyContext);
      open_.pop();
      mode_ = Mode::InTable;
      return true;
    }
    if (t.atom == atom::Table) {
      if (!open_.hasInScope({atom::Tbody, atom::Tfoot, atom::Thead}, Scope::Table)) return true;
      open_.clearBackTo(tableBodyContext);
      open_.pop();
      mode_ = Mode::InTable;
      // The end of the table is passed down level by level. From a row it closes the tr, then the
      // section here, and only inTable pops the table itself.
      return false;
    }
    switch (t.atom) {
      case atom::Body: case atom::Caption: case atom::Col: case atom::Colgroup:
      case atom::Html: case atom::Td: case atom::Th: case atom::Tr:
        return true;
      default:
        break;
    }
  }
  return inTable(t);
}

bool TreeBuilder::inRow(Tok& t) {
  if (t.type == TokenType::StartTag) {
    if (cell(t.atom)) {
      open_.clearBackTo(rowContext);
      insertElement(t);
      mode_ = Mode::InCell;
      // Formatting opened within the cell must not carry over into the next one. The marker is set
      // here and cleared whenever inCell or closeCell ends the cell.
      fmt_.pushMarker();
      return true;
    }
    if (t.atom == atom::Caption || t.atom == atom::Col || t.atom == atom::Colgroup ||
        tags::tableSection(t.atom) || t.atom == atom::Tr) {
      if (!open_.hasInScope(atom::Tr, Scope::Table)) return true;
      open_.clearBackTo(rowContext);
      open_.pop();
      mode_ = Mode::InTableBody;
      return false;
    }
  } else if (t.type == TokenType::EndTag) {
    switch (t.atom) {
      case atom::Tr:
        if (!open_.hasInScope(atom::Tr, Scope::Table)) return true;
        open_.clearBackTo(rowContext);
        open_.pop();
        mode_ = Mode::InTableBody;
        return true;
      case atom::Table:
        if (!open_.hasInScope(atom::Tr, Scope::Table)) return true;
        open_.clearBackTo(rowContext);
        open_.pop();
        mode_ = Mode::InTableBody;
        return false;
      case atom::Tbody: case atom::Tfoot: case atom::Thead:
        // Two conditions must hold: the section being closed is open, and there is a row to close
        // first. Otherwise the tag is dropped and the row stays open.
        if (!open_.hasInScope(t.atom, Scope::Table)) return true;
        if (!open_.hasInScope(atom::Tr, Scope::Table)) return true;
        open_.clearBackTo(rowContext);
        open_.pop();
        mode_ = Mode::InTableBody;
        return false;
      case atom::Body: case atom::Caption: case atom::Col: case atom::Colgroup:
      case atom::Html: case atom::Td: case atom::Th:
        return true;
      default:
        break;
    }
  }
  return inTable(t);
}

// Ends the open cell, td or th, when some other tag forces it to close. The callers check scope
// beforehand and return false, so inRow handles the tag that caused it.
void TreeBuilder::closeCell() {
  open_.generateImpliedEndTags();
  open_.popUntil({atom::Td, atom::Th});
  fmt_.clearToLastMarker();
  mode_ = Mode::InRow;
}

bool TreeBuilder::inCell(Tok& t) {
  if (t.type == TokenType::EndTag) {
    switch (t.atom) {
      case atom::Td: case atom::Th:
        if (!open_.hasInScope(t.atom, Scope::Table)) return true;
        open_.generateImpliedEndTags();
        open_.popUntil(t.atom);
        fmt_.clearToLastMarker();
        mode_ = Mode::InRow;
        return true;
      case atom::Body: case atom::Caption: case atom::Col: case atom::Colgroup: case atom::Html:
        return true;
      case atom::Table: case atom::Tbody: case atom::Tfoot: case atom::Thead: case atom::Tr:
        // The check comes before the cell is touched: an end tag for thead inside a tbody cell is
        // ignored and leaves the cell open.
        if (!open_.hasInScope(t.atom, Scope::Table)) return true;
        closeCell();
        return false;
      default:
        break;
    }
  } else if (t.type == TokenType::StartTag) {
    switch (t.atom) {
      case atom::Caption: case atom::Col: case atom::Colgroup: case atom::Tbody: case atom::Td:
      case atom::Tfoot: case atom::Th: case atom::Thead: case atom::Tr:
        if (!open_.hasInScope({atom::Td, atom::Th}, Scope::Table)) return true;
        closeCell();
        return false;
      default:
        break;
    }
  }
  return inBody(t);
}

// ---- select

bool TreeBuilder::inSelect(Tok& t) {
  if (commentOrDoctype(t)) return true;
  switch (t.type) {
    case TokenType::Text:
      insertText(detail::withoutNul(t.text, scratch_));
      return true;
    case TokenType::StartTag:
      switch (t.atom) {
        case atom::Html:
          return inBody(t);
        case atom::Option:
          // Options do not nest, so a new one closes the one before it.
          if (isHtmlNode(current(), atom::Option)) open_.pop();
          insertElement(t);
          return true;
        case atom::Optgroup:
        case atom::Hr:
          // The option goes first because it may sit inside the optgroup, which becomes the
          // current node only once the option is gone. An hr closes both in the same way, but is
          // popped again as it has no content.
          if (isHtmlNode(current(), atom::Option)) open_.pop();
          if (isHtmlNode(current(), atom::Optgroup)) open_.pop();
          insertElement(t);
          if (t.atom == atom::Hr) open_.pop();
          return true;
        case atom::Select:
          // A nested select tag acts as an end tag: it closes the open select and is used up. The
          // controls in the next case close it too, but are then inserted by the mode that
          // follows.
          if (!open_.hasInScope(atom::Select, Scope::Select)) return true;
          open_.popUntil(atom::Select);
          resetInsertionMode();
          return true;
        case atom::Input: case atom::Keygen: case atom::Textarea:
          if (!open_.hasInScope(atom::Select, Scope::Select)) return true;
          open_.popUntil(atom::Select);
          resetInsertionMode();
          return false;
        case atom::Script: case atom::Template:
          return inHead(t);
        default:
          // Other tags vanish while their text stays: "<select><b>x" keeps only "x".
          return true;
      }
    case TokenType::EndTag:
      switch (t.atom) {
        case atom::Optgroup:
          // The end tag also closes an option, but only one that lies directly in an optgroup. The
          // size test must come first, as the index size() - 2 would wrap with a single open
          // element.
          if (isHtmlNode(current(), atom::Option) && open_.size() > 1 &&
              isHtmlNode(open_[open_.size() - 2], atom::Optgroup)) {
            open_.pop();
          }
          if (isHtmlNode(current(), atom::Optgroup)) open_.pop();
          return true;
        case atom::Option:
          if (isHtmlNode(current(), atom::Option)) open_.pop();
          return true;
        case atom::Select:
          if (!open_.hasInScope(atom::Select, Scope::Select)) return true;
          open_.popUntil(atom::Select);
          resetInsertionMode();
          return true;
        case atom::Template:
          return inHead(t);
        default:
          return true;
      }
    case TokenType::Error:
      return inBody(t);
    default:
      return true;
  }
}

bool TreeBuilder::inSelectInTable(Tok& t) {
  switch (t.atom) {
    case atom::Caption: case atom::Table: case atom::Tbody: case atom::Tfoot: case atom::Thead:
    case atom::Tr: case atom::Td: case atom::Th:
      // A start tag of the table closes the select without a further check. An end tag does so
      // only if its element is in table scope, so a stray one leaves the select open.
      if (t.type == TokenType::StartTag) {
        open_.popUntil(atom::Select);
        resetInsertionMode();
        return false;
      }
      if (t.type == TokenType::EndTag) {
        if (!open_.hasInScope(t.atom, Scope::Table)) return true;
        open_.popUntil(atom::Select);
        resetInsertionMode();
        return false;
      }
      break;
    default:
      break;
  }
  return inSelect(t);
}

// ---- template

bool TreeBuilder::inTemplate(Tok& t) {
  // Replaces the template's entry instead of adding one, keeping one entry for each open template.
  // resetInsertionMode can then return to the chosen mode once nested content closes. The lambda
  // returns false so that the token is retried there.
  auto switchTo = [&](Mode m) {
    templateModes_.pop_back();
    templateModes_.push_back(m);
    mode_ = m;
    return false;
  };
  switch (t.type) {
    case TokenType::Text:
    case TokenType::Comment:
    case TokenType::Doctype:
      return inBody(t);
    case TokenType::StartTag:
      // Tested first because head content does not settle what the template holds. In a template
      // with a style and then a tr, it is the tr that selects InTableBody.
      if (tags::headContent(t.atom)) return inHead(t);
      switch (t.atom) {
        case atom::Caption: case atom::Colgroup: case atom::Tbody: case atom::Tfoot: case atom::Thead:
          return switchTo(Mode::InTable);
        case atom::Col:
          return switchTo(Mode::InColumnGroup);
        case atom::Tr:
          return switchTo(Mode::InTableBody);
        case atom::Td: case atom::Th:
          return switchTo(Mode::InRow);
        default:
          return switchTo(Mode::InBody);
      }
    case TokenType::EndTag:
      if (t.atom == atom::Template) return inHead(t);
      return true;
    case TokenType::Error:
      // Each pass closes one template and returns false, so the end of input comes back for the
      // next one. With two nested templates it unwinds twice before the outer mode sees it.
      if (!open_.has(atom::Template)) {
        stopped_ = true;
        return true;
      }
      open_.popUntil(atom::Template);
      fmt_.clearToLastMarker();
      templateModes_.pop_back();
      resetInsertionMode();
      return false;
    default:
      return true;
  }
}

void TreeBuilder::resetInsertionMode() {
  // Only these elements, body and html decide the mode; when none is open the
  // walk would end at body or html, however deep the stack.
  static constexpr Atom kDeciding[] = {atom::Select, atom::Td, atom::Th, atom::Tr, atom::Tbody,
                                       atom::Thead, atom::Tfoot, atom::Caption, atom::Colgroup,
                                       atom::Table, atom::Template, atom::Head, atom::Frameset};
  bool any = false;
  for (Atom a : kDeciding) any = any || open_.has(a);
  if (!any) {
    // With none of the deciding elements open, body gives InBody. Without a body, head_ tells
    // whether the head has already been seen.
    mode_ = open_.has(atom::Body) ? Mode::InBody : head_ ? Mode::AfterHead : Mode::BeforeHead;
    return;
  }
  // Walks from the innermost open element outwards, and the first one that decides wins. Elements
  // that are not HTML are skipped, whatever their name.
  for (std::size_t i = open_.size(); i-- > 0;) {
    const Node* n = open_[i];
    bool last = i == 0;
    if (!isHtmlNode(n)) {
      if (last) break;
      continue;
    }
    switch (n->DataAtom) {
      case atom::Select:
        if (!last) {
          // Looks below the select for an enclosing table, and a template in between hides it.
          // With the select at index 3 it tests 2 and 1, never the root at 0.
          for (std::size_t j = i; j-- > 1;) {
            const Node* a = open_[j];
            if (isHtmlNode(a, atom::Template)) break;
            if (isHtmlNode(a, atom::Table)) {
              mode_ = Mode::InSelectInTable;
              return;
            }
          }
        }
        mode_ = Mode::InSelect;
        return;
      case atom::Td: case atom::Th:
        // A cell at the bottom of the stack does not count as an open cell. The break leads to the
        // test after the switch and so to InBody.
        if (last) break;
        mode_ = Mode::InCell;
        return;
      case atom::Tr: mode_ = Mode::InRow; return;
      case atom::Tbody: case atom::Thead: case atom::Tfoot: mode_ = Mode::InTableBody; return;
      case atom::Caption: mode_ = Mode::InCaption; return;
      case atom::Colgroup: mode_ = Mode::InColumnGroup; return;
      case atom::Table: mode_ = Mode::InTable; return;
      // Relies on templateModes_ having an entry for every open template, so it must not be empty
      // here.
      case atom::Template: mode_ = templateModes_.back(); return;
      case atom::Head:
        if (last) break;
        mode_ = Mode::InHead;
        return;
      case atom::Body: mode_ = Mode::InBody; return;
      case atom::Frameset: mode_ = Mode::InFrameset; return;
      case atom::Html: mode_ = head_ ? Mode::AfterHead : Mode::BeforeHead; return;
      default:
        break;
    }
    if (last) break;
  }
  mode_ = Mode::InBody;
}

// ---- after the body, framesets

bool TreeBuilder::afterBody(Tok& t) {
  switch (t.type) {
    case TokenType::Text:
      // Real text after the body reopens it. White space is inserted by the body rules too, but
      // the mode stays as it is.
      if (!allSpace(t.text)) mode_ = Mode::InBody;
      return inBody(t);
    case TokenType::Comment:
      // The comment goes into the first open element and not into the current node.
      insertComment(t.text, open_[0]);
      return true;
    case TokenType::Doctype:
      return true;
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      break;
    case TokenType::EndTag:
      if (t.atom == atom::Html) {
        mode_ = Mode::AfterAfterBody;
        return true;
      }
      break;
    case TokenType::Error:
      stopped_ = true;
      return true;
    default:
      break;
  }
  // Stray content after the body is not lost: the mode goes back to InBody and the token is
  // handled there.
  mode_ = Mode::InBody;
  return false;
}

bool TreeBuilder::inFrameset(Tok& t) {
  switch (t.type) {
    case TokenType::Text:
      insertText(detail::spacesOnly(t.text, scratch_));
      return true;
    case TokenType::Comment:
      insertComment(t.text);
      return true;
    case TokenType::StartTag:
      switch (t.atom) {
        case atom::Html: return inBody(t);
        case atom::Frameset: insertElement(t); return true;
        case atom::Frame: insertElement(t); open_.pop(); return true;
        case atom::Noframes: return inHead(t);
        default: return true;
      }
    case TokenType::EndTag:
      // The size test keeps the bottom element on the stack. The mode changes only when the parent
      // is no frameset, so closing an inner one stays in this mode.
      if (t.atom == atom::Frameset && open_.size() > 1) {
        open_.pop();
        if (!isHtmlNode(current(), atom::Frameset)) mode_ = Mode::AfterFrameset;
      }
      return true;
    case TokenType::Error:
      stopped_ = true;
      return true;
    default:
      return true;
  }
}

bool TreeBuilder::afterFrameset(Tok& t) {
  switch (t.type) {
    case TokenType::Text:
      insertText(detail::spacesOnly(t.text, scratch_));
      return true;
    case TokenType::Comment:
      insertComment(t.text);
      return true;
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      if (t.atom == atom::Noframes) return inHead(t);
      return true;
    case TokenType::EndTag:
      if (t.atom == atom::Html) mode_ = Mode::AfterAfterFrameset;
      return true;
    case TokenType::Error:
      stopped_ = true;
      return true;
    default:
      return true;
  }
}

bool TreeBuilder::afterAfterBody(Tok& t) {
  switch (t.type) {
    case TokenType::Comment:
      // Attached to the document root, whereas afterBody puts its comments in the first open
      // element.
      insertComment(t.text, d_->root());
      return true;
    case TokenType::Doctype:
      return inBody(t);
    case TokenType::Text:
      if (!allSpace(t.text)) mode_ = Mode::InBody;
      return inBody(t);
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      break;
    case TokenType::Error:
      stopped_ = true;
      return true;
    default:
      break;
  }
  mode_ = Mode::InBody;
  return false;
}

bool TreeBuilder::afterAfterFrameset(Tok& t) {
  switch (t.type) {
    case TokenType::Comment:
      insertComment(t.text, d_->root());
      return true;
    case TokenType::Doctype:
      return inBody(t);
    case TokenType::Text: {
      std::string_view s = detail::spacesOnly(t.text, scratch_);
      // Only white space survives here. If none is left the token is simply used up, and
      // inBodyText is not called with an empty string.
      return s.empty() || inBodyText(s);
    }
    case TokenType::StartTag:
      if (t.atom == atom::Html) return inBody(t);
      if (t.atom == atom::Noframes) return inHead(t);
      return true;
    case TokenType::Error:
      stopped_ = true;
      return true;
    default:
      return true;
  }
}

}  // namespace markup
