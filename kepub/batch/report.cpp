/*
 * Turns the events of a batch into result lines, error messages and a progress line. Slots call in
 * from several threads, so the public methods that touch the counts, the percentages or the
 * streams take one mutex, while draw, clearLine and emit expect it to be held already. A finished
 * book first wipes the progress line, then prints its messages, then draws the line again, which
 * keeps the two from mixing when both go to one terminal. A failed result write is remembered and
 * cancels the context given to the constructor.
 */
#include "kepub/batch/report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "internal/base/utf8.h"

namespace kepub {

namespace {

// The text of `s` as valid UTF-8; false when bytes had to be replaced.
bool asUtf8(std::string_view s, std::string& out) {
  out.clear();
  bool exact = true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = dq::utf8::decodeStrict(s, i, r);
    if (n == 0) {
      exact = false;
      dq::utf8::append(out, dq::utf8::kRuneError);
      // Skips a single byte and tries again from the next, so valid text after a bad byte
      // survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
      n = 1;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return exact;
}

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the indexes in range: 0xE9 gives digits 14 and 9, "e9", where a negative
  // char would index before the table.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void putName(boost::json::object& o, const char* key, const std::string& name) {
  std::string text;
  bool exact = asUtf8(name, text);
  o[key] = text;
  if (!exact) o[std::string(key) + "_hex"] = hex(name);
}

// Failed shares the final return with any value outside the enum, so an unknown status never reads
// as success.
const char* statusName(BookOutcome::Status s) {
  switch (s) {
    case BookOutcome::Status::Converted:
      return "converted";
    case BookOutcome::Status::Skipped:
      return "skipped";
    case BookOutcome::Status::Failed:
      break;
  }
  return "failed";
}

// The name shown for a book under way: its last path element.
std::string shownName(const std::string& input) {
  std::string s = std::filesystem::path(input).filename().string();
  // A path ending in "/" has an empty last element, so the whole input is shown.
  return s.empty() ? input : s;
}

// At most `width` bytes of `s`, cut before a character.
void cutTo(std::string& s, std::size_t width) {
  // Past this line s[n] is the first byte to be dropped. If it continues a character, the cut
  // moves back to that character's first byte: "aé" is 61 C3 A9, and width 2 leaves just "a".
  if (s.size() <= width) return;
  std::size_t n = width;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

std::string jsonLine(const BookJob& job, const BookOutcome& outcome) {
  boost::json::object o;
  putName(o, "input", job.input);
  putName(o, "output", job.output);
  o["status"] = statusName(outcome.status);
  if (outcome.error) {
    std::string text;
    // Messages can quote file names, whose bytes need not be UTF-8.
    asUtf8(outcome.error.message(), text);
    o["error"] = text;
  } else {
    o["error"] = nullptr;
  }
  // Rounds to milliseconds: 1.23456 becomes 1.235.
  o["seconds"] = std::round(outcome.seconds * 1000) / 1000;
  o["bytes_in"] = outcome.bytesIn;
  o["bytes_out"] = outcome.bytesOut;
  if (outcome.status == BookOutcome::Status::Skipped) o["reason"] = outcome.skipReason;
  return boost::json::serialize(o);
}

// The jobs are kept by reference, so the vector must outlive the Reporter, and its order must
// match the indexes passed to the other methods.
Reporter::Reporter(const std::vector<BookJob>& jobs, std::FILE* out, std::FILE* err, ReportOptions opts,
                   dq::Context cancel)
    : jobs_(jobs), out_(out), err_(err), opts_(std::move(opts)), cancel_(std::move(cancel)) {}

void Reporter::started(std::size_t book) {
  std::lock_guard<std::mutex> lock(mu_);
  active_[book] = 0;
  draw(false);
}

void Reporter::progress(std::size_t book, std::int64_t done, std::int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  // Rounds down, so 199 of 200 shows 99%; an unknown or zero total shows 0% and avoids a division
  // by zero.
  active_[book] = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  draw(false);
}

void Reporter::finished(std::size_t book, const BookOutcome& o) {
  std::lock_guard<std::mutex> lock(mu_);
  active_.erase(book);
  ++done_;
  const BookJob& j = jobs_[book];
  clearLine();
  if (o.status == BookOutcome::Status::Failed) {
    ++failed_;
    std::fprintf(err_, "%s: %s: %s\n", opts_.program.c_str(), j.input.c_str(), o.error.message().c_str());
    std::fflush(err_);
  }
  if (opts_.json) {
    emit(jsonLine(j, o));
  } else if (opts_.lines && o.status != BookOutcome::Status::Failed && j.output != kStdio) {
    char took[48];
    if (o.status == BookOutcome::Status::Skipped) {
      // snprintf cuts a reason that is too long for the buffer instead of overrunning it.
      std::snprintf(took, sizeof took, "skipped: %s", o.skipReason.c_str());
    } else {
      std::snprintf(took, sizeof took, "%.2fs", o.seconds);
    }
    emit(j.input + " -> " + j.output + " (" + took + ")");
  }
  // Forced, so the new counts appear without waiting for the redraw interval.
  draw(true);
}

void Reporter::end() {
  std::lock_guard<std::mutex> lock(mu_);
  clearLine();
}

bool Reporter::anyFailed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_ > 0;
}

dq::Error Reporter::outputError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outErr_;
}

void Reporter::emit(const std::string& line) {
  // After the first failure later lines are dropped, so outErr_ keeps the original cause.
  if (outErr_) return;
  // Flushing each line gets it to a reader at once and brings a full disk or closed pipe to light
  // now, not at exit.
  if (std::fprintf(out_, "%s\n", line.c_str()) < 0 || std::fflush(out_) != 0) {
    outErr_ = dq::Error(std::string("write standard output: ") + std::strerror(errno));
    cancel_.cancel(outErr_);
  }
}

void Reporter::clearLine() {
  // Without a line on screen nothing is written, which keeps escape codes out of a redirected
  // error stream.
  if (!shown_) return;
  std::fputs("\r\x1b[K", err_);
  shown_ = false;
}

// `force` skips only the limit on redraw frequency; a progress line that is turned off, or a
// single book that has not run long enough, still draws nothing.
void Reporter::draw(bool force) {
  if (!opts_.progress) return;
  auto now = std::chrono::steady_clock::now();
  if (jobs_.size() < 2 && now - start_ < opts_.longAfter) return;
  // A redraw for every percent of every book would keep the terminal busy.
  if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;

  std::string line = std::to_string(done_) + "/" + std::to_string(jobs_.size()) + " done, " +
                     std::to_string(failed_) + " failed";
  const char* sep = ": ";
  // The map is ordered by index, so books keep their places between redraws, as in "3/10 done, 1
  // failed: a.epub 40%, b.epub 12%".
  for (const auto& [book, percent] : active_) {
    line += sep + shownName(jobs_[book].input) + " " + std::to_string(percent) + "%";
    sep = ", ";
  }
  std::size_t width = 80;
  struct winsize ws {};
  int fd = ::fileno(err_);
  // Asked on each redraw, so a resized window is followed; 80 stands when err_ is no terminal or
  // reports no columns.
  if (fd >= 0 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  // One column stays free because a line that wrapped could not be wiped by "\r", which returns
  // only to the start of the current row.
  cutTo(line, width - 1);
  std::fprintf(err_, "\r%s\x1b[K", line.c_str());
  std::fflush(err_);
  shown_ = true;
}

}  // namespace kepub
