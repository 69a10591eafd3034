/*
 * Lists the books of one folder, reads titles, authors and covers out of their archives, and
 * deletes books. Names are checked by resolveBook, which keeps symbolic links from leading out of
 * the folder; list calls it for links alone, since a regular file needs no resolving. What
 * readBookMeta finds is cached by name and reused while size and modification time stay the same.
 * The mutex guards the cache and its read counter but is not held while an archive is read, so two
 * threads may read the same book at once, and the later one's result stays.
 */
#include "server/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>

#include "internal/base/ascii.h"
#include "internal/base/utf8.h"
#include "internal/fs/path.h"
#include "internal/xml/decoder.h"
#include "internal/zip/zip.h"
#include "kepub/convert/epub.h"
#include "kepub/convert/zip_tree.h"
#include "internal/base/oserror.h"
#include "server/paths.h"

namespace dropquay {

namespace {

constexpr std::string_view kDublinCore = "http://purl.org/dc/elements/1.1/";
// Enough for any real title; a package document that says more is not
// allowed to make every listing that large.
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kMaxAuthors = 16;
constexpr std::size_t kMaxPackageBytes = 4u << 20;
constexpr std::size_t kMaxCoverBytes = 8u << 20;

// Trimmed, white space folded to single spaces, and cut at a character
// boundary.
std::string tidyText(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space only sets a flag, and the space is written before the next visible character,
      // so runs at either end vanish: "  The \n End " becomes "The End".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > kMaxText) {
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character occupies bytes 511
    // and 512, the cut moves back from 512 to 511 and drops it whole. The ellipsis then adds three
    // bytes, so a result can be 515 bytes long.
    std::size_t cut = kMaxText;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
    out += "\u2026";
  }
  return out;
}

// Compares whole tokens: "cover-image" is found in "svg cover-image" but not in "cover-image-old".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t sp = list.find_first_of(" \t\n\r");
    if (list.substr(0, sp) == token) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

bool rasterImage(std::string_view type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/gif" || type == "image/webp";
}

std::optional<std::string> realPath(const std::string& p) {
  // Given a null buffer, realpath allocates the result itself, hence the free.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

// An archive read from an open file, for the zip reader.
class FileSource final : public dq::zip::Source {
 public:
  explicit FileSource(StaticFile f) : f_(std::move(f)) {}
  std::uint64_t size() const override { return f_.size; }
  dq::Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    std::size_t done = 0;
    while (done < buf.size()) {
      // pread leaves the file offset alone, which matters because metaFor reads through a
      // duplicated descriptor that shares its offset with the caller's. A short read is continued
      // until the span is full.
      ssize_t n = ::pread(f_.fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return dq::osError("read", f_.path, errno);
      if (n == 0) return dq::Error("read " + f_.path + ": unexpected EOF");
      done += static_cast<std::size_t>(n);
    }
    return dq::Error();
  }

 private:
  StaticFile f_;
};

dq::Result<std::unique_ptr<kepub::ZipTree>> openArchive(StaticFile f) {
  return kepub::ZipTree::open(std::make_unique<FileSource>(std::move(f)));
}

std::int64_t mtimeNanosOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string_view kindName(BookKind k) {
  switch (k) {
    case BookKind::Epub:
      return "epub";
    case BookKind::Kepub:
      return "kepub";
    case BookKind::Other:
      break;
  }
  return "other";
}

BookKind bookKind(std::string_view name) {
  std::string l = dq::ascii::lowered(name);
  // Must come before the next test, which a ".kepub.epub" name would pass too.
  if (l.ends_with(".kepub.epub")) return BookKind::Kepub;
  if (l.ends_with(".epub")) return BookKind::Epub;
  return BookKind::Other;
}

dq::Result<std::string> bookName(std::string_view rawSegment) {
  constexpr std::string_view kWhat = "bad book name";
  // Decoding comes first so that the checks below see the real characters: a slash sent as %2F is
  // refused like a plain one.
  auto decoded = percentDecode(rawSegment, false);
  if (!decoded.ok()) return dq::Error::wrap(kWhat, decoded.error());
  const std::string& n = *decoded;
  const char* why = nullptr;
  if (n.empty()) {
    why = "it is empty";
  } else if (n.find('\0') != std::string::npos) {
    why = "it holds a NUL";
  } else if (n.find('/') != std::string::npos) {
    why = "it holds a \"/\"";
  } else if (n == "." || n == "..") {
    why = "\".\" and \"..\" are not names";
  } else if (n.front() == '.') {
    why = "hidden files are not books";
  } else if (!dq::utf8::valid(n)) {
    why = "it is not valid UTF-8";
  }
  if (why) return dq::Error(std::string(kWhat) + ": " + why);
  return n;
}

// Goes from the archive to its package document, then takes the first non-empty title, up to
// kMaxAuthors authors and a cover entry. An unreadable package document is an error, while absent
// metadata or an unusable cover just leaves the fields empty.
dq::Result<BookMeta> readBookMeta(dq::fs::Tree& tree) {
  auto pkg = kepub::epubPackage(tree);
  if (!pkg.ok()) return pkg.error();
  auto r = tree.open(*pkg);
  if (!r.ok()) return dq::Error::wrap("open package document", r.error());
  dq::xml::Limits limits;
  limits.maxBytes = kMaxPackageBytes;
  auto doc = dq::xml::parse(**r, limits);
  if (!doc.ok()) return dq::Error::wrap("parse package document", doc.error());
  const dq::xml::Element& root = doc->root();
  if (!root.is(kepub::kPackageNamespace, "package")) return dq::Error("parse package document: no <package>");

  BookMeta meta;
  const dq::xml::Element* metadata = doc->child(root, kepub::kPackageNamespace, "metadata");
  std::string coverId;
  if (metadata) {
    // EPUB 3 gives roles as refinements: creators refined to a role other
    // than author are left out, as are EPUB 2 ones with such an opf:role.
    std::set<std::string, std::less<>> notAuthors;
    // A pass of its own, since a refinement may stand after the creator it refines. A meta with
    // refines="#c2", property="role" and the text "ill" puts "c2" in the set, and the second pass
    // then skips the creator with that id.
    for (std::size_t i : metadata->children) {
      const dq::xml::Element& m = doc->at(i);
      if (!m.is(kepub::kPackageNamespace, "meta")) continue;
      if (m.attr("name") == "cover" && coverId.empty()) coverId = std::string(m.attr("content"));
      std::string_view refines = m.attr("refines");
      if (m.attr("property") == "role" && refines.starts_with("#") && tidyText(m.text) != "aut") {
        notAuthors.insert(std::string(refines.substr(1)));
      }
    }
    for (std::size_t i : metadata->children) {
      const dq::xml::Element& m = doc->at(i);
      if (m.space != kDublinCore) continue;
      std::string text = tidyText(m.text);
      if (text.empty()) continue;
      if (m.local == "title" && !meta.title) {
        meta.title = std::move(text);
      } else if (m.local == "creator" && meta.authors.size() < kMaxAuthors) {
        std::string_view role = m.attr("role");
        if (!role.empty() && role != "aut") continue;
        if (m.hasAttr("id") && notAuthors.count(m.attr("id"))) continue;
        meta.authors.push_back(std::move(text));
      }
    }
  }

  auto items = doc->select(root, kepub::kPackageNamespace, {"manifest", "item"});
  const dq::xml::Element* coverItem = nullptr;
  for (const dq::xml::Element* item : items) {
    // A manifest item marked this way wins over the one named by the "cover" meta, which is looked
    // up only if none is marked.
    if (hasToken(item->attr("properties"), "cover-image")) {
      coverItem = item;
      break;
    }
  }
  // Some books name the image's path in place of its id.
  for (int byHref = 0; byHref < 2 && !coverItem && !coverId.empty(); byHref++) {
    for (const dq::xml::Element* item : items) {
      // The whole manifest is searched by id before it is searched by href.
      if (item->attr(byHref ? "href" : "id") == coverId) {
        coverItem = item;
        break;
      }
    }
  }
  if (coverItem) {
    std::string type = dq::ascii::lowered(coverItem->attr("media-type"));
    std::string_view href = coverItem->attr("href");
    href = href.substr(0, href.find('#'));
    auto decoded = percentDecode(href, false);
    // An href is relative to the package document: "img/c.jpg" in "OEBPS/content.opf" becomes
    // "OEBPS/img/c.jpg". One that does not decode is used as written.
    std::string entry = dq::fs::join(dq::fs::dir(*pkg), decoded.ok() ? *decoded : std::string(href));
    auto st = tree.stat(entry);
    // The cover is recorded only if its entry exists in the archive and has one of the raster
    // types, so an SVG cover counts as none.
    if (rasterImage(type) && !href.empty() && st.ok() && !st->isDir) {
      meta.coverEntry = std::move(entry);
      meta.coverType = std::move(type);
    }
  }
  return meta;
}

namespace {

// Where a name of the folder really leads when it is a book: the name
// itself for a regular file, the target of a symbolic link whose target is a
// visible regular file directly in the folder. Its status comes with it.
struct Resolved {
  std::string path;
  struct stat st {};
};

std::optional<Resolved> resolveBook(const std::string& folder, const std::string& name) {
  Resolved r;
  r.path = folder + "/" + name;
  if (::lstat(r.path.c_str(), &r.st) != 0) return std::nullopt;
  if (S_ISREG(r.st.st_mode)) return r;
  if (!S_ISLNK(r.st.st_mode)) return std::nullopt;
  // The folder is resolved as well, because its own path may run through a link and would then
  // never equal the parent of the resolved target.
  auto realFolder = realPath(folder);
  auto real = realPath(r.path);
  if (!realFolder || !real) return std::nullopt;
  std::string target = dq::fs::base(*real);
  if (dq::fs::dir(*real) != *realFolder || target.front() == '.') return std::nullopt;
  // Until here the status was that of the link; from now on it describes the target, whose size
  // and time the listing shows.
  if (::lstat(real->c_str(), &r.st) != 0 || !S_ISREG(r.st.st_mode)) return std::nullopt;
  r.path = *real;
  return r;
}

}  // namespace

Library::Library(std::string folder) : folder_(std::move(folder)) {}

std::optional<StaticFile> Library::open(const std::string& name) const {
  auto r = resolveBook(folder_, name);
  if (!r) return std::nullopt;
  // No link is followed here: one put in place since the check is refused.
  return openRegular(r->path);
}

// `mtimeNanos` must come from the same open file as `file`, or the cache would tie the metadata to
// the wrong state. A book that cannot be read is stored with empty metadata too, so a broken
// archive is not opened again on every listing, only once its size or time changes or its entry
// has been dropped.
BookMeta Library::metaFor(const std::string& name, const StaticFile& file, std::int64_t mtimeNanos) {
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.size == file.size && it->second.mtimeNanos == mtimeNanos) {
      return it->second.meta;
    }
  }
  BookMeta meta;
  if (bookKind(name) != BookKind::Other) {
    StaticFile own;
    // The archive takes over the StaticFile it is given, so it gets a duplicate descriptor and the
    // caller can go on using `file`.
    own.fd = ::dup(file.fd);
    own.size = file.size;
    own.path = file.path;
    if (own.fd >= 0) {
      auto tree = openArchive(std::move(own));
      if (tree.ok()) {
        auto m = readBookMeta(**tree);
        if (m.ok()) meta = std::move(m.value());
      }
    }
  }
  std::lock_guard lock(mu_);
  metaReads_++;
  cache_[name] = Cached{file.size, mtimeNanos, meta};
  return meta;
}

dq::Result<std::vector<Book>> Library::list() {
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return dq::osError("open", folder_, errno);
  std::vector<Book> books;
  std::vector<std::string> misses;
  {
    struct Closer {
      void operator()(DIR* p) const { ::closedir(p); }
    };
    std::unique_ptr<DIR, Closer> guard(d);
    while (dirent* e = ::readdir(d)) {
      std::string name(e->d_name);
      // The dot test also drops "." and "..", as well as the server's own lock and temporary
      // files.
      if (name.front() == '.' || !dq::utf8::valid(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        auto r = resolveBook(folder_, name);
        if (!r) continue;
        st = r->st;
      } else if (!S_ISREG(st.st_mode)) {
        continue;
      }
      Book b;
      b.name = std::move(name);
      b.size = static_cast<std::uint64_t>(st.st_size);
      b.mtimeNanos = mtimeNanosOf(st);
      b.kind = bookKind(b.name);
      books.push_back(std::move(b));
    }
  }
  // These views point into the names held by `books`, so that vector must not be changed or sorted
  // while the set is in use.
  std::set<std::string_view> present;
  {
    std::lock_guard lock(mu_);
    for (Book& b : books) {
      present.insert(b.name);
      auto it = cache_.find(b.name);
      if (it != cache_.end() && it->second.size == b.size && it->second.mtimeNanos == b.mtimeNanos) {
        b.meta = it->second.meta;
      } else {
        misses.push_back(b.name);
      }
    }
    // Forget the books that are gone, so the cache is never larger than
    // the folder.
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = present.count(it->first) ? std::next(it) : cache_.erase(it);
    }
  }
  if (!misses.empty()) {
    std::sort(misses.begin(), misses.end());
    for (Book& b : books) {
      if (!std::binary_search(misses.begin(), misses.end(), b.name)) continue;
      // The lock has been released by now: metaFor takes it itself, and reading archives under it
      // would hold up other callers. A book that no longer opens stays in the list as it was
      // scanned, without metadata.
      auto f = open(b.name);
      if (!f) continue;
      struct stat st {};
      if (::fstat(f->fd, &st) != 0) continue;
      // Taken again from the open file, which may have replaced the scanned one, so that size,
      // time and metadata describe the same content.
      b.size = f->size;
      b.mtimeNanos = mtimeNanosOf(st);
      b.meta = metaFor(b.name, *f, b.mtimeNanos);
    }
  }
  // Newest first; the name settles equal times and keeps the order the same from one listing to
  // the next.
  std::sort(books.begin(), books.end(), [](const Book& a, const Book& b) {
    if (a.mtimeNanos != b.mtimeNanos) return a.mtimeNanos > b.mtimeNanos;
    return a.name < b.name;
  });
  return books;
}

std::optional<Library::Cover> Library::cover(const std::string& name) {
  auto f = open(name);
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return std::nullopt;
  BookMeta meta = metaFor(name, *f, mtimeNanosOf(st));
  if (meta.coverEntry.empty()) return std::nullopt;
  // The file can be given away here because metaFor worked on its own descriptor.
  auto tree = openArchive(std::move(*f));
  if (!tree.ok()) return std::nullopt;
  auto r = (*tree)->open(meta.coverEntry);
  if (!r.ok()) return std::nullopt;
  Cover c;
  c.type = meta.coverType;
  char buf[64 * 1024];
  for (;;) {
    dq::io::ReadResult res = (*r)->read(buf);
    c.bytes.append(buf, res.n);
    // Checked after each chunk, so memory use passes the limit by at most one buffer. A cover that
    // is too large is given up, not cut short.
    if (c.bytes.size() > kMaxCoverBytes) return std::nullopt;
    if (res.err) {
      if (!res.err.is(dq::io::eof())) return std::nullopt;
      break;
    }
  }
  return c;
}

dq::Result<bool> Library::remove(const std::string& name) {
  if (!resolveBook(folder_, name)) return false;
  // Removes the name itself and not the resolved path: for a symbolic link the link goes and the
  // book it points to stays.
  std::string path = folder_ + "/" + name;
  if (::unlink(path.c_str()) != 0) {
    // Someone else removed it after the check, which is answered like a name that was not there.
    if (errno == ENOENT) return false;
    return dq::osError("remove", path, errno);
  }
  std::lock_guard lock(mu_);
  cache_.erase(name);
  return true;
}

std::uint64_t Library::metaReads() const {
  std::lock_guard lock(mu_);
  return metaReads_;
}

}  // namespace dropquay
