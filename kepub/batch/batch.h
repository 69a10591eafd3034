// Many books converted a few at a time: the plan that gives each input its
// output, and the runner with a fixed number of book slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "kepub/book/book.h"
#include "kepub/converter.h"

namespace kepub {

struct BookJob {
  std::string input;    // a path, or "-" for standard input
  std::string output;   // a path, or "-" for standard output
  std::string refusal;  // set when the book is not to be converted
};

// Where each input's book goes: beside it without `output`; into `output`
// when that is one file for one input (or into it when it is a folder); into
// the folder `output`, made when missing, for several inputs or when it ends
// with "/". Standard input is only ever the one input, and goes to standard
// output without `output`. A book whose output is an input, lies inside an
// input folder or is another book's output is refused. An error means that
// no plan can be made: the command line asks for the impossible.
dq::Result<std::vector<BookJob>> planBooks(const std::vector<std::string>& inputs,
                                           const std::optional<std::string>& output);

// The inputs listed in the file `fd` (named `name` in errors): one a line, or
// NUL-separated when `nul`; empty names are left out.
dq::Result<std::vector<std::string>> readInputList(int fd, const std::string& name, bool nul);

struct BatchOptions {
  int slots = 0;  // books converted at once; 0 for as many as the CPUs
  BookOptions book;
};

// What a batch reports as it runs; called from the slots' threads.
class BatchObserver {
 public:
  virtual ~BatchObserver() = default;
  virtual bool wantsProgress() const { return false; }
  virtual void started(std::size_t /*book*/) {}
  virtual void progress(std::size_t /*book*/, std::int64_t /*done*/, std::int64_t /*total*/) {}
  virtual void finished(std::size_t book, const BookOutcome& outcome) = 0;
};

// Converts the jobs in order, `slots` at a time, and returns when all are
// done. Each slot is a thread that writes one book at a time; the documents
// of every book go to the converter's one worker pool, so the slots add no
// workers. Once `ctx` is cancelled no book starts; the ones under way fail
// with the cancellation's cause and leave nothing behind.
void runBatch(const Converter& c, const dq::Context& ctx, const std::vector<BookJob>& jobs,
              const BatchOptions& opts, BatchObserver& observer);

}  // namespace kepub
