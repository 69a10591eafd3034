// One content document: decode, parse, make it a KEPUB page, write it back.
#include "kepub/transform/content_steps.h"
#include "kepub/transform/transform.h"
#include "markup/charset/charset.h"
#include "markup/parse.h"
#include "markup/render.h"

namespace kepub {

using dq::Error;

Error transformContent(const Options& o, dq::io::Writer& w, dq::io::Reader& r) {
  // The document is read whole (an inflated entry hands over its own buffer),
  // decoded where it lies and handed to the tree, whose text points into it.
  std::string text;
  if (Error err = dq::io::readAll(r, text)) return Error::wrap("parse html", err);
  if (Error err = markup::charset::DecodeInPlace(text, {})) return Error::wrap("parse html", err);
  const std::size_t size = text.size();
  if (size >= markup::kMaxParseInput) {
    return Error("parse html: document of " + std::to_string(size) + " bytes is too large");
  }
  std::unique_ptr<markup::Document> parsed = markup::ParseOwned(std::move(text), markup::ParseSettings{true, true, true});
  markup::Document& doc = *parsed;

  // A frameset document has no body: the body steps find nothing to do and
  // leave it as it is.
  transformContentCharsetUTF8(doc);
  transformContentKoboStyles(doc);
  transformContentKoboDivs(doc);
  transformContentKoboSpans(doc);
  for (std::size_t i = 0; i < o.extraCSS.size(); ++i) {
    transformContentAddStyle(doc, i < o.extraCSSClass.size() ? std::string_view(o.extraCSSClass[i]) : "", o.extraCSS[i]);
  }
  if (o.smartPunctuation) transformContentPunctuation(doc);
  // The clean-up is done as the page is written: a walk of its own over
  // every node cost as much as a fifth of the writing.

  std::unique_ptr<ReplacingWriter> replacing;
  dq::io::Writer* out = &w;
  if (!o.find.empty()) {
    replacing = transformContentReplacements(w, o.find, o.replace);
    out = replacing.get();
  }
  // A page with its spans comes to under twice the document: room made once
  // spares a growing output its copies, and the old and new storage held at
  // once while it moves. Room not written to costs no memory.
  if (dq::io::Buffer* b = out->contiguous()) b->bytes().reserve(b->size() + 2 * size);
  markup::RenderSettings settings;
  settings.xmlDecl = true;
  settings.polyglot = true;
  Error err = markup::RenderWithSettings(*out, doc.root(), withContentClean(settings));
  // The replacer holds back the page's last bytes until it is closed; a
  // failure to write them is as much a failure as any other.
  if (replacing) {
    Error closed = replacing->close();
    if (!err) err = closed;
  }
  if (err) return Error::wrap("render html", err);
  return Error();
}

}  // namespace kepub
