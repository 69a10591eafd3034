#include "kepub/convert/pipeline.h"

#include <sched.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/base/quote.h"
#include "internal/sync/channel.h"
#include "internal/sync/group.h"
#include "kepub/convert/epub.h"
#include "kepub/convert/lower.h"
#include "kepub/convert/output.h"
#include "kepub/convert/zip_tree.h"

namespace kepub {

namespace {

// Reusable buffers; each goes back emptied, its storage kept.
class BufferPool {
 public:
  std::unique_ptr<dq::io::Buffer> get() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return std::make_unique<dq::io::Buffer>();
    std::unique_ptr<dq::io::Buffer> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<dq::io::Buffer> b) {
    if (!b) return;
    b->clear();
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<dq::io::Buffer>> free_;
};

// A File on its way to the writer, together with the buffers it points into,
// so that a hand-over abandoned on cancellation frees them.
struct Record {
  File file;
  std::unique_ptr<dq::io::Buffer> bytes;
  std::unique_ptr<dq::io::Buffer> deflated;
};

// Deflates the record's bytes into a pooled buffer and notes their CRC.
dq::Error deflateRecord(Record& rec, BufferPool& pool) {
  rec.deflated = pool.get();
  if (dq::Error e = dq::zip::deflateLevel5(rec.bytes->view(), rec.deflated->bytes())) return e;
  rec.file.Bytes = rec.bytes.get();
  rec.file.Deflated = rec.deflated.get();
  rec.file.CRC32 = dq::zip::crc32(rec.bytes->view());
  return dq::Error();
}

dq::Error writeRecord(dq::zip::Writer& w, const dq::zip::FileHeader& h, const File& f) {
  if (f.Deflated) return zipReplaceDeflated(w, h, f.Deflated->view(), f.CRC32, f.Bytes->size());
  dq::io::ViewReader r(f.Bytes->view());
  return zipReplace(w, h, r);
}

}  // namespace

Transforms transformsOf(const Options& o) {
  Transforms t;
  t.content = [&o](dq::io::Writer& w, dq::io::Reader& r) { return transformContent(o, w, r); };
  t.opf = [](dq::io::Writer& w, dq::io::Reader& r) { return transformOPF(w, r); };
  t.titlepage = [&o](dq::fs::Tree& tree, std::string_view pkg, dq::io::Buffer& opf) {
    return transformDummyTitlepage(o, tree, pkg, opf);
  };
  return t;
}

int cpuCount() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) return c;
    }
    unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
  }();
  return n;
}

void ProgressReporter::report(bool forced, std::int64_t n, std::int64_t total) {
  if (delta_ < 0 || delta_ > 1) {
    (*fn_)(n, total);
    return;
  }
  double frac;
  if (n == 0 && total == 0) {
    frac = 1;
  } else if (total == 0 || n == 0) {
    frac = 0;
  } else {
    frac = static_cast<double>(n) / static_cast<double>(total);
  }
  double moved = frac > last_ ? frac - last_ : last_ - frac;
  if (forced || moved >= delta_) {
    last_ = frac;
    (*fn_)(n, total);
  }
}

std::optional<ProgressReporter> ctxProgress(const dq::Context& ctx) {
  const dq::ProgressFunc* fn = ctx.progress();
  if (!fn || !*fn) return std::nullopt;
  return ProgressReporter(*fn, ctx.progressDelta());
}

dq::Result<std::vector<dq::zip::FileHeader>> listTree(dq::fs::Tree& tree) {
  std::vector<dq::zip::FileHeader> out;
  struct Item {
    std::string path;
    bool isDir;
  };
  std::vector<Item> stack{{".", true}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.isDir) {
      // A folder that cannot be read fails the listing: passing over it would
      // write a book without its chapters and call that a success.
      dq::Result<std::vector<dq::fs::DirEntry>> list = tree.readDir(it.path);
      if (!list) return dq::Error::wrap("read folder " + dq::quote(it.path), list.error());
      for (auto e = list->rbegin(); e != list->rend(); ++e) {
        stack.push_back({it.path == "." ? e->name : it.path + "/" + e->name, e->isDir});
      }
      continue;
    }
    dq::Result<dq::fs::FileInfo> info = tree.stat(it.path);
    if (!info) return dq::Error::wrap("get info for " + dq::quote(it.path), info.error());
    dq::zip::FileHeader h;
    h.Name = it.path;
    h.Method = it.path == "mimetype" ? dq::zip::Store : dq::zip::Deflate;
    h.UncompressedSize64 = info->size;
    std::int64_t ns = info->mtimeUnixNanos;
    std::int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    h.setModified(secs, static_cast<std::int32_t>(ns - secs * 1000000000), 0);
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<FileAction> markEntries(const std::vector<dq::zip::FileHeader>& entries, std::string_view packagePath,
                                    const std::vector<std::string>& contents) {
  std::vector<FileAction> actions(entries.size(), FileActionCopy);
  std::unordered_map<std::string_view, std::size_t> byName;
  byName.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) byName[entries[i].Name] = i;  // the last one wins

  auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = byName.find(name);
    if (it == byName.end()) return std::nullopt;
    return it->second;
  };

  if (auto i = find(packagePath)) actions[*i] = FileActionOPF;

  std::vector<std::string> lowered;  // made on the first miss only
  for (const std::string& path : contents) {
    if (auto i = find(path)) {
      actions[*i] = FileActionContent;
      continue;
    }
    if (lowered.empty() && !entries.empty()) {
      lowered.reserve(entries.size());
      for (const dq::zip::FileHeader& h : entries) lowered.push_back(lowerFull(h.Name));
    }
    std::string want = lowerFull(path);
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (lowered[i] == want) {
        actions[i] = FileActionContent;
        break;
      }
    }
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isDir()) actions[i] = FileActionSkip;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (transformFileFilter(entries[i].Name)) actions[i] = FileActionSkip;
  }
  if (auto i = find("mimetype")) actions[*i] = FileActionSkip;
  return actions;
}

dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, dq::fs::Tree& tree, const Transforms& t,
                      int workers) {
  if (workers < 1) workers = 1;

  // Progress starts before anything else.
  std::optional<ProgressReporter> progress = ctxProgress(ctx);
  if (progress) progress->report(true, 0, 0);

  // The entry list: an archive's own entries, or the files of a walk.
  auto* zipTree = dynamic_cast<ZipTree*>(&tree);
  const dq::zip::Reader* archive = zipTree ? &zipTree->reader() : nullptr;
  std::vector<dq::zip::FileHeader> entries;
  if (archive) {
    entries.reserve(archive->entries().size());
    for (const dq::zip::Reader::Entry& e : archive->entries()) entries.push_back(e.header);
  } else {
    dq::Result<std::vector<dq::zip::FileHeader>> list = listTree(tree);
    if (!list) return dq::Error::wrap("find files", list.error());
    entries = std::move(list).value();
  }

  // What happens to each entry; nothing is written before this is known.
  dq::Result<std::string> pkg = epubPackage(tree);
  if (!pkg) return dq::Error::wrap("read source EPUB", pkg.error());
  const std::string packagePath = std::move(pkg).value();
  dq::Result<std::vector<std::string>> contents = epubContentDocuments(tree, packagePath);
  if (!contents) return dq::Error::wrap("read source EPUB", contents.error());
  const std::vector<FileAction> actions = markEntries(entries, packagePath, *contents);

  // The feeder, the workers and the closer; this thread is the only writer.
  dq::Context shared = ctx.withCancel();
  BufferPool pool;
  dq::sync::Channel<std::size_t> queue(shared);
  dq::sync::Channel<Record> output(shared);
  dq::sync::Group group(shared);

  group.go([&]() -> dq::Error {
    dq::sync::CloseOnExit closeQueue(queue);
    if (shared.cancelled()) return shared.err();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (actions[i] != FileActionCopy) continue;
      Record rec;
      rec.file.Index = static_cast<std::int64_t>(i);
      if (!output.send(rec)) return shared.err();
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (actions[i] != FileActionContent && actions[i] != FileActionOPF) continue;
      std::size_t v = i;
      if (!queue.send(v)) return shared.err();
    }
    return dq::Error();
  });

  for (int w = 0; w < workers; ++w) {
    group.go([&]() -> dq::Error {
      while (std::optional<std::size_t> next = queue.recv()) {
        const std::size_t i = *next;
        const dq::zip::FileHeader& h = entries[i];
        const std::string what = "transform " + dq::quote(h.Name);
        dq::Result<std::unique_ptr<dq::io::Reader>> in = tree.open(h.Name);
        if (!in) return dq::Error::wrap(what, in.error());

        Record rec;
        rec.file.Index = static_cast<std::int64_t>(i);
        rec.bytes = pool.get();
        std::optional<Record> page;
        dq::Error err;
        switch (actions[i]) {
          case FileActionContent:
            err = t.content(*rec.bytes, **in);
            break;
          case FileActionOPF: {
            err = t.opf(*rec.bytes, **in);
            if (err) break;
            TitlepageResult tp = t.titlepage(tree, packagePath, *rec.bytes);
            if (tp.err) {
              err = tp.err;
              break;
            }
            if (!tp.add) break;
            Record& p = page.emplace();
            p.bytes = pool.get();
            if (tp.content) err = dq::io::readAll(*tp.content, p.bytes->bytes());
            if (err) {
              err = dq::Error::wrap("apply title page fix", err);
              break;
            }
            auto header = std::make_shared<dq::zip::FileHeader>();
            header->Name = tp.name;
            header->Method = dq::zip::Deflate;
            header->ExternalAttrs = 0x81B60000;  // a regular file, mode 0666
            p.file.Index = -1;
            p.file.Header = std::move(header);
            err = deflateRecord(p, pool);
            break;
          }
          default:
            err = dq::Error("unexpected file action " + std::to_string(static_cast<int>(actions[i])));
        }
        if (!err) err = deflateRecord(rec, pool);
        in.value().reset();  // the entry is closed before anything is handed over

        if (err) {
          pool.put(std::move(rec.bytes));
          pool.put(std::move(rec.deflated));
          if (page) {
            pool.put(std::move(page->bytes));
            pool.put(std::move(page->deflated));
          }
          return dq::Error::wrap(what, err);
        }
        if (page && !output.send(*page)) return shared.err();
        if (!output.send(rec)) return shared.err();
      }
      return dq::Error();
    });
  }

  // The closer ends the writer's loop once every task has ended.
  dq::Error groupErr;
  std::thread closer;
  try {
    closer = std::thread([&] {
      groupErr = group.wait();
      output.close();
    });
  } catch (const std::system_error&) {
    shared.cancel();
    groupErr = group.wait();
    output.close();
  }
  struct JoinCloser {
    std::thread& t;
    ~JoinCloser() {
      if (t.joinable()) t.join();
    }
  } joinCloser{closer};

  // Whatever way the writer leaves, the tasks give up their hand-overs, so
  // the closer can be joined.
  struct CancelOnExit {
    const dq::Context& ctx;
    ~CancelOnExit() { ctx.cancel(); }
  } cancelOnExit{shared};

  dq::zip::Writer zw(sink);
  // A failed conversion leaves the entries written so far in the sink, with
  // no central directory.
  auto fail = [&](dq::Error e) {
    shared.cancel();
    if (closer.joinable()) closer.join();
    (void)zw.flush();
    return e;
  };
  auto write = [&]() -> dq::Error {
    if (dq::Error e = epubWriteMimetype(zw)) return fail(dq::Error::wrap("write mimetype", e));
    const std::int64_t total = static_cast<std::int64_t>(entries.size());
    std::int64_t n = 0;
    while (std::optional<Record> rec = output.recv()) {
      const File& f = rec->file;
      if (f.Index < 0) {
        if (dq::Error e = writeRecord(zw, *f.Header, f)) {
          return fail(dq::Error::wrap("write new file " + dq::quote(f.Header->Name) + " to output EPUB", e));
        }
      } else {
        const dq::zip::FileHeader& h = entries[static_cast<std::size_t>(f.Index)];
        if (!f.Bytes) {
          dq::Error e = archive ? zipCopy(zw, *archive, static_cast<std::size_t>(f.Index)) : zipCopyFS(zw, h, tree);
          if (e) return fail(dq::Error::wrap("copy " + dq::quote(h.Name) + " to output EPUB", e));
        } else if (dq::Error e = writeRecord(zw, h, f)) {
          return fail(dq::Error::wrap("write " + dq::quote(h.Name) + " to output EPUB", e));
        }
      }
      pool.put(std::move(rec->bytes));
      pool.put(std::move(rec->deflated));
      if (f.Index >= 0) {
        ++n;
        if (progress) progress->report(false, n, total);
      }
    }
    if (closer.joinable()) closer.join();
    if (groupErr) {
      (void)zw.flush();
      return groupErr;
    }
    if (dq::Error e = zw.close()) return dq::Error::wrap("finalize output EPUB", e);
    if (progress) progress->report(true, n, n);
    return dq::Error();
  };
  try {
    return write();
  } catch (const std::bad_alloc&) {
    return fail(dq::Error("out of memory"));
  }
}

}  // namespace kepub
