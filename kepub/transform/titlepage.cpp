#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "internal/fs/path.h"
#include "internal/xml/decoder.h"
#include "internal/xml/tree.h"
#include "internal/base/utf8.h"
#include "kepub/transform/dom.h"
#include "kepub/transform/titlepage_steps.h"
#include "kepub/transform/transform.h"
#include "markup/atom.h"
#include "markup/parse.h"
#include "internal/base/ascii.h"

namespace kepub {

using dq::Error;

namespace {

constexpr std::string_view kOPFNamespace = "http://www.idpf.org/2007/opf";

constexpr std::string_view kPage =
    "<!DOCTYPE html>"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\">"
    "<head><title></title></head><body>"
    "<p style=\"text-align: center; margin: 4em 0; font-size: .7em; font-style: italic;\">"
    "Page intentionally left blank by lumquist."
    "</p></body></html>";


// From the last "." after the last "/" to the end; empty without such a dot.
std::string_view extension(std::string_view href) {
  std::size_t slash = href.rfind('/');
  std::size_t dot = href.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return href.substr(dot);
}

// Counts the words of more than 3 bytes, words being cut at runs of Unicode
// white space.
int longWords(std::string_view text) {
  int n = 0;
  std::size_t word = 0;
  for (std::size_t i = 0; i < text.size();) {
    dq::utf8::Rune r = dq::utf8::decode(text, i);
    if (isSpace(text.substr(i, r.width))) {
      if (word > 3) ++n;
      word = 0;
    } else {
      word += r.width;
    }
    i += r.width;
  }
  if (word > 3) ++n;
  return n;
}

enum class Step { Into, Past, Stop };

// Visits the body's nodes in document order, with a stack of its own; `visit`
// says whether to go into a node's children, past them, or to stop.
template <class Visit>
void walk(markup::Node* body, Visit visit) {
  std::vector<markup::Node*> stack{body};
  while (!stack.empty()) {
    markup::Node* n = stack.back();
    stack.pop_back();
    const Step s = visit(n);
    if (s == Step::Stop) return;
    if (s == Step::Past) continue;
    for (markup::Node* child = n->LastChild(); child; child = child->PrevSibling()) stack.push_back(child);
  }
}

// What the walk over the first document's body found. It stops, settled,
// once the words or the paragraphs alone call for a page.
struct Counts {
  int words = 0, paragraphs = 0, images = 0;
  bool settled = false;
};

// Walks the body until more than `wordLimit` words or a fifth paragraph; text
// inside a paragraph is not counted.
Counts countBody(markup::Node* body, int wordLimit) {
  Counts c;
  walk(body, [&](markup::Node* n) {
    if (n->Type == markup::NodeType::Text) {
      c.words += longWords(n->Data);
      c.settled = c.words > wordLimit;
      return c.settled ? Step::Stop : Step::Past;
    }
    if (n->Type != markup::NodeType::Element) return Step::Past;
    switch (n->DataAtom) {
      case markup::atom::P:
        c.settled = ++c.paragraphs > 4;
        return c.settled ? Step::Stop : Step::Past;
      case markup::atom::Img:
      case markup::atom::Svg:
        ++c.images;
        return Step::Past;
      case markup::atom::Audio:
      case markup::atom::Video:
      case markup::atom::Script:
      case markup::atom::Style:
      case markup::atom::Pre:
      case markup::atom::Math:
        return Step::Past;
      default:
        return Step::Into;
    }
  });
  return c;
}

// The heuristic over the parsed first document.
bool pageRequired(markup::Node* body) {
  const Counts c = countBody(body, 20);
  return c.settled || (c.images == 0 && c.words < 5) || c.images > 4;
}

markup::Node* parsedBody(std::string_view bytes, std::unique_ptr<markup::Document>& doc) {
  // The bytes go to the parser as they are: no character-set sniffing here.
  // The heuristic reads no more than the start of the body, so a document too
  // large to parse whole is judged by the part that can be.
  bytes = bytes.substr(0, markup::kMaxParseInput - 1);
  doc = markup::ParseBytes(bytes, markup::ParseSettings{.scripting = true, .ignoreBOM = true, .lenientSelfClosing = true});
  // A frameset document has no body to judge; it is left alone.
  return doc ? findAtom(doc->root(), markup::atom::Body) : nullptr;
}

// Whether the body holds a character that only the parser's ordinary body
// rules put there: anything but HTML white space, in a text node whose parent
// is an HTML element other than those that take their text raw. Once such a
// character is in, a later <frameset> can no longer take the body away.
bool bodyTextRulesOutFrameset(markup::Node* body) {
  // The elements whose text the body rules do not insert, and foreign roots.
  static constexpr markup::Atom kNotBodyText[] = {
      markup::atom::Script,  markup::atom::Style, markup::atom::Noscript, markup::atom::Noframes,
      markup::atom::Noembed, markup::atom::Iframe, markup::atom::Title, markup::atom::Textarea,
      markup::atom::Xmp,     markup::atom::Plaintext, markup::atom::Svg, markup::atom::Math,
  };
  bool found = false;
  walk(body, [&](markup::Node* n) {
    if (n->Type == markup::NodeType::Text) {
      found = n->Data.view().find_first_not_of(" \t\n\f\r") != std::string_view::npos;
      return found ? Step::Stop : Step::Past;
    }
    if (n->Type != markup::NodeType::Element || !n->Namespace.empty()) return Step::Past;
    const bool raw = std::find(std::begin(kNotBodyText), std::end(kNotBodyText), n->DataAtom) != std::end(kNotBodyText);
    return raw ? Step::Past : Step::Into;
  });
  return found;
}

// Whether the start of a long first document already calls for a page, so
// that the rest need not be parsed. The tree of a start holds the nodes that
// the whole document's tree has for it, in the same order, none of them moved
// under a paragraph or an element whose text is not counted; only a later
// <frameset> could take the body away, which the body's text rules out. The
// cut itself may differ: a word, a reference or a "<" broken off there can
// make one word more than the whole has, hence the one word to spare.
bool startCallsForPage(std::string_view bytes) {
  if (bytes.size() <= kTitlepageStartBytes) return false;
  std::unique_ptr<markup::Document> doc;
  markup::Node* body = parsedBody(bytes.substr(0, kTitlepageStartBytes), doc);
  return body && countBody(body, 21).settled && bodyTextRulesOutFrameset(body);
}

const dq::xml::Path& manifestPath() {
  static const dq::xml::Path p = dq::xml::Path::mustCompile("/package/manifest");
  return p;
}
const dq::xml::Path& spinePath() {
  static const dq::xml::Path p = dq::xml::Path::mustCompile("/package/spine");
  return p;
}

std::string titlepageFile() { return std::string(kTitlepageId) + ".xhtml"; }

}  // namespace

std::string_view titlepageContent() { return kPage; }

namespace {

// A tab, line feed or carriage return in an attribute value can only come from
// a character reference. The rewritten package document holds it raw, where
// it reads as a space, so such a value may compare otherwise there.
bool changesWhenRewritten(std::string_view value) { return value.find_first_of("\t\n\r") != std::string_view::npos; }

// The href of the first document of the reading order, empty when there is
// none the check could judge; unset, when `asRewritten`, where a value the
// answer rests on may read otherwise in the rewritten package document.
std::optional<std::string> leadOf(const dq::xml::Document& pkg, bool asRewritten) {
  const dq::xml::Element& root = pkg.root();
  std::string_view idref;
  bool found = false;
  for (const dq::xml::Element* ref : pkg.select(root, kOPFNamespace, {"spine", "itemref"})) {
    std::string_view linear = ref->attr("linear");
    if (asRewritten && changesWhenRewritten(linear)) return std::nullopt;
    if (linear != "no") {
      idref = ref->attr("idref");
      found = true;
      break;
    }
  }
  if (!found || idref.empty()) return std::string();
  if (asRewritten && changesWhenRewritten(idref)) return std::nullopt;

  // ASCII lower-casing is enough here: no other character's full lower-case
  // form holds "cover", "title" or one of the accepted extensions.
  std::string_view href;
  for (const dq::xml::Element* item : pkg.select(root, kOPFNamespace, {"manifest", "item"})) {
    std::string_view id = item->attr("id");
    if (asRewritten && changesWhenRewritten(id)) return std::nullopt;
    if (id != idref) continue;
    std::string_view h = item->attr("href");
    if (asRewritten && changesWhenRewritten(h)) return std::nullopt;
    std::string ext = dq::ascii::lowered(extension(h));
    if (ext != ".htm" && ext != ".html" && ext != ".xhtml") return std::string();
    href = h;
  }
  return std::string(href);
}

// The check once the first document's href is known.
bool leadRequiresPage(dq::fs::Tree& tree, std::string_view packagePath, std::string_view href) {
  if (href.empty()) return false;
  std::string name = dq::ascii::lowered(dq::fs::base(href));
  if (name.find("cover") != std::string::npos || name.find("title") != std::string::npos) return false;

  // A leading "/" of the href is joined like any other, not taken as the top;
  // a path that climbs out of the book names nothing in it.
  std::string path = dq::fs::join(dq::fs::dir(packagePath), href);
  if (!dq::fs::validPath(path)) return false;
  auto file = tree.open(path);
  if (!file) return false;
  std::string bytes;
  if (dq::io::readAll(**file, bytes)) return false;
  file->reset();

  if (startCallsForPage(bytes)) return true;
  std::unique_ptr<markup::Document> doc;
  markup::Node* body = parsedBody(bytes, doc);
  return body && pageRequired(body);
}

}  // namespace

TitlepageLead titlepageLead(const dq::xml::Document& original) { return leadOf(original, true); }

dq::Result<bool> transformDummyTitlepageRequired(dq::fs::Tree& tree, std::string_view packagePath,
                                                 dq::io::Reader& opf) {
  dq::Result<dq::xml::Document> pkg = dq::xml::parse(opf);
  if (!pkg) return Error::wrap("parse OPF package", pkg.error());
  const dq::xml::Element& root = pkg->root();
  if (!root.is(kOPFNamespace, "package")) {
    return Error::wrap("parse OPF package",
                       Error("expected element <package> in name space " + std::string(kOPFNamespace) + " but have " +
                             (root.space.empty() ? "no name space" : dq::quote(root.space)) + " <" + root.local +
                             ">"));
  }
  return leadRequiresPage(tree, packagePath, *leadOf(*pkg, false));
}

dq::xml::Node* titlepageManifest(const dq::xml::Tree& opf) { return dq::xml::selectFirst(opf, manifestPath()); }
dq::xml::Node* titlepageSpine(const dq::xml::Tree& opf) { return dq::xml::selectFirst(opf, spinePath()); }

namespace {

// What re-indentation puts before a child at this depth (the root's is 1).
std::string indentLine(std::size_t level) { return "\n" + std::string(4 * level, ' '); }

std::size_t depth(const dq::xml::Node* e) {
  std::size_t d = 0;
  for (; e->parent(); e = e->parent()) ++d;
  return d;
}

std::string qualified(std::string_view prefix, std::string_view local) {
  return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

// A stretch of the written bytes replaced.
struct Splice {
  std::size_t from, to;
  std::string text;
};

// The entry `tag` as re-indenting and writing the tree with it would place it:
// last in `m`'s element, or first. False where the bytes are not as that
// element's place says.
bool entrySplice(std::string_view bytes, const dq::xml::Tree::Mark& m, std::string_view tag, bool last, Splice& out) {
  const dq::xml::Node* e = m.element;
  const std::size_t level = depth(e);
  const std::string inner = indentLine(level), outer = indentLine(level - 1);
  if (!e->firstChild()) {
    // "<x/>" opens to hold the entry.
    if (m.afterStart < 2 || bytes.substr(m.afterStart - 2, 2) != "/>") return false;
    const std::string end = "</" + qualified(e->prefix(), e->local()) + ">";
    out = {m.afterStart - 2, m.afterStart, ">" + inner + std::string(tag) + outer + end};
    return true;
  }
  if (!last) {
    out = {m.afterStart, m.afterStart, inner + std::string(tag)};
    return true;
  }
  // The tree is indented: a last child of white space is the line the end tag
  // starts on, after an element; any other text ends the element itself.
  if (e->lastChild()->isText() && !e->lastChild()->whitespace()) {
    out = {m.beforeEnd, m.beforeEnd, inner + std::string(tag) + outer};
    return true;
  }
  if (m.beforeEnd < outer.size() || bytes.substr(m.beforeEnd - outer.size(), outer.size()) != outer) return false;
  out = {m.beforeEnd - outer.size(), m.beforeEnd - outer.size(), inner + std::string(tag)};
  return true;
}

// The page entered into bytes written from a re-indented tree that reads back
// the same, without reading them: the tree with the entries re-indents as it
// did but for the entries' lines, so only they differ. False, bytes untouched,
// where the bytes do not bear that out.
bool spliceEntries(dq::io::Buffer& opf, const RewrittenOPF& written, const std::string& file) {
  const std::string_view bytes = opf.view();
  std::vector<Splice> splices;
  if (const dq::xml::Node* m = written.manifest.element) {
    std::string tag = "<" + qualified(m->prefix(), "item") + " id=\"" + std::string(kTitlepageId) + "\" href=\"" +
                      file + "\" media-type=\"" + std::string(kTitlepageMediaType) + "\"/>";
    if (!entrySplice(bytes, written.manifest, tag, true, splices.emplace_back())) return false;
  }
  if (const dq::xml::Node* s = written.spine.element) {
    std::string tag = "<" + qualified(s->prefix(), "itemref") + " idref=\"" + std::string(kTitlepageId) + "\"/>";
    if (!entrySplice(bytes, written.spine, tag, false, splices.emplace_back())) return false;
  }
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  out.reserve(bytes.size() + 256);
  std::size_t at = 0;
  for (const Splice& sp : splices) {
    if (sp.from < at || sp.to > bytes.size()) return false;
    out.append(bytes.substr(at, sp.from - at));
    out.append(sp.text);
    at = sp.to;
  }
  out.append(bytes.substr(at));
  opf.bytes() = std::move(out);
  return true;
}

}  // namespace

dq::Result<TitlepagePage> transformDummyTitlepageAdd(dq::io::Buffer& opf, std::string_view packagePath,
                                                     const RewrittenOPF* written) {
  std::string file = titlepageFile();
  TitlepagePage page{dq::fs::join(dq::fs::dir(packagePath), file), std::make_unique<dq::io::ViewReader>(kPage)};
  if (written && written->tree && spliceEntries(opf, *written, file)) return page;

  dq::Result<std::unique_ptr<dq::xml::Tree>> doc = dq::xml::Tree::read(opf.view());
  if (!doc) return Error::wrap("parse opf", doc.error());
  dq::xml::Tree& t = **doc;
  if (dq::xml::Node* manifest = titlepageManifest(t)) {
    dq::xml::Node* item = t.createElement(manifest, manifest->prefix(), "item");
    t.setAttr(item, "", "id", kTitlepageId);
    t.setAttr(item, "", "href", file);
    t.setAttr(item, "", "media-type", kTitlepageMediaType);
  }
  if (dq::xml::Node* spine = titlepageSpine(t)) {
    dq::xml::Node* ref = t.newElement(spine->prefix(), "itemref");
    t.setAttr(ref, "", "idref", kTitlepageId);
    t.insertChild(spine, 0, ref);
  }
  t.indent(4);

  opf.clear();
  if (Error e = t.write(opf)) return Error::wrap("render opf", e);
  return page;
}

TitlepageResult transformDummyTitlepage(const Options& o, dq::fs::Tree& tree, std::string_view packagePath,
                                        dq::io::Buffer& opf, const TitlepageLead& lead, RewrittenOPF* rewritten) {
  TitlepageResult res;
  if (o.dummyTitlepageForce) {
    if (!o.dummyTitlepageForceValue) return res;
  } else if (lead && opf.size() <= dq::xml::Limits{}.maxBytes) {
    // Past the reader's size limit the rewritten document is read below, to
    // fail as it always has.
    if (!leadRequiresPage(tree, packagePath, *lead)) return res;
  } else {
    dq::io::ViewReader r(opf.view());
    dq::Result<bool> required = transformDummyTitlepageRequired(tree, packagePath, r);
    if (!required) {
      res.err = Error::wrap("check if dummy titlepage is required", required.error());
      return res;
    }
    if (!*required) return res;
  }
  // A book converted before may carry the page already; a second one would
  // give the archive two entries, and the manifest two items, of one name.
  if (tree.stat(dq::fs::join(dq::fs::dir(packagePath), titlepageFile()))) return res;
  res.add = true;
  dq::Result<TitlepagePage> page =
      transformDummyTitlepageAdd(opf, packagePath, rewritten);
  if (!page) {
    res.err = Error::wrap("apply title page fix", page.error());
    return res;
  }
  res.name = std::move(page->name);
  res.content = std::move(page->content);
  return res;
}

}  // namespace kepub
