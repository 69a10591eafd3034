// Converting one book, a file or an unpacked folder, into a KEPUB file that
// appears only when complete.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "kepub/converter.h"

namespace kepub {

// As an input or an output, "-" stands for standard input or output.
inline constexpr std::string_view kStdio = "-";

// The most a book read from standard input may hold: the zip reader needs to
// seek, so a pipe is copied into a temporary file first.
inline constexpr std::uint64_t kMaxStdinBytes = 1ull << 30;

// The output beside an input: NAME.epub gives NAME.kepub.epub, a folder NAME
// (or any other file) gives NAME.kepub.epub.
std::string outputName(const std::string& input);

struct BookOptions {
  bool noClobber = false;     // leave an existing output alone
  bool skipUpToDate = false;  // leave alone an output newer than its input
  std::uint64_t maxStdinBytes = kMaxStdinBytes;
  int stdinFd = STDIN_FILENO;
  int stdoutFd = STDOUT_FILENO;
};

struct BookOutcome {
  enum class Status { Converted, Skipped, Failed };
  Status status = Status::Failed;
  dq::Error error;         // why it failed
  std::string skipReason;  // why it was skipped: "exists" or "up to date"
  std::uint64_t bytesIn = 0;   // the input's size, when known
  std::uint64_t bytesOut = 0;  // bytes written by this conversion
  double seconds = 0;
};

// Converts `input` (an EPUB file, an unpacked EPUB folder, or "-") into
// `output` (a file or "-"). A file output is written through a temporary file
// beside it, renamed into place only once the book is complete; on failure or
// cancellation nothing is left behind. Standard output gets the book only once
// it is whole.
BookOutcome convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                        const std::string& output, const BookOptions& opts);

// The same with the default options; only the error.
dq::Error convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                      const std::string& output);

}  // namespace kepub
