// The HTML tokenizer: the state machine of the WHATWG HTML standard over an
// in-memory document. The tree builder drives it token by token and switches
// its state where the standard says the tree construction stage does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "markup/atom.h"
#include "markup/node.h"

namespace markup {

enum class TokenType : std::uint8_t {
  Error = 0,       // end of input: no more tokens
  Text,            // character data
  StartTag,        // <a ...>
  EndTag,          // </a>
  SelfClosingTag,  // <a .../>
  Comment,         // <!-- ... -->, bogus comments, "</>" (empty comment)
  Doctype,         // <!DOCTYPE ...>
};

// States the tree builder may switch the tokenizer to.
enum class TokenizerState : std::uint8_t {
  Data,
  RCDATA,
  RAWTEXT,
  ScriptData,
  PLAINTEXT,
};

// One token. Its views stay valid until the next call of Tokenizer::next().
struct Token {
  TokenType Type = TokenType::Error;
  // Tags: the lower-cased tag name and its atom (0 when not well known).
  // Text, Comment: the text, character references decoded, CR LF made LF.
  // Doctype: the lower-cased name.
  std::string_view Data;
  Atom DataAtom = 0;
  // Text: false when Data surely holds no NUL, which spares the tree
  // builder a search for one.
  bool MayHoldNul = true;
  // Start tags: attributes in written order, duplicates kept; keys
  // lower-cased, values decoded. Namespace is always empty here. End tags
  // carry none.
  std::span<const Attribute> Attr;
  // Doctype only.
  bool ForceQuirks = false;
  bool HasPublicId = false;
  bool HasSystemId = false;
  std::string_view PublicId;
  std::string_view SystemId;
};

class Tokenizer {
 public:
  // The input must outlive the tokenizer.
  explicit Tokenizer(std::string_view input);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads the next token; TokenType::Error at the end of input.
  TokenType next();
  const Token& token() const;

  // Switches the state for the following input; for RCDATA, RAWTEXT and
  // script data the appropriate end tag is the last start tag's name.
  void setState(TokenizerState s);
  // Whether "<![CDATA[" opens a CDATA section (the adjusted current node is
  // not an HTML element) rather than a bogus comment.
  void setAllowCDATA(bool allow);

  // Sets the name whose end tag ends RCDATA, RAWTEXT and script data, as if a
  // start tag of that (lower-case) name had just been read. For tests.
  void setLastStartTag(std::string_view name);
  // Reads the following input as the inside of a CDATA section. For tests.
  void enterCDATASection();

  // The state, which markup/tokenizer_impl.h shows: the tree builder's loop
  // reads its tokens through it, with no call a token.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace markup
