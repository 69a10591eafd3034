// Tree construction: turns the tokenizer's tokens into a document tree by the
// insertion modes of the WHATWG HTML standard (whole documents only), with
// this system's three settings. One builder parses one document.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "markup/node.h"
#include "markup/parse.h"
#include "markup/tokenizer.h"

namespace markup {

class TreeBuilder {
 public:
  // The input must outlive the builder.
  TreeBuilder(std::string_view input, const ParseSettings& settings);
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

  enum class Scope : std::uint8_t { Default, ListItem, Button, Table, Select };

  // The token being processed. Text is a view the rules narrow as they
  // consume it; attributes stay the tokenizer's until an element copies them.
  struct Tok {
    TokenType type = TokenType::Error;  // SelfClosingTag arrives as StartTag
    bool selfClosing = false;
    Atom atom = 0;
    std::string_view name;
    std::string_view text;
    const std::vector<Attribute>* attrs = nullptr;
  };

  // An entry of the list of active formatting elements; a null node is a
  // marker. `open` says whether the element is still on the stack of open
  // elements, so reconstruction need not search the stack.
  struct Formatting {
    Node* node;
    bool open;
    std::uint64_t sig;  // equal for elements the Noah's Ark clause counts as equal
  };

  // Dispatch.
  void process(Tok& t);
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
  bool inBodyText(std::string_view s);
  void inBodyAnyOtherEndTag(const Tok& t);
  void closeCell();
  void resetInsertionMode();
  void clearStackBackTo(bool (*stop)(Atom));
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
  std::pair<Node*, Node*> place(Node* target = nullptr);
  Node* insertElement(const Tok& t);
  Node* insertHtml(Atom a);
  void insertElementNode(Node* e);
  void insertText(std::string_view s);
  void appendText(Node* t, std::string_view s);
  void insertComment(std::string_view s, Node* parent = nullptr);

  // The stack of open elements.
  Node* current() const { return open_.back(); }
  void push(Node* n);
  void pop();
  void popUntil(Atom a);
  void popUntilNode(const Node* n);
  // `listed`: whether the element may be in the list of active formatting
  // elements, which then notes that it left the stack.
  void removeFromStack(std::size_t i, bool listed = true);
  long stackIndex(const Node* n) const;
  long lastIndexOf(Atom a) const;
  bool hasOpen(Atom a) const { return a < openCount_.size() && openCount_[a] != 0; }
  // Whether an HTML element of the tag's name is open.
  bool hasOpenNamed(const Tok& t) const;
  // Whether an SVG or MathML element whose lower-cased name is the tag's is open.
  bool hasOpenForeignNamed(const Tok& t) const;
  // Whether such an element is open above the topmost open HTML element.
  bool foreignNamedAboveHtml(const Tok& t) const;
  std::vector<const Node*>& foreignNamed(const Node* n);
  // Notes the stack indices of the foreign and formatting elements at
  // [from, to) again.
  void stackMoved(std::size_t from, std::size_t to);
  // Whether an open formatting element is in the default scope.
  bool formattingInScope(const Node* fe) const;
  static bool boundary(const Node* n, Scope s);
  bool inScope(Atom a, Scope s) const;
  // Whether one of the elements named is in scope.
  bool inScope(std::initializer_list<Atom> any, Scope s) const;
  bool nodeInScope(const Node* n, Scope s) const;
  void generateImpliedEndTags(Atom except = 0);
  void generateImpliedEndTagsThoroughly();
  void closeP();
  void closePIfInButtonScope();
  void count(const Node* n, int delta);

  // The list of active formatting elements.
  void pushFormatting(Node* e);
  void reconstruct();
  void clearToLastMarker();
  long formattingIndex(const Node* n) const;
  void leftStack(const Node* n);
  void formattingInsert(std::size_t i, Node* e, std::uint64_t sig);
  void formattingErase(std::size_t i);
  void pushMarker() { fmt_.push_back({nullptr, false, 0}); }

  Tokenizer tz_;
  ParseSettings settings_;
  std::unique_ptr<Document> doc_;
  Document* d_;

  Mode mode_ = Mode::Initial;
  Mode original_ = Mode::Initial;
  std::vector<Mode> templateModes_;
  std::vector<Node*> open_;
  std::vector<std::uint32_t> openCount_;     // open HTML elements per atom
  std::vector<std::uint32_t> foreignCount_;  // open SVG and MathML elements per lower-case name's atom
  // The same for names without an atom (index 0 of the vectors above counts
  // all of those).
  std::unordered_map<std::string_view, std::uint32_t> unknownOpen_, unknownForeignOpen_;
  std::uint32_t foreignSpecial_ = 0;         // open SVG and MathML elements that bound scopes
  // Where the open elements are, so that an end tag in foreign content learns
  // without a walk whether its match lies above the topmost HTML element.
  std::vector<std::size_t> htmlAt_;  // stack indices of the open HTML elements, ascending
  std::unordered_map<const Node*, std::size_t> foreignAt_;  // stack index of each open foreign element
  // The same for open HTML formatting elements, which the adoption agency
  // looks up anywhere in the stack.
  std::unordered_map<const Node*, std::size_t> formattingAt_;
  // Open foreign elements by lower-case name (atom, or the name when it has
  // none), in stack order.
  std::vector<std::vector<const Node*>> foreignByAtom_;
  std::unordered_map<std::string_view, std::vector<const Node*>> foreignByName_;
  std::size_t stackHint_ = 0;                // where the adoption agency last put an element
  std::vector<Formatting> fmt_;
  // How many entries of fmt_ have each signature, so that the Noah's Ark
  // clause scans the list only when it could apply.
  std::unordered_map<std::uint64_t, std::uint32_t> sigCount_;
  Node* head_ = nullptr;
  Node* form_ = nullptr;

  bool framesetOk_ = true;
  bool fosterParenting_ = false;
  bool quirks_ = false;
  bool skipNewline_ = false;
  bool stopped_ = false;

  std::string pendingTable_;  // text collected in "in table text"
  std::string scratch_;       // text with NULs removed or replaced

  // The last text node grown by appending, and its reserved capacity, so a
  // run of appends costs amortised linear time.
  Node* growText_ = nullptr;
  std::size_t growCap_ = 0;
};

}  // namespace markup
