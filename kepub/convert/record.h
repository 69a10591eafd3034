// What travels between the stages of a conversion: output entries as File
// records with the pooled buffers they point into, the pool itself, and where
// the writer takes the records from.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/io.h"
#include "kepub/convert/file.h"

namespace kepub {

// Reusable buffers; each goes back emptied, its storage kept. Safe for use
// from several threads at once.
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

  // Gives the buffers back to the pool.
  void release(BufferPool& pool) {
    pool.put(std::move(bytes));
    pool.put(std::move(deflated));
  }
};

// Where the writer takes its records from, one after another.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // The next record to write; none once there is no more. The writer asks
  // for the next one only when it is done with the last.
  virtual std::optional<Record> next() = 0;
};

}  // namespace kepub
