#include <string>

#include "kepub/transform/opf_steps.h"
#include "kepub/transform/titlepage_steps.h"
#include "kepub/transform/transform.h"

namespace kepub {

using dq::Error;

namespace {

const dq::xml::Path& coverMetaPath() {
  static const dq::xml::Path p = dq::xml::Path::mustCompile("//meta[@name='cover']");
  return p;
}
const dq::xml::Path& timestampPath() {
  static const dq::xml::Path p = dq::xml::Path::mustCompile("//meta[@name='calibre:timestamp']");
  return p;
}
const dq::xml::Path& producerPath() {
  static const dq::xml::Path p = dq::xml::Path::mustCompile("//contributor[@role='bkp']");
  return p;
}

// Re-indentation costs 4 bytes per level on every line, so a document nested
// deep enough would be written as gigabytes; far beyond any real package
// document, writing stops with an error instead of exhausting memory.
constexpr std::size_t kMaxWritten = 32u << 20;

class LimitWriter final : public dq::io::Writer {
 public:
  explicit LimitWriter(dq::io::Writer& w) : w_(w) {}
  Error write(std::string_view data) override {
    if (data.size() > kMaxWritten - written_) {
      return Error("package document over " + std::to_string(kMaxWritten >> 20) + " MiB when written");
    }
    written_ += data.size();
    return w_.write(data);
  }

 private:
  dq::io::Writer& w_;
  std::size_t written_ = 0;
};

}  // namespace

void transformOPFCoverImage(dq::xml::Tree& doc) {
  std::string_view id = "cover";
  if (const dq::xml::Node* meta = dq::xml::selectFirst(doc, coverMetaPath())) {
    if (const dq::xml::Attribute* content = meta->attr("content")) id = content->value;
  }
  // The id is compared as a plain string, so quotes or brackets in it need no
  // special care.
  if (dq::xml::Node* el = dq::xml::findById(doc, id)) doc.setAttr(el, "", "properties", "cover-image");
}

void transformOPFCalibreMeta(dq::xml::Tree& doc) {
  for (const dq::xml::Path* p : {&timestampPath(), &producerPath()}) {
    for (dq::xml::Node* el : dq::xml::selectAll(doc, *p)) doc.removeChild(el->parent(), el);
  }
}

Error transformOPF(dq::io::Writer& w, dq::io::Reader& r, RewrittenOPF* kept) {
  std::string input;
  if (Error e = dq::io::readAll(r, input)) return Error::wrap("parse", e);
  dq::Result<std::unique_ptr<dq::xml::Tree>> doc = dq::xml::Tree::read(input);
  if (!doc) return Error::wrap("parse", doc.error());
  transformOPFCoverImage(**doc);
  transformOPFCalibreMeta(**doc);
  (*doc)->indent(4);
  LimitWriter limited(w);
  const bool keep = kept && (*doc)->readsBackSame();
  dq::xml::Tree::Mark marks[2];
  if (keep) {
    marks[0].element = titlepageManifest(**doc);
    marks[1].element = titlepageSpine(**doc);
  }
  if (Error e = (*doc)->write(limited, marks)) return Error::wrap("render", e);
  if (keep) {
    kept->tree = std::move(doc).value();
    kept->manifest = marks[0];
    kept->spine = marks[1];
  }
  return Error();
}

}  // namespace kepub
