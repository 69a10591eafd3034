#include "kepub/convert/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/quote.h"

namespace kepub {

namespace {

// A document's bytes deflated in pieces that threads of the pool take in
// turn: the one whose document it is takes them too, and waits only for
// pieces under way elsewhere, so it never waits on work that no thread runs.
struct Pieces {
  std::string_view in;
  std::size_t count = 0;
  std::vector<std::string> out;
  std::vector<dq::Error> err;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable finished;
  std::size_t done = 0;

  void work() noexcept {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= count) return;
      dq::Error e;
      try {
        e = dq::zip::deflatePiece(in.substr(k * kDeflatePiece, kDeflatePiece), k + 1 == count, out[k]);
      } catch (const std::bad_alloc&) {
        e = dq::Error("deflate: out of memory");
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        err[k] = std::move(e);
        ++done;
      }
      finished.notify_all();
    }
  }
};

dq::Error deflateInPieces(std::string_view in, std::string& out, dq::sync::WorkerPool::Queue& helpers) {
  auto p = std::make_shared<Pieces>();
  p->in = in;
  p->count = (in.size() + kDeflatePiece - 1) / kDeflatePiece;
  p->out.resize(p->count);
  p->err.resize(p->count);
  const std::size_t others = std::min<std::size_t>(p->count, static_cast<std::size_t>(helpers.poolSize())) - 1;
  // Ahead of the documents waiting, since this one is under way. A piece no
  // helper gets to is this thread's: a refused post costs only time. Nothing
  // may leave this function before the wait below, since a helper already
  // posted reads `in`.
  for (std::size_t k = 0; k < others; ++k) {
    try {
      if (helpers.post([p] { p->work(); }, /*first=*/true)) break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  p->work();
  {
    std::unique_lock<std::mutex> lock(p->mu);
    p->finished.wait(lock, [&] { return p->done == p->count; });
  }
  std::size_t total = 0;
  for (std::size_t k = 0; k < p->count; ++k) {
    if (p->err[k]) return p->err[k];
    total += p->out[k].size();
  }
  out.clear();
  out.reserve(total);
  for (const std::string& piece : p->out) out += piece;
  return dq::Error();
}

// Deflates the record's bytes into a pooled buffer and notes their CRC; large
// ones in pieces on several threads, when `helpers` has more than one.
dq::Error deflateRecord(Record& rec, BufferPool& pool, dq::sync::WorkerPool::Queue* helpers) {
  rec.deflated = pool.get();
  const std::string_view in = rec.bytes->view();
  if (helpers != nullptr && helpers->poolSize() > 1 && in.size() >= 2 * kDeflatePiece) {
    if (dq::Error e = deflateInPieces(in, rec.deflated->bytes(), *helpers)) return e;
  } else if (dq::Error e = dq::zip::deflateLevel5(in, rec.deflated->bytes())) {
    return e;
  }
  rec.file.Bytes = rec.bytes.get();
  rec.file.Deflated = rec.deflated.get();
  rec.file.CRC32 = dq::zip::crc32(in);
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

dq::Error TransformStage::transform(std::size_t i, Record& rec, std::optional<Record>& page,
                                    dq::sync::WorkerPool::Queue* helpers) const {
  const dq::zip::FileHeader& h = entries_[i];
  dq::Result<std::unique_ptr<dq::io::Reader>> in = tree_.open(h.Name);
  if (!in) return dq::Error::wrap("transform " + dq::quote(h.Name), in.error());
  rec.file.Index = static_cast<std::int64_t>(i);
  rec.bytes = pool_.get();
  dq::Error err = run(i, **in, rec, page);
  if (!err) err = deflateRecord(rec, pool_, helpers);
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
      return deflateRecord(p, pool_, nullptr);
    }
    default:
      return dq::Error("unexpected file action " + std::to_string(static_cast<int>(plan_.actions[i])));
  }
}

}  // namespace kepub
