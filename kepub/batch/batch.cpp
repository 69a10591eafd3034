/*
 * Decides where each book is written, reads lists of inputs, and runs the conversions on several
 * threads. planBooks settles every conflict between paths before any conversion starts and records
 * it as a refusal in the job. runBatch then hands out the jobs by index, and reports a refused one
 * as a failure without converting it. The index is what ties a job to its observer calls, so the
 * job list must stay unchanged during a run.
 */
#include "kepub/batch/batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "internal/sync/pool.h"

namespace kepub {

namespace {

namespace fs = std::filesystem;

// equivalent() sees through links but needs existing files. An output is often not there yet, so
// the fallback compares canonical paths, in which the existing part is resolved and the rest only
// normalised. A path that cannot be resolved counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  auto ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  auto cb = fs::weakly_canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// True when `path` lies inside the folder `dir`.
bool inside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  auto d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compares whole path elements, not characters: /a/bc is not inside /a/b, because "bc" differs
  // from "b". The second condition excludes the folder itself.
  auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return di == d.end() && pi != p.end();
}

// outputName keeps the input's folder, so only its last element is used: books/a.epub into out
// gives out/a.kepub.epub.
std::string intoFolder(const std::string& folder, const std::string& input) {
  return (fs::path(folder) / fs::path(outputName(input)).filename()).string();
}

}  // namespace

// Works in two passes: the first gives every job an output, the second looks for conflicts among
// them. A conflict refuses one book and lets the others run; an error is returned only when the
// request as a whole cannot be met.
dq::Result<std::vector<BookJob>> planBooks(const std::vector<std::string>& inputs,
                                           const std::optional<std::string>& output) {
  const bool stdinUsed = std::find(inputs.begin(), inputs.end(), kStdio) != inputs.end();
  const bool toStdout = output && *output == kStdio;
  if (stdinUsed && inputs.size() > 1) return dq::Error("standard input (-) must be the only input");
  if (toStdout && inputs.size() > 1) return dq::Error("-o - writes one book; " + std::to_string(inputs.size()) +
                                                      " inputs given");

  std::vector<BookJob> jobs;
  // Several books, or a path written as a folder, go into a folder.
  const bool toFolder = output && !toStdout && (inputs.size() > 1 || output->back() == '/');
  std::error_code ec;
  // Several inputs with "-" among them have failed already, so toFolder here means a trailing
  // slash; is_directory catches an existing folder written without one.
  if (stdinUsed && output && (toFolder || fs::is_directory(*output, ec))) {
    return dq::Error("a book from standard input has no name to take into " + *output + "; give -o FILE or -o -");
  }
  if (toFolder) {
    // The check that follows decides, not ec: a folder that already exists is fine, a file of that
    // name is not. The folder is made even if every book is refused later.
    fs::create_directories(*output, ec);
    if (!fs::is_directory(*output)) return dq::Error("output " + *output + " must be a folder");
  }
  for (const std::string& in : inputs) {
    BookJob j{in, "", ""};
    if (!output) {
      j.output = in == kStdio ? std::string(kStdio) : outputName(in);
    } else if (toStdout) {
      j.output = *output;
    } else {
      // A single input can still land in a folder when `output` already is one; otherwise `output`
      // is the exact file name.
      j.output = toFolder || fs::is_directory(*output, ec) ? intoFolder(*output, in) : *output;
    }
    jobs.push_back(std::move(j));
  }
  // Never overwrite an input, never write into a folder being read, and
  // never let two books share one output.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    BookJob& j = jobs[i];
    if (j.output == kStdio) continue;
    // The jobs compared include this one, so converting a file onto itself is refused too.
    for (const BookJob& other : jobs) {
      if (other.input == kStdio) continue;
      std::error_code ec;
      if (sameFile(j.output, other.input)) {
        j.refusal = "output " + j.output + " is an input; refusing to overwrite it";
        break;
      }
      if (fs::is_directory(other.input, ec) && inside(j.output, other.input)) {
        j.refusal = "output " + j.output + " lies inside the input folder " + other.input;
        break;
      }
    }
    if (!j.refusal.empty()) continue;
    // Looks only at earlier jobs, so the first claimant keeps the path: with x/a.epub and y/a.epub
    // both going to out/a.kepub.epub, the second is refused. A refused job writes nothing and
    // therefore claims no output.
    for (std::size_t k = 0; k < i; ++k) {
      if (jobs[k].refusal.empty() && sameFile(j.output, jobs[k].output)) {
        j.refusal = "output " + j.output + " is also the output of " + jobs[k].input;
        break;
      }
    }
  }
  return jobs;
}

// `part` carries a name over from one read to the next, so a name may span buffers and be of any
// length. Only the separator is removed; spaces and carriage returns stay in the name. The
// descriptor is left open for the caller.
dq::Result<std::vector<std::string>> readInputList(int fd, const std::string& name, bool nul) {
  const char sep = nul ? '\0' : '\n';
  std::vector<std::string> out;
  std::string part;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dq::Error("read " + name + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    for (const char* p = buf; p < buf + n;) {
      const char* end = std::find(p, static_cast<const char*>(buf) + n, sep);
      part.append(p, end);
      // No separator in the rest of the buffer: the name may go on in the next read.
      if (end == buf + n) break;
      if (!part.empty()) out.push_back(std::move(part));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      part.clear();
      p = end + 1;
    }
  }
  // The last name needs no separator after it.
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

// The slots share one atomic counter, so each job is taken once and in order, and a free slot
// takes the next job whatever the others are doing. A job's started and finished calls come from
// the same thread. Jobs not yet taken when the context is cancelled get no observer call at all.
void runBatch(const Converter& c, const dq::Context& ctx, const std::vector<BookJob>& jobs,
              const BatchOptions& opts, BatchObserver& observer) {
  std::atomic<std::size_t> next{0};
  auto slot = [&] {
    while (!ctx.cancelled()) {
      std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      const BookJob& j = jobs[i];
      observer.started(i);
      BookOutcome o;
      if (!j.refusal.empty()) {
        o.error = dq::Error(j.refusal);
      } else {
        // `i` is captured by value, so the callback keeps reporting for its own book.
        dq::Context bookCtx = observer.wantsProgress()
                                  ? ctx.withProgress([&observer, i](std::int64_t done, std::int64_t total) {
                                      observer.progress(i, done, total);
                                    }, 0.01)
                                  : ctx;
        o = convertBook(c, bookCtx, j.input, j.output, opts.book);
        // The interruption itself, not the step it cut short.
        if (o.error && ctx.cancelled()) o.error = ctx.err();
      }
      observer.finished(i, o);
    }
  };

  const int slots = opts.slots > 0 ? opts.slots : dq::sync::cpuCount();
  // The calling thread is a slot too, hence the count from 1: four slots and ten jobs start three
  // threads. With no jobs none start, and slot() returns at once.
  const std::size_t want = std::min(static_cast<std::size_t>(slots), jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < want; ++t) {
    try {
      threads.emplace_back(slot);
    } catch (const std::system_error&) {
      break;  // fewer slots then; this thread is one
    }
  }
  slot();
  // The threads use this function's locals by reference, so it must not return before they end.
  for (std::thread& t : threads) t.join();
}

}  // namespace kepub
