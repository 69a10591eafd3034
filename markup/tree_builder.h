// Tree construction: turns the tokenizer's tokens into a document tree by the
// insertion modes of the WHATWG HTML standard (whole documents only), with
// this system's three settings. One builder parses one document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markup/active_formatting.h"
#include "markup/node.h"
#include "markup/open_elements.h"
#include "markup/parse.h"
#include "markup/tokenizer.h"

namespace markup {

class TreeBuilder {
 public:
  // The input must outlive the builder.
  TreeBuilder(std::string_view input, const ParseSettings& settings);
  // Builds into doc, whose held bytes the input may be.
  TreeBuilder(std::unique_ptr<Document> doc, std::string_view input, const ParseSettings& settings);
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // Consumes every token and hands over the finished tree.
  std::unique_ptr<Document> build();

 private:
  enum class Mode : std::uint8_t {
    Initial,
    BeforeHtml,
    BeforeHead,
    InHead,
    InHeadNoscript,
    AfterHead,
    InBody,
    Text,
    InTable,
    InTableText,
    InCaption,
    InColumnGroup,
    InTableBody,
    InRow,
    InCell,
    InSelect,
    InSelectInTable,
    InTemplate,
    AfterBody,
    InFrameset,
    AfterFrameset,
    AfterAfterBody,
    AfterAfterFrameset,
  };

  // The token being processed. Text is a view the rules narrow as they
  // consume it; attributes stay the tokenizer's until an element copies them.
  struct Tok {
    TokenType type = TokenType::Error;  // SelfClosingTag arrives as StartTag
    bool selfClosing = false;
    Atom atom = 0;
    std::string_view name;
    std::string_view text;
    bool mayHoldNul = true;  // whether text may hold a NUL
    std::span<const Attribute> attrs;
  };

  // Dispatch.
  // Inline in build, its one caller.
  [[gnu::always_inline]] inline void process(Tok& t);
  void processHtml(Tok& t);
  bool step(Mode m, Tok& t);
  bool useHtmlRules(const Tok& t) const;

  // Insertion modes: each returns true when it consumed the token and false
  // when the token is to be reprocessed in the (new) mode.
  bool initial(Tok& t);
  bool beforeHtml(Tok& t);
  bool beforeHead(Tok& t);
  bool inHead(Tok& t);
  bool inHeadNoscript(Tok& t);
  bool afterHead(Tok& t);
  bool inBody(Tok& t);
  bool inBodyStartTag(Tok& t);
  bool inBodyEndTag(Tok& t);
  bool text(Tok& t);
  bool inTable(Tok& t);
  bool inTableText(Tok& t);
  bool inCaption(Tok& t);
  bool inColumnGroup(Tok& t);
  bool inTableBody(Tok& t);
  bool inRow(Tok& t);
  bool inCell(Tok& t);
  bool inSelect(Tok& t);
  bool inSelectInTable(Tok& t);
  bool inTemplate(Tok& t);
  bool afterBody(Tok& t);
  bool inFrameset(Tok& t);
  bool afterFrameset(Tok& t);
  bool afterAfterBody(Tok& t);
  bool afterAfterFrameset(Tok& t);
  bool foreignContent(Tok& t);

  // In-body pieces shared by several modes.
  bool inBodyText(std::string_view s, bool mayHoldNul = true);
  void inBodyAnyOtherEndTag(const Tok& t);
  void closeCell();
  void resetInsertionMode();
  // For the end tag of a formatting element; false when the tag is to be
  // treated as any other end tag.
  bool adoptionAgency(const Tok& t);
  void rawText(const Tok& t, TokenizerState state);
  // Inserts a comment at the current place or drops a doctype; false for
  // other tokens.
  bool commentOrDoctype(const Tok& t);
  // Inserts the token's leading whitespace; true when nothing else is left.
  bool insertLeadingSpace(Tok& t);
  void foreignBreakout(Tok& t);

  // Nodes.
  Node* createElement(const Tok& t);
  Node* createForeign(const Tok& t, std::string_view ns);
  Node* cloneElement(const Node* n);
  void copyAttrs(Node* n, const Tok& t);
  void addMissingAttrs(Node* n, const Tok& t);
  // Where a node goes: its parent and the child it goes before (null for
  // the end).
  std::pair<Node*, Node*> place(Node* target = nullptr);
  // The same when foster parenting moves it out of a table.
  std::pair<Node*, Node*> fosterPlace() const;
  Node* insertElement(const Tok& t);
  Node* insertHtml(Atom a);
  void insertElementNode(Node* e);
  void insertText(std::string_view s);
  void appendText(Node* t, std::string_view s);
  void insertComment(std::string_view s, Node* parent = nullptr);

  // The stack of open elements and the list of active formatting elements,
  // as the rules use them.
  Node* current() const { return open_.current(); }
  void closeP();
  void closePIfInButtonScope();
  // Reconstructs the active formatting elements; the list is most often
  // empty.
  void reconstruct() {
    if (!fmt_.empty()) reopenFormatting();
  }
  void reopenFormatting();

  Tokenizer tz_;
  ParseSettings settings_;
  std::unique_ptr<Document> doc_;
  Document* d_;

  Mode mode_ = Mode::Initial;
  Mode original_ = Mode::Initial;
  std::vector<Mode> templateModes_;
  OpenElements open_;
  ActiveFormattingElements fmt_;
  Node* head_ = nullptr;
  Node* form_ = nullptr;

  bool framesetOk_ = true;
  bool fosterParenting_ = false;
  bool quirks_ = false;
  bool skipNewline_ = false;
  bool stopped_ = false;

  std::string pendingTable_;  // text collected in "in table text"
  std::string scratch_;       // text with NULs removed or replaced
  std::vector<Attribute> attrScratch_;  // a foreign element's adjusted attributes

  // The last text node grown by appending, and its reserved capacity, so a
  // run of appends costs amortised linear time.
  Node* growText_ = nullptr;
  std::size_t growCap_ = 0;
};

}  // namespace markup
