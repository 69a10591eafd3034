// What a batch tells its user: a line per book on standard output (for people,
// or one JSON object for scripts), each failure on standard error, and on a
// terminal a progress line that is redrawn in place.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "kepub/batch/batch.h"

namespace kepub {

// One book as a JSON object on one line (no newline): input, output, status
// ("converted", "skipped" or "failed"), error (null unless failed), seconds,
// bytes_in, bytes_out, and reason for a skipped book. JSON text is UTF-8: a
// name that is not is given with U+FFFD for each bad byte, and its exact
// bytes in hexadecimal under input_hex or output_hex.
std::string jsonLine(const BookJob& job, const BookOutcome& outcome);

struct ReportOptions {
  std::string program = "lumquist";  // the prefix of error lines
  bool lines = true;                 // "IN -> OUT (1.23s)" for each book done
  bool json = false;                 // a JSON line for each book, in place of the above
  bool progress = false;             // the progress line (for a terminal)
  // A batch of one book shows its progress once it has run this long.
  std::chrono::milliseconds longAfter{1000};
};

class Reporter final : public BatchObserver {
 public:
  // Writes results to `out` and errors and progress to `err`. A failed write
  // to `out` (a closed pipe, a full disk) cancels `cancel`.
  Reporter(const std::vector<BookJob>& jobs, std::FILE* out, std::FILE* err, ReportOptions opts,
           dq::Context cancel);

  bool wantsProgress() const override { return opts_.progress; }
  void started(std::size_t book) override;
  void progress(std::size_t book, std::int64_t done, std::int64_t total) override;
  void finished(std::size_t book, const BookOutcome& outcome) override;

  // Clears the progress line; call once the batch is over.
  void end();
  bool anyFailed() const;
  // The first failure to write the results, if any.
  dq::Error outputError() const;

 private:
  void draw(bool force);
  void clearLine();
  void emit(const std::string& line);

  const std::vector<BookJob>& jobs_;
  std::FILE* out_;
  std::FILE* err_;
  ReportOptions opts_;
  dq::Context cancel_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_{};

  mutable std::mutex mu_;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
  bool shown_ = false;           // the progress line is on the screen
  std::map<std::size_t, int> active_;  // book to percent
  dq::Error outErr_;
};

}  // namespace kepub
