/*
 * Turns request data into what a static response needs: an open file, a content type, dates and a
 * byte range. openStatic checks the name, resolves both root and target through realPath, and
 * hands the resolved path to openRegular. The StaticFile that comes back owns its descriptor and
 * closes it when destroyed, so it can be moved but not copied. The parsers report input they
 * cannot read as nullopt, while planRange falls back to the whole file.
 */
#include "server/static_files.h"
#include "internal/base/ascii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dropquay {

// Takes the descriptor and leaves -1 behind, so the moved-from object's destructor closes nothing.
StaticFile::StaticFile(StaticFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)), size(o.size), mtime(o.mtime), path(std::move(o.path)) {}

StaticFile& StaticFile::operator=(StaticFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    size = o.size;
    mtime = o.mtime;
    path = std::move(o.path);
  }
  return *this;
}

StaticFile::~StaticFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

std::optional<std::string> realPath(const std::string& p) {
  // With a null second argument realpath allocates its result with malloc, so it must be released
  // with free. It fails when an element of the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

}  // namespace

std::optional<StaticFile> openStatic(const std::string& root, std::string_view rel) {
  // c_str() would end at an embedded NUL, so the path opened would be shorter than the name
  // checked.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  // Element by element: no "..", so the name cannot climb even before links
  // are resolved.
  std::string_view rest = rel;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    if (el == "..") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  auto realRoot = realPath(root);
  if (!realRoot) return std::nullopt;
  auto real = realPath(*realRoot + "/" + std::string(rel));
  if (!real) return std::nullopt;
  // The trailing slash keeps a sibling out: with root "/srv/web", "/srv/web-old/a" does not match
  // "/srv/web/". A root of "/" already ends in one, and "//" would match nothing.
  std::string prefix = *realRoot == "/" ? "/" : *realRoot + "/";
  if (real->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return openRegular(*real);
}

std::optional<StaticFile> openRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  StaticFile f;
  // Handed over before fstat, so that the early return below closes the descriptor too.
  f.fd = fd;
  f.path = path;
  struct stat st {};
  // Asked of the open descriptor, not the path, so type, size and time belong to the very file
  // that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Back to blocking reads now that a FIFO can no longer stall the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime = st.st_mtime;
  return f;
}

std::string contentTypeFor(std::string_view name) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".epub", "application/epub+zip"},
      {".pdf", "application/pdf"},
  }};
  // Only the last element counts: in "v1.2/readme" the dot belongs to the folder, and the name has
  // no extension.
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = dq::ascii::lowered(base.substr(dot));
    for (const auto& [e, t] : types) {
      if (e == ext) return std::string(t);
    }
  }
  return "application/octet-stream";
}

std::string httpDate(std::time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // The result is 29 characters for a four-digit year. %a and %b follow the process locale, and
  // HTTP needs the English names of the "C" locale.
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view s) {
  std::string str(s);
  static const char* formats[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* f : formats) {
    // Cleared for each format, since a failed strptime may have filled in some fields.
    struct tm tm {};
    const char* end = ::strptime(str.c_str(), f, &tm);
    // The whole string must be used up; trailing text makes the format fail. timegm reads the
    // fields as UTC.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangePlan planRange(std::string_view header, std::uint64_t size) {
  RangePlan whole;
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return whole;
  std::string_view set = trimSpace(header.substr(6));
  if (set.find(',') != std::string_view::npos) return whole;
  std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = trimSpace(set.substr(0, dash));
  std::string_view b = trimSpace(set.substr(dash + 1));
  RangePlan plan;
  plan.kind = RangeKind::Partial;
  if (a.empty()) {
    // The last b bytes.
    auto n = parseNumber(b);
    if (!n) return whole;
    if (*n == 0) return {RangeKind::Unsatisfiable, {}};
    // A suffix longer than the file means all of it: "bytes=-500" of 200 bytes gives start 0,
    // length 200.
    if (*n > size) *n = size;
    if (size == 0) return {RangeKind::Unsatisfiable, {}};
    plan.range = {size - *n, *n};
    return plan;
  }
  auto start = parseNumber(a);
  if (!start) return whole;
  // The 0 for an empty file only avoids wrapping below zero; the start check further down then
  // answers Unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto end = parseNumber(b);
    if (!end || *end < *start) return whole;
    last = std::min(*end, last);
  }
  if (*start >= size) return {RangeKind::Unsatisfiable, {}};
  // Both ends are inclusive: "bytes=900-2000" of 1000 bytes has last cut to 999 and length 100.
  // Here start is below size and not above last, so the subtraction cannot wrap.
  plan.range = {*start, last - *start + 1};
  return plan;
}

}  // namespace dropquay
