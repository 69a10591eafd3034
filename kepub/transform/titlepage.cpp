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

// The heuristic over the parsed first document.
bool pageRequired(markup::Node* body) {
  int words = 0, paragraphs = 0, images = 0;
  std::vector<markup::Node*> stack{body};
  while (!stack.empty()) {
    markup::Node* n = stack.back();
    stack.pop_back();
    if (n->Type == markup::NodeType::Text) {
      words += longWords(n->Data);
      if (words > 20) return true;
      continue;
    }
    if (n->Type != markup::NodeType::Element) continue;
    switch (n->DataAtom) {
      case markup::atom::P:
        if (++paragraphs > 4) return true;
        continue;
      case markup::atom::Img:
      case markup::atom::Svg:
        ++images;
        continue;
      case markup::atom::Audio:
      case markup::atom::Video:
      case markup::atom::Script:
      case markup::atom::Style:
      case markup::atom::Pre:
      case markup::atom::Math:
        continue;
      default:
        break;
    }
    for (markup::Node* c = n->LastChild; c; c = c->PrevSibling) stack.push_back(c);
  }
  return (images == 0 && words < 5) || images > 4;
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

  std::string_view idref;
  bool found = false;
  for (const dq::xml::Element* ref : pkg->select(root, kOPFNamespace, {"spine", "itemref"})) {
    if (ref->attr("linear") != "no") {
      idref = ref->attr("idref");
      found = true;
      break;
    }
  }
  if (!found || idref.empty()) return false;

  // ASCII lower-casing is enough here: no other character's full lower-case
  // form holds "cover", "title" or one of the accepted extensions.
  std::string_view href;
  for (const dq::xml::Element* item : pkg->select(root, kOPFNamespace, {"manifest", "item"})) {
    if (item->attr("id") != idref) continue;
    std::string ext = dq::ascii::lowered(extension(item->attr("href")));
    if (ext != ".htm" && ext != ".html" && ext != ".xhtml") return false;
    href = item->attr("href");
  }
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

  // The bytes go to the parser as they are: no character-set sniffing here.
  std::unique_ptr<markup::Document> doc =
      markup::ParseBytes(bytes, markup::ParseSettings{.scripting = true, .ignoreBOM = true, .lenientSelfClosing = true});
  if (!doc) return false;
  markup::Node* body = findAtom(doc->root(), markup::atom::Body);
  // A frameset document has no body to judge; it is left alone.
  if (!body) return false;
  return pageRequired(body);
}

dq::Result<TitlepagePage> transformDummyTitlepageAdd(dq::io::Buffer& opf, std::string_view packagePath) {
  std::string file = titlepageFile();
  dq::Result<std::unique_ptr<dq::xml::Tree>> doc = dq::xml::Tree::read(opf.view());
  if (!doc) return Error::wrap("parse opf", doc.error());
  dq::xml::Tree& t = **doc;

  if (dq::xml::Node* manifest = dq::xml::selectFirst(t, manifestPath())) {
    dq::xml::Node* item = t.createElement(manifest, manifest->prefix(), "item");
    t.setAttr(item, "", "id", kTitlepageId);
    t.setAttr(item, "", "href", file);
    t.setAttr(item, "", "media-type", kTitlepageMediaType);
  }
  if (dq::xml::Node* spine = dq::xml::selectFirst(t, spinePath())) {
    dq::xml::Node* ref = t.newElement(spine->prefix(), "itemref");
    t.setAttr(ref, "", "idref", kTitlepageId);
    t.insertChild(spine, 0, ref);
  }
  t.indent(4);

  opf.clear();
  if (Error e = t.write(opf)) return Error::wrap("render opf", e);
  return TitlepagePage{dq::fs::join(dq::fs::dir(packagePath), file), std::make_unique<dq::io::ViewReader>(kPage)};
}

TitlepageResult transformDummyTitlepage(const Options& o, dq::fs::Tree& tree, std::string_view packagePath,
                                        dq::io::Buffer& opf) {
  TitlepageResult res;
  if (o.dummyTitlepageForce) {
    if (!o.dummyTitlepageForceValue) return res;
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
  dq::Result<TitlepagePage> page = transformDummyTitlepageAdd(opf, packagePath);
  if (!page) {
    res.err = Error::wrap("apply title page fix", page.error());
    return res;
  }
  res.name = std::move(page->name);
  res.content = std::move(page->content);
  return res;
}

}  // namespace kepub
