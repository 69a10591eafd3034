#include "internal/xml/decoder.h"
#include "internal/base/ascii.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace dq::xml {

namespace {

// Separates the namespace URI from the local name in the names expat reports;
// the character cannot occur in an XML 1.0 document.
constexpr char kSep = '\x01';



bool predefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// The first entity reference in a start tag's bytes that is neither a
// character reference nor one of the five predefined entities; empty when
// there is none. Only attribute values can hold a '&'.
std::string_view undefinedEntityIn(std::string_view tag) {
  for (std::size_t at = tag.find('&'); at != std::string_view::npos; at = tag.find('&', at + 1)) {
    std::size_t end = tag.find(';', at);
    if (end == std::string_view::npos) break;
    std::string_view name = tag.substr(at + 1, end - at - 1);
    if (!name.empty() && name.front() != '#' && !predefinedEntity(name)) return name;
  }
  return {};
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string_view Element::attr(std::string_view name) const {
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->local == name) return it->value;
  }
  return {};
}

bool Element::hasAttr(std::string_view name) const {
  for (const Attr& a : attrs) {
    if (a.local == name) return true;
  }
  return false;
}

std::vector<const Element*> Document::select(const Element& from, std::string_view space,
                                             std::initializer_list<std::string_view> path) const {
  std::vector<const Element*> level{&from};
  for (std::string_view step : path) {
    std::vector<const Element*> next;
    for (const Element* e : level) {
      for (std::size_t c : e->children) {
        if (elements_[c].is(space, step)) next.push_back(&elements_[c]);
      }
    }
    level = std::move(next);
  }
  return level;
}

const Element* Document::child(const Element& e, std::string_view space, std::string_view local) const {
  for (std::size_t c : e.children) {
    if (elements_[c].is(space, local)) return &elements_[c];
  }
  return nullptr;
}

struct DecoderBuilder {
  XML_Parser parser = nullptr;
  Limits limits;
  Document doc;
  std::vector<std::size_t> open;  // the elements whose end tag is still to come
  bool done = false;              // the root element has ended
  Error err;                      // a refusal of our own, which stops the parser

  std::string_view lastSpace;  // a document names few namespaces, mostly one after another

  std::string_view keep(std::string_view v) {
    if (v.empty()) return {};
    char* p = static_cast<char*>(doc.strings_->allocate(v.size(), 1));
    std::copy(v.begin(), v.end(), p);
    return {p, v.size()};
  }

  // Splits a name expat reports into the namespace, kept in the document, and
  // the local name.
  void splitName(const XML_Char* name, std::string_view& space, std::string& local) {
    std::string_view n(name);
    std::size_t sep = n.find(kSep);
    if (sep == std::string_view::npos) {
      space = {};
      local.assign(n);
      return;
    }
    std::string_view uri = n.substr(0, sep);
    if (uri != lastSpace) lastSpace = keep(uri);
    space = lastSpace;
    local.assign(n.substr(sep + 1));
  }

  void fail(Error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }

  std::string lineText() const {
    return "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": ";
  }

  static void onStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (b->err) return;
    if (b->doc.elements_.size() >= b->limits.maxElements) {
      b->fail(Error("xml: more than " + std::to_string(b->limits.maxElements) + " elements"));
      return;
    }
    // Beside an external subset (which is never read) or a parameter entity
    // reference, expat takes an unknown entity for one declared there and
    // drops it from attribute values without a word; nothing is declared
    // for us, so it is an error like any other undefined entity.
    int offset = 0, size = 0;
    if (const char* ctx = XML_GetInputContext(b->parser, &offset, &size)) {
      const int count = XML_GetCurrentByteCount(b->parser);
      if (offset >= 0 && count > 0 && offset + count <= size) {
        std::string_view name = undefinedEntityIn(std::string_view(ctx + offset, static_cast<std::size_t>(count)));
        if (!name.empty()) {
          b->fail(Error(b->lineText() + "undefined entity &" + std::string(name) + ";"));
          return;
        }
      }
    }
    std::size_t index = b->doc.elements_.size();
    Element& e = b->doc.elements_.emplace_back();
    b->splitName(name, e.space, e.local);
    e.line = static_cast<int>(XML_GetCurrentLineNumber(b->parser));
    // Only the attributes written in the tag: defaults that a DTD declares
    // are not applied, as no other DTD content is.
    const int specified = XML_GetSpecifiedAttributeCount(b->parser);
    const XML_Char** end = attrs + (specified > 0 ? specified : 0);
    e.attrs.reserve(static_cast<std::size_t>(end - attrs) / 2);
    for (const XML_Char** a = attrs; a != end && a[0]; a += 2) {
      Attr& at = e.attrs.emplace_back();
      b->splitName(a[0], at.space, at.local);
      at.value = b->keep(a[1]);
    }
    if (!b->open.empty()) {
      e.parent = b->open.back();
      b->doc.elements_[e.parent].children.push_back(index);
    }
    b->open.push_back(index);
  }

  static void onEnd(void* ud, const XML_Char*) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (b->err || b->open.empty()) return;
    b->open.pop_back();
    if (b->open.empty()) {
      // The document ends here for us; what follows is not looked at.
      b->done = true;
      XML_StopParser(b->parser, XML_FALSE);
    }
  }

  static void onText(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (b->err || b->open.empty()) return;
    b->doc.elements_[b->open.back()].text.append(s, static_cast<std::size_t>(len));
  }

  // The same in text, where expat reports the reference it passes over.
  static void onSkippedEntity(void* ud, const XML_Char* name, int isParameter) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (isParameter || b->err) return;
    b->fail(Error(b->lineText() + "undefined entity &" + std::string(name) + ";"));
  }

  static void onXmlDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (encoding && !dq::ascii::equalFold(encoding, "utf-8")) {
      b->fail(Error(b->lineText() + "encoding " + std::string(encoding) + " is not supported, only UTF-8"));
    }
  }

  static int onUnknownEncoding(void* ud, const XML_Char* name, XML_Encoding*) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    if (!b->err) {
      b->err = Error(b->lineText() + "encoding " + std::string(name) + " is not supported, only UTF-8");
    }
    return XML_STATUS_ERROR;
  }

  static void onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* b = static_cast<DecoderBuilder*>(ud);
    b->fail(Error(b->lineText() + "entity declarations are not allowed (entity " + std::string(name) + ")"));
  }

  // Feeds one piece; returns false once parsing has ended (done or failed).
  bool feed(std::string_view piece, bool final) {
    XML_Status st = XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), final ? XML_TRUE : XML_FALSE);
    if (done) return false;
    if (err) return false;
    if (st == XML_STATUS_ERROR) {
      err = Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                  XML_ErrorString(XML_GetErrorCode(parser)));
      return false;
    }
    if (final) {
      // Expat reports an unclosed root itself; this is a last guard.
      err = Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                  ": unexpected end of input");
      return false;
    }
    return true;
  }
};

namespace {

// UTF-16 (and UTF-32) documents are refused before expat, which would
// otherwise decode them silently.
Error checkStart(std::string_view head) {
  if (head.size() >= 2) {
    unsigned char a = static_cast<unsigned char>(head[0]);
    unsigned char b = static_cast<unsigned char>(head[1]);
    if ((a == 0xFE && b == 0xFF) || (a == 0xFF && b == 0xFE) || a == 0 || b == 0) {
      return Error("XML syntax error on line 1: UTF-16 input is not supported, only UTF-8");
    }
  }
  return Error();
}

Result<Document> run(io::Reader* r, std::string_view whole, const Limits& limits) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> p(XML_ParserCreateNS(nullptr, kSep));
  if (!p) return Error("xml: cannot create parser");
  DecoderBuilder b;
  b.parser = p.get();
  b.limits = limits;
  XML_SetUserData(p.get(), &b);
  XML_SetElementHandler(p.get(), &DecoderBuilder::onStart, &DecoderBuilder::onEnd);
  XML_SetCharacterDataHandler(p.get(), &DecoderBuilder::onText);
  XML_SetXmlDeclHandler(p.get(), &DecoderBuilder::onXmlDecl);
  XML_SetUnknownEncodingHandler(p.get(), &DecoderBuilder::onUnknownEncoding, &b);
  XML_SetEntityDeclHandler(p.get(), &DecoderBuilder::onEntityDecl);
  XML_SetSkippedEntityHandler(p.get(), &DecoderBuilder::onSkippedEntity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  auto tooBig = [&] { return Error("xml: document larger than " + std::to_string(limits.maxBytes) + " bytes"); };

  if (!r) {
    if (Error e = checkStart(whole)) return e;
    if (whole.size() > limits.maxBytes) return tooBig();
    // Fed in pieces so that the int length expat takes cannot overflow.
    constexpr std::size_t kPiece = 1u << 20;
    std::size_t pos = 0;
    bool more = true;
    while (more) {
      std::size_t n = std::min(kPiece, whole.size() - pos);
      bool final = pos + n == whole.size();
      more = b.feed(whole.substr(pos, n), final);
      pos += n;
    }
  } else {
    std::array<char, 32 * 1024> buf;
    std::string head;  // the first bytes, for the UTF-16 check
    std::size_t total = 0;
    bool checked = false;
    bool more = true;
    while (more) {
      io::ReadResult rr = r->read(buf);
      bool atEnd = rr.err.is(io::eof());
      if (rr.err && !atEnd) return rr.err;
      total += rr.n;
      if (total > limits.maxBytes) return tooBig();
      std::string_view piece(buf.data(), rr.n);
      if (!checked) {
        head.append(piece.substr(0, std::min<std::size_t>(piece.size(), 2 - std::min<std::size_t>(head.size(), 2))));
        if (head.size() >= 2 || atEnd) {
          if (Error e = checkStart(head)) return e;
          checked = true;
        }
      }
      more = b.feed(piece, atEnd);
    }
  }
  if (b.err) return b.err;
  if (!b.done) return Error("XML syntax error: unexpected end of input");
  return std::move(b.doc);
}

}  // namespace

Result<Document> parse(std::string_view data, const Limits& limits) { return run(nullptr, data, limits); }

Result<Document> parse(io::Reader& r, const Limits& limits) { return run(&r, {}, limits); }

}  // namespace dq::xml
