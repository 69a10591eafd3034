#include "kepub/convert/workers.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/base/quote.h"

namespace kepub {

namespace {

// Deflates the record's bytes into a pooled buffer and notes their CRC.
dq::Error deflateRecord(Record& rec, BufferPool& pool) {
  rec.deflated = pool.get();
  if (dq::Error e = dq::zip::deflateLevel5(rec.bytes->view(), rec.deflated->bytes())) return e;
  rec.file.Bytes = rec.bytes.get();
  rec.file.Deflated = rec.deflated.get();
  rec.file.CRC32 = dq::zip::crc32(rec.bytes->view());
  return dq::Error();
}

}  // namespace

Transforms transformsOf(const Options& o) {
  Transforms t;
  t.content = [&o](dq::io::Writer& w, dq::io::Reader& r) { return transformContent(o, w, r); };
  t.opf = [](dq::io::Writer& w, dq::io::Reader& r, RewrittenOPF* kept) { return transformOPF(w, r, kept); };
  t.titlepage = [&o](dq::fs::Tree& tree, std::string_view pkg, const TitlepageLead& lead, dq::io::Buffer& opf,
                     RewrittenOPF* rewritten) { return transformDummyTitlepage(o, tree, pkg, opf, lead, rewritten); };
  return t;
}

dq::Error TransformStage::transform(std::size_t i, Record& rec, std::optional<Record>& page) const {
  const dq::zip::FileHeader& h = entries_[i];
  dq::Result<std::unique_ptr<dq::io::Reader>> in = tree_.open(h.Name);
  if (!in) return dq::Error::wrap("transform " + dq::quote(h.Name), in.error());
  rec.file.Index = static_cast<std::int64_t>(i);
  rec.bytes = pool_.get();
  dq::Error err = run(i, **in, rec, page);
  if (!err) err = deflateRecord(rec, pool_);
  in.value().reset();  // the entry is closed before anything is handed over
  if (err) {
    rec.release(pool_);
    if (page) page->release(pool_);
    page.reset();
    return dq::Error::wrap("transform " + dq::quote(h.Name), err);
  }
  return dq::Error();
}

dq::Error TransformStage::run(std::size_t i, dq::io::Reader& in, Record& rec, std::optional<Record>& page) const {
  switch (plan_.actions[i]) {
    case FileActionContent:
      return t_.content(*rec.bytes, in);
    case FileActionOPF: {
      RewrittenOPF rewritten;
      if (dq::Error err = t_.opf(*rec.bytes, in, &rewritten)) return err;
      TitlepageResult tp = t_.titlepage(tree_, plan_.packagePath, plan_.titlepageLead, *rec.bytes, &rewritten);
      if (tp.err) return tp.err;
      if (!tp.add) return dq::Error();
      Record& p = page.emplace();
      p.bytes = pool_.get();
      if (tp.content) {
        if (dq::Error err = dq::io::readAll(*tp.content, p.bytes->bytes())) {
          return dq::Error::wrap("apply title page fix", err);
        }
      }
      auto header = std::make_shared<dq::zip::FileHeader>();
      header->Name = tp.name;
      header->Method = dq::zip::Deflate;
      header->ExternalAttrs = 0x81B60000;  // a regular file, mode 0666
      p.file.Index = -1;
      p.file.Header = std::move(header);
      return deflateRecord(p, pool_);
    }
    default:
      return dq::Error("unexpected file action " + std::to_string(static_cast<int>(plan_.actions[i])));
  }
}

}  // namespace kepub
