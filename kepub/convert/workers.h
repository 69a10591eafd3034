// The transform stage: what a worker does with each document of the plan.
// The stage holds no thread of its own; whoever runs the conversion decides
// which threads call transform(), one entry at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/sync/pool.h"
#include "internal/zip/zip.h"
#include "kepub/convert/plan.h"
#include "kepub/convert/record.h"
#include "kepub/transform/options.h"
#include "kepub/transform/transform.h"

namespace kepub {

// The piece of a large document's bytes that one thread deflates: large
// enough that the pieces' fresh starts cost little in size.
inline constexpr std::size_t kDeflatePiece = 512 * 1024;

// The steps a worker runs, replaceable so that tests control order, failures
// and timing.
struct Transforms {
  std::function<dq::Error(dq::io::Writer&, dq::io::Reader&)> content;
  std::function<dq::Error(dq::io::Writer&, dq::io::Reader&, RewrittenOPF*)> opf;
  std::function<TitlepageResult(dq::fs::Tree&, std::string_view, const TitlepageLead&, dq::io::Buffer&, RewrittenOPF*)>
      titlepage;
};

// The transforms with the given options, which must outlive them.
Transforms transformsOf(const Options& o);

class TransformStage {
 public:
  // Everything given must outlive the stage. Only the pool changes while it
  // runs, so any number of threads may use one stage at once.
  TransformStage(dq::fs::Tree& tree, const std::vector<dq::zip::FileHeader>& entries, const Plan& plan,
                 const Transforms& t, BufferPool& pool)
      : tree_(tree), entries_(entries), plan_(plan), t_(t), pool_(pool), kept_(entries.size()) {}

  // Entry i transformed into `rec`, its bytes deflated; `page` gets the page
  // that the title-page fix adds, which goes out before `rec`. With
  // `helpers`, a queue of a pool of several threads, bytes of kDeflatePiece
  // twice over or more are deflated in pieces of that size on its threads
  // (one stream still, a little larger). On failure, "transform %q: %w" with
  // the entry's name, and the buffers are back in the pool.
  dq::Error transform(std::size_t i, Record& rec, std::optional<Record>& page,
                      dq::sync::WorkerPool::Queue* helpers = nullptr) const;

  // Entry i is transformed by another stage: the title-page check keeps no
  // copy of it for this one.
  void begunElsewhere(std::size_t i) const;

 private:
  dq::Error run(std::size_t i, dq::io::Reader& in, Record& rec, std::optional<Record>& page) const;

  // The title-page check reads the leading document whole; its bytes wait
  // here for that document's own turn, so it is inflated once. Kept only
  // while the document has not begun.
  struct Kept {
    explicit Kept(std::size_t entries) : begun(entries) {}
    std::mutex mu;
    std::vector<char> begun;  // by entry
    std::size_t index = SIZE_MAX;
    std::string bytes;
  };
  // Entry i has begun; its bytes when they were kept.
  std::optional<std::string> begin(std::size_t i) const;
  // Whether a content document of that name has yet to begin here.
  bool wants(std::string_view name) const;
  // Under kept_.mu: that document's entry, or SIZE_MAX.
  std::size_t waitingLocked(std::string_view name) const;
  void keep(std::string_view name, std::string bytes) const;

  dq::fs::Tree& tree_;
  const std::vector<dq::zip::FileHeader>& entries_;
  const Plan& plan_;
  const Transforms& t_;
  BufferPool& pool_;
  mutable Kept kept_;
};

}  // namespace kepub
