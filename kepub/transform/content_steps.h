// The tree steps that make a parsed content document a KEPUB page, in the
// order TransformContent runs them, and the writer of the optional byte
// replacements.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "markup/node.h"
#include "markup/render.h"

namespace kepub {

// Makes the character-set declarations of the head's meta elements say UTF-8.
void transformContentCharsetUTF8(markup::Document& doc);

// Appends to the head a style element of class "kobostylehacks".
void transformContentKoboStyles(markup::Document& doc);
// Appends to the head <style type="text/css" class="cls">css</style>.
void transformContentAddStyle(markup::Document& doc, std::string_view cls, std::string_view css);

// Wraps the body's content in div#book-columns > div#book-inner, unless it is
// wrapped already.
void transformContentKoboDivs(markup::Document& doc);

// Wraps every sentence and image of the body in a numbered koboSpan, unless
// the body has one already.
void transformContentKoboSpans(markup::Document& doc);

// Cuts text into sentences, in storage (cleared first, its capacity reused).
// The pieces are views of text and join to it exactly; there is at least one.
std::vector<std::string_view>& splitSentences(std::string_view text, std::vector<std::string_view>& storage);
std::vector<std::string_view> splitSentences(std::string_view text);

// <span class="koboSpan" id="kobo.PARA.SEG"></span>
markup::Node* koboSpan(markup::Document& doc, long para, long seg);

// Removes Adept meta elements, empty o:p and st1:* elements and every U+FFFD.
void transformContentClean(markup::Document& doc);
// The same clean-up done as the page is written: s with the settings that
// write the tree as transformContentClean would leave it, as the last step.
markup::RenderSettings withContentClean(markup::RenderSettings s);

// Typographic quotes, apostrophes, dashes and ellipses in the body's text.
void transformContentPunctuation(markup::Document& doc);
// The filter it runs over each text: plain text in, HTML text out (the
// typographic characters as character references, & < > escaped).
void smartPunctuation(std::string_view text, std::string& html);

// A writer that passes everything written to it on to w with each non-empty
// find[i] replaced by replace[i], the pairs applied one after the other.
// close() pushes out what is held back; w must outlive the writer.
class ReplacingWriter : public dq::io::Writer {
 public:
  virtual dq::Error close() = 0;
};
// find and replace must have the same length; anything else aborts with
// "find and replace must be the same length".
std::unique_ptr<ReplacingWriter> transformContentReplacements(dq::io::Writer& w,
                                                              const std::vector<std::string>& find,
                                                              const std::vector<std::string>& replace);

// The transformer contract of the replacement chain.
enum class TransformOutcome { Done, ShortDst, ShortSrc };
struct TransformResult {
  std::size_t nDst = 0;
  std::size_t nSrc = 0;
  TransformOutcome outcome = TransformOutcome::Done;
};

// Replaces every Find with Replace in a stream cut into pieces anywhere. Find
// must not be empty: an empty one aborts with "find length must not be zero".
struct byteReplacer {
  std::string Find;
  std::string Replace;
  void reset() {}
  TransformResult transform(char* dst, std::size_t dstLen, const char* src, std::size_t srcLen, bool atEOF) const;
};

}  // namespace kepub
