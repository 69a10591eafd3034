// Request targets through the server's routing and the static-file opener,
// over a scratch web folder with a sub-folder, a secret file beside it, a
// sibling folder whose name starts like it, and links that lead in and out.
// Checks that a redirect leads to a clean path that decodes back to the same
// path and is not redirected again, that its page holds no markup from the
// target, that whatever `openStatic` opens is a regular file whose real path
// lies inside the web folder, and that no descriptor is left open. The bytes
// also go in as a Range header, whose partial answer must lie inside the file,
// and as a book name of the library API, which must come out as one visible
// name that opens, if at all, a regular file directly in the folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/utf8.h"
#include "server/library.h"
#include "server/paths.h"
#include "server/static_files.h"

namespace {

namespace fs = std::filesystem;

struct Site {
  std::string base, web, realWeb;
  std::string webByLink;  // the same folder, reached through a link
  // Names below the web folder that must open: plain files and links that
  // stay inside.
  std::set<std::string> good;

  Site() {
    std::string tmpl = (fs::temp_directory_path() / "dq-static-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    web = base + "/web";
    fs::create_directories(web + "/sub/deeper");
    fs::create_directories(base + "/web2");
    put(web + "/style.css", "body{}");
    put(web + "/upload.js", "x=1");
    put(web + "/a b.txt", "space");
    put(web + "/%41.txt", "percent");
    put(web + "/sub/page.html", "<p>");
    put(web + "/sub/deeper/x.js", "y=2");
    put(base + "/secret.txt", "SECRET");
    put(base + "/web2/leak.txt", "SECRET");
    std::error_code ec;
    fs::create_symlink(web + "/style.css", web + "/in.css", ec);
    fs::create_symlink("sub/page.html", web + "/rel-in.html", ec);
    fs::create_symlink("..", web + "/sub/up", ec);
    fs::create_symlink("../secret.txt", web + "/out.txt", ec);
    fs::create_symlink("..", web + "/outdir", ec);
    fs::create_symlink("../web2", web + "/sib", ec);
    fs::create_symlink("../../secret.txt", web + "/sub/uplink", ec);
    fs::create_symlink("loop", web + "/loop", ec);
    fs::create_symlink("missing", web + "/dangling", ec);
    ::mkfifo((web + "/fifo").c_str(), 0600);
    fs::create_symlink("web", base + "/weblink", ec);
    webByLink = base + "/weblink/";
    realWeb = fs::canonical(web).string();
    good = {"style.css", "upload.js", "a b.txt", "%41.txt", "sub/page.html", "sub/deeper/x.js",
            "in.css", "rel-in.html", "sub/up/style.css", "sub/up/sub/page.html"};
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  static void put(const std::string& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
};

Site& site() {
  static Site s;
  return s;
}

// The lowest free descriptor: a leak moves it.
int lowestFreeFd() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  ::close(fd);
  return fd;
}

void checkOpen(const Site& s, std::string_view rel) {
  auto f = dropquay::openStatic(s.web, rel);
  // How the folder itself is named changes nothing.
  if (dropquay::openStatic(s.webByLink, rel).has_value() != f.has_value()) std::abort();
  if (s.good.count(std::string(rel)) && !f) std::abort();  // a file inside that must be served
  if (!f) return;
  struct stat st {};
  if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
  if (f->size != static_cast<std::uint64_t>(st.st_size)) std::abort();
  std::error_code ec;
  std::string real = fs::canonical("/proc/self/fd/" + std::to_string(f->fd), ec).string();
  if (ec) std::abort();
  if (!real.starts_with(s.realWeb + "/")) std::abort();
  char buf[16];
  ssize_t n = ::pread(f->fd, buf, sizeof buf, 0);
  if (n == 6 && std::string_view(buf, 6) == "SECRET") std::abort();
}

void checkBookName(const Site& s, std::string_view raw) {
  auto name = dropquay::bookName(raw);
  if (!name.ok()) return;
  const std::string& n = *name;
  if (n.empty() || n == "." || n == ".." || n.front() == '.' || n.find('/') != std::string::npos ||
      n.find('\0') != std::string::npos || !dq::utf8::valid(n)) {
    std::abort();
  }
  static dropquay::Library lib(s.web);
  auto f = lib.open(n);
  if (!f) return;
  std::error_code ec;
  std::string real = fs::canonical("/proc/self/fd/" + std::to_string(f->fd), ec).string();
  if (ec || fs::path(real).parent_path().string() != s.realWeb) std::abort();
  struct stat st {};
  if (::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Site& s = site();
  std::string_view target(reinterpret_cast<const char*>(data), size);
  int fdBefore = lowestFreeFd();

  // The name as a caller might pass it, clean or not.
  checkOpen(s, target);

  // What the HTTP parser lets through as a request target: no controls, no
  // spaces.
  bool plausible = !target.empty();
  for (unsigned char c : target) plausible = plausible && c > 0x20 && c != 0x7f;
  if (plausible) {
    dropquay::Route r = dropquay::routeTarget(target);
    std::string routed(target);  // the target of the last hop
    for (int hop = 0; r.kind == dropquay::RouteKind::Redirect; hop++) {
      const std::string& loc = r.location;
      // Rooted, not a network path a browser would take to another host, and
      // safe as a header value.
      if (loc.empty() || loc[0] != '/' || (loc.size() > 1 && (loc[1] == '/' || loc[1] == '\\'))) std::abort();
      // The path is escaped to plain ASCII; the query goes back as it came.
      for (unsigned char c : pathOf(loc)) {
        if (c <= 0x20 || c >= 0x7f) std::abort();
      }
      // The page that goes with it carries the location as text only.
      std::string page = dropquay::redirectBody(loc);
      std::string_view open = "<a href=\"", close = "\">Moved Permanently</a>.\n\n";
      if (!page.starts_with(open) || !page.ends_with(close)) std::abort();
      std::string_view inner = std::string_view(page).substr(open.size(), page.size() - open.size() - close.size());
      if (inner.find_first_of("<>\"'") != std::string_view::npos) std::abort();
      // Only "/web" is redirected twice: once to clean it, once for its slash.
      if (hop > 1) std::abort();
      std::string query = r.rawQuery;
      auto decoded = dropquay::percentDecode(pathOf(loc), false);
      if (!decoded.ok()) std::abort();
      if (dropquay::cleanRequestPath(*decoded) != *decoded) std::abort();
      if (hop == 0 && target.front() == '/') {
        // The clean form of what was asked, or the folder form of "/web".
        auto original = dropquay::percentDecode(pathOf(target), false);
        if (!original.ok()) std::abort();
        if (*decoded != dropquay::cleanRequestPath(*original) && *decoded != "/web/") std::abort();
      }
      routed = loc;
      r = dropquay::routeTarget(routed);
      if (r.rawQuery != query) std::abort();
    }
    if (r.kind == dropquay::RouteKind::Api) {
      // Handed on as it came, for the API to split into names.
      if (pathOf(routed).find(r.apiPath) == std::string_view::npos) std::abort();
    }
    if (r.kind == dropquay::RouteKind::Static) {
      // A clean name below "/web/": no element climbs.
      std::string_view rest = r.staticName;
      while (true) {
        std::size_t slash = rest.find('/');
        if (rest.substr(0, slash) == ".." || rest.substr(0, slash) == ".") std::abort();
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      checkOpen(s, r.staticName);
    }
  }

  checkBookName(s, target);

  // The same bytes as a Range header: a partial answer stays inside the file.
  for (std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{1} << 40}) {
    dropquay::RangePlan plan = dropquay::planRange(target, fileSize);
    if (plan.kind == dropquay::RangeKind::Partial &&
        (plan.range.length == 0 || plan.range.start >= fileSize || plan.range.length > fileSize - plan.range.start)) {
      std::abort();
    }
  }
  (void)dropquay::parseHttpDate(target);

  if (lowestFreeFd() != fdBefore) std::abort();
  return 0;
}
