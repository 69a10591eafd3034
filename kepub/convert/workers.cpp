/*
 * Turns one entry of the book at a time into a record ready for the archive: the bytes come from
 * the tree or from a copy kept earlier, run() rewrites them into a pooled buffer, and
 * deflateRecord() compresses the result and notes its CRC. The package document's step may add a
 * page, and a content document read whole during that step is kept for its own turn. Threads share
 * kept_, guarded by its mutex, and the buffer pool. An entry is marked as begun before it is
 * opened, so no copy is stored for it afterwards.
 */
#include "kepub/convert/workers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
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
  // A view of bytes that the caller owns. A helper that starts late may hold this object after the
  // caller has gone, but it then finds no piece left and does not touch the view.
  std::string_view in;
  std::size_t count = 0;
  // Slot k belongs to the thread that drew k. Both vectors get their full size before a helper is
  // posted, so out[k] can be filled without the lock.
  std::vector<std::string> out;
  std::vector<dq::Error> err;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable finished;
  // Under mu. Failed pieces count too, so the wait ends whatever the outcome.
  std::size_t done = 0;

  void work() noexcept {
    for (;;) {
      // Each call draws a different k, so no piece is deflated twice; a thread that draws count or
      // more has nothing left to do.
      const std::size_t k = next.fetch_add(1);
      if (k >= count) return;
      dq::Error e;
      // An exception leaving this noexcept function would end the process, and a piece that was
      // not counted would keep the owner waiting.
      try {
        // substr cuts the last piece short: 1,200,000 bytes make two pieces of 524,288 and one of
        // 151,424, and that third piece is the one flagged as last.
        e = dq::zip::deflatePiece(in.substr(k * kDeflatePiece, kDeflatePiece), k + 1 == count, out[k]);
      } catch (const std::bad_alloc&) {
        e = dq::Error("deflate: out of memory");
      }
      {
        // The lock also publishes out[k]: the owner reads done under the same mutex before it
        // looks at the pieces.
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
  // The calling thread takes pieces as well, hence one helper fewer: 3 pieces in a pool of 8
  // threads ask for 2. The caller's conditions, more than one thread and at least two pieces of
  // input, keep this from falling below 1.
  const std::size_t others = std::min<std::size_t>(p->count, static_cast<std::size_t>(helpers.poolSize())) - 1;
  // Ahead of the documents waiting, since this one is under way. A piece no
  // helper gets to is this thread's: a refused post costs only time. Nothing
  // may leave this function before the wait below, since a helper already
  // posted reads `in`.
  for (std::size_t k = 0; k < others; ++k) {
    try {
      // The lambda holds its own reference to the pieces, so a helper that runs after this
      // function has returned still finds them alive.
      if (helpers.post([p] { p->work(); }, /*first=*/true)) break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  p->work();
  {
    std::unique_lock<std::mutex> lock(p->mu);
    // Waits for pieces, not for helpers: one that is still queued holds no piece and need not run
    // first.
    p->finished.wait(lock, [&] { return p->done == p->count; });
  }
  std::size_t total = 0;
  for (std::size_t k = 0; k < p->count; ++k) {
    // The first failure in the order of the input is reported, whichever thread failed first.
    if (p->err[k]) return p->err[k];
    total += p->out[k].size();
  }
  out.clear();
  out.reserve(total);
  // The pieces are joined in input order, since together they form one stream.
  for (const std::string& piece : p->out) out += piece;
  return dq::Error();
}

// Deflates the record's bytes into a pooled buffer and notes their CRC; large
// ones in pieces on several threads, when `helpers` has more than one.
dq::Error deflateRecord(Record& rec, BufferPool& pool, dq::sync::WorkerPool::Queue* helpers) {
  // Set before anything can fail, so that transform() finds the buffer in the record and returns
  // it to the pool on an error.
  rec.deflated = pool.get();
  const std::string_view in = rec.bytes->view();
  // Splitting starts at 1,048,576 bytes, which is exactly two pieces; one byte less is deflated on
  // this thread alone.
  if (helpers != nullptr && helpers->poolSize() > 1 && in.size() >= 2 * kDeflatePiece) {
    if (dq::Error e = deflateInPieces(in, rec.deflated->bytes(), *helpers)) return e;
  } else if (dq::Error e = dq::zip::deflateLevel5(in, rec.deflated->bytes())) {
    return e;
  }
  // Plain pointers into buffers that the record owns, valid until it releases them.
  rec.file.Bytes = rec.bytes.get();
  rec.file.Deflated = rec.deflated.get();
  rec.file.CRC32 = dq::zip::crc32(in);
  return dq::Error();
}

// A reader of bytes it owns, handing them over whole when asked for all.
class OwnedReader final : public dq::io::Reader {
 public:
  explicit OwnedReader(std::string bytes) : bytes_(std::move(bytes)) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    if (at_ >= bytes_.size()) return {0, dq::io::eof()};
    const std::size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return {n, dq::Error()};
  }
  dq::Error readRest(std::string& out) override {
    // The bytes can be handed over by swapping only when none has been read and the caller has
    // none of its own to keep.
    if (at_ != 0 || !out.empty()) return dq::io::Reader::readRest(out);
    out.swap(bytes_);
    // The swap left the caller's old buffer here; this frees it. With nothing left, a later read()
    // reports the end.
    std::string().swap(bytes_);
    return dq::Error();
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// A tree that keeps a copy of the last file read whole through it, when
// `wanted` says the copy will serve.
class KeepingTree final : public dq::fs::Tree {
 public:
  KeepingTree(dq::fs::Tree& t, std::function<bool(std::string_view)> wanted) : wanted(std::move(wanted)), t_(t) {}
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override;
  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override { return t_.stat(name); }
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view name) override { return t_.readDir(name); }

  std::function<bool(std::string_view)> wanted;
  // Meaningful only once have is set; a later wanted file replaces an earlier one.
  std::string name, bytes;
  bool have = false;

 private:
  dq::fs::Tree& t_;
};

// Passes reads through and gives the tree a copy when the whole file is read by one readRest(). It
// refers to the tree, which must outlive it.
class KeepingReader final : public dq::io::Reader {
 public:
  KeepingReader(std::unique_ptr<dq::io::Reader> in, KeepingTree& tree, std::string_view name)
      : in_(std::move(in)), tree_(tree), name_(name) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    began_ = true;
    return in_->read(buf);
  }
  dq::Error readRest(std::string& out) override {
    // After an earlier read, or with bytes already in `out`, the result would not be exactly the
    // file's content. This must be settled before the read below changes `out`.
    const bool whole = !began_ && out.empty();
    began_ = true;
    dq::Error err = in_->readRest(out);
    if (!err && whole && tree_.wanted(name_)) {
      tree_.name = name_;
      tree_.bytes = out;
      tree_.have = true;
    }
    return err;
  }

 private:
  std::unique_ptr<dq::io::Reader> in_;
  KeepingTree& tree_;
  std::string name_;
  bool began_ = false;
};

dq::Result<std::unique_ptr<dq::io::Reader>> KeepingTree::open(std::string_view name) {
  dq::Result<std::unique_ptr<dq::io::Reader>> in = t_.open(name);
  if (!in) return in;
  return std::unique_ptr<dq::io::Reader>(std::make_unique<KeepingReader>(std::move(*in), *this, name));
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
  // Marks the entry as begun before the tree is opened, so that a copy arriving later is dropped
  // and not held for a turn that has passed.
  std::optional<std::string> kept = begin(i);
  dq::Result<std::unique_ptr<dq::io::Reader>> in =
      kept ? std::unique_ptr<dq::io::Reader>(std::make_unique<OwnedReader>(std::move(*kept))) : tree_.open(h.Name);
  if (!in) return dq::Error::wrap("transform " + dq::quote(h.Name), in.error());
  rec.file.Index = static_cast<std::int64_t>(i);
  rec.bytes = pool_.get();
  dq::Error err = run(i, **in, rec, page);
  if (!err) err = deflateRecord(rec, pool_, helpers);
  in.value().reset();  // the entry is closed before anything is handed over
  if (err) {
    // The added page may be complete when the package document's own deflate fails, so both
    // records give their buffers back.
    rec.release(pool_);
    if (page) page->release(pool_);
    page.reset();
    return dq::Error::wrap("transform " + dq::quote(h.Name), err);
  }
  return dq::Error();
}

void TransformStage::begunElsewhere(std::size_t i) const {
  std::lock_guard<std::mutex> lock(kept_.mu);
  if (i < kept_.begun.size()) kept_.begun[i] = 1;
}

// Looks for an entry that is planned as content and has not begun; others of that name are passed
// over, since a copy would not serve them.
std::size_t TransformStage::waitingLocked(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Name == name && !kept_.begun[i] && plan_.actions[i] == FileActionContent) return i;
  }
  return SIZE_MAX;
}

// Asked before a file's bytes are copied. The answer may be out of date once the lock is released,
// so keep() looks again.
bool TransformStage::wants(std::string_view name) const {
  std::lock_guard<std::mutex> lock(kept_.mu);
  return waitingLocked(name) != SIZE_MAX;
}

// Marking the entry and taking its bytes happen under one lock: keep() either stored them before
// this and they are used now, or it finds the entry begun and drops them.
std::optional<std::string> TransformStage::begin(std::size_t i) const {
  std::lock_guard<std::mutex> lock(kept_.mu);
  if (i < kept_.begun.size()) kept_.begun[i] = 1;
  if (kept_.index != i) return std::nullopt;
  // Empties the single slot, so the bytes are handed out once.
  kept_.index = SIZE_MAX;
  return std::exchange(kept_.bytes, std::string());
}

void TransformStage::keep(std::string_view name, std::string bytes) const {
  std::lock_guard<std::mutex> lock(kept_.mu);
  const std::size_t i = waitingLocked(name);
  if (i == SIZE_MAX) return;
  kept_.index = i;
  kept_.bytes = std::move(bytes);
}

dq::Error TransformStage::run(std::size_t i, dq::io::Reader& in, Record& rec, std::optional<Record>& page) const {
  switch (plan_.actions[i]) {
    case FileActionContent:
      return t_.content(*rec.bytes, in);
    case FileActionOPF: {
      RewrittenOPF rewritten;
      if (dq::Error err = t_.opf(*rec.bytes, in, &rewritten)) return err;
      KeepingTree keeping(tree_, [this](std::string_view name) { return wants(name); });
      TitlepageResult tp = t_.titlepage(keeping, plan_.packagePath, plan_.titlepageLead, *rec.bytes, &rewritten);
      // Done before the title-page result is looked at, because the copy serves the document's own
      // turn even when no page is added.
      if (keeping.have) keep(keeping.name, std::move(keeping.bytes));
      if (tp.err) return tp.err;
      if (!tp.add) return dq::Error();
      // From here on a failure leaves a page holding buffers, which transform() releases.
      Record& p = page.emplace();
      p.bytes = pool_.get();
      if (tp.content) {
        if (dq::Error err = dq::io::readAll(*tp.content, p.bytes->bytes())) {
          return dq::Error::wrap("apply title page fix", err);
        }
      }
      // The page has no header in the source's list, so its record carries one. Index -1 tells the
      // writer to use it.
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
