/*
 * Shows a zip archive as a file tree. The constructor builds a map of nodes, each keyed by its
 * parent node and one path element, and find() walks a path through it; open(), stat() and
 * readDir() answer from the node it reaches. list() and copy() bypass the map and use positions in
 * the reader's own list. The map does not change after construction.
 */
#include "kepub/convert/zip_tree.h"

#include <limits>

#include "internal/fs/path.h"
#include "kepub/convert/output.h"

namespace kepub {

namespace {

dq::Error notExist(std::string_view op, std::string_view name) {
  return dq::Error(std::string(op) + " " + std::string(name) + ": file does not exist");
}

// An NTFS time block reaches thousands of years beyond what nanoseconds
// since 1970 can hold (about 292 years either way); such times are pinned at
// the nearest end instead of overflowing.
std::int64_t unixNanos(std::int64_t secs, std::int32_t nanos) {
  // This comes to 9223372035 seconds, one less than the whole seconds that fit, which leaves room
  // to add the nanoseconds.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (secs < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return secs * 1000000000 + nanos;
}

dq::zip::ReadOptions bookOptions(std::uint64_t maxDocumentSize) {
  return dq::zip::ReadOptions{.strictNames = true, .maxEntrySize = maxDocumentSize};
}

}  // namespace

dq::Result<std::unique_ptr<ZipTree>> ZipTree::openFile(const std::string& path, std::uint64_t maxDocumentSize) {
  dq::Result<std::unique_ptr<dq::zip::Reader>> r = dq::zip::Reader::openFile(path, bookOptions(maxDocumentSize));
  if (!r) return r.error();
  return std::make_unique<ZipTree>(std::move(r).value());
}

dq::Result<std::unique_ptr<ZipTree>> ZipTree::open(std::unique_ptr<dq::zip::Source> src,
                                                   std::uint64_t maxDocumentSize) {
  dq::Result<std::unique_ptr<dq::zip::Reader>> r = dq::zip::Reader::open(std::move(src), bookOptions(maxDocumentSize));
  if (!r) return r.error();
  return std::make_unique<ZipTree>(std::move(r).value());
}

// Node 0, the root, comes before any entry. After it, "a/b.txt" and "a/c.txt" give node 1 for "a",
// 2 for "b.txt" and 3 for "c.txt", as the second path finds "a" already there.
ZipTree::ZipTree(std::unique_ptr<dq::zip::Reader> reader) : reader_(std::move(reader)) {
  folder_.push_back(1);
  entry_.push_back(-1);
  const std::vector<dq::zip::Reader::Entry>& entries = reader_->entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const dq::zip::Reader::Entry& e = entries[index];
    // The name under which the reader's lookup finds the entry; most are
    // the stored names themselves.
    std::string cleaned;
    std::string_view name = e.header.Name;
    // `name` may now view `cleaned`, which is therefore declared outside this statement and lives
    // as long as the walk below.
    if (!dq::zip::isValidName(name)) name = cleaned = dq::zip::validName(name);
    if (name.empty()) continue;
    // Taken from the stored name, because making a name valid drops the trailing slash that marks
    // a folder.
    const bool isDir = e.header.Name.back() == '/' || e.header.Name.back() == '\\';
    // Down from the root, each element once: the folders above the entry,
    // then the entry; a folder seen once stays a folder.
    std::uint32_t at = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = name.find('/', start);
      const bool last = slash == std::string::npos;
      const std::string_view elem = name.substr(start, last ? std::string::npos : slash - start);
      // One search serves both cases: it lands on the element itself or on the place where it
      // belongs, which is then the hint for inserting it.
      auto it = children_.lower_bound(KeyView{at, elem});
      if (it == children_.end() || it->first.parent != at || it->first.name != elem) {
        // The new node's number is the size of folder_ before it grows; folder_ and entry_ must
        // grow together to stay indexed by node.
        it = children_.emplace_hint(it, Key{at, std::string(elem)}, static_cast<std::uint32_t>(folder_.size()));
        folder_.push_back(0);
        entry_.push_back(-1);
      }
      at = it->second;
      if (!last || isDir) folder_[at] = 1;
      if (last) {
        // A later entry of the same name overwrites an earlier one. A folder known only from the
        // paths below it keeps -1.
        entry_[at] = static_cast<std::int64_t>(index);
        break;
      }
      start = slash + 1;
    }
  }
}

// Takes one element at a time: "a/b" looks up "a" under node 0, then "b" under the node found. A
// missing element ends the walk with kNone.
std::uint32_t ZipTree::find(std::string_view path) const {
  if (path == ".") return 0;
  std::uint32_t at = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    auto it = children_.find(KeyView{at, path.substr(start, last ? std::string_view::npos : slash - start)});
    if (it == children_.end()) return kNone;
    at = it->second;
    if (last) return at;
    start = slash + 1;
  }
}

dq::Result<std::unique_ptr<dq::io::Reader>> ZipTree::open(std::string_view name) {
  if (!dq::fs::validPath(name)) return dq::Error("open " + std::string(name) + ": invalid argument");
  // One walk of the map finds both the entry and whether the name is a folder.
  const std::uint32_t n = find(name);
  const std::int64_t i = n == kNone ? -1 : entry_[n];
  const bool isDir = n != kNone && folder_[n];
  // A folder may have no entry of its own, so -1 means a missing name only when the node is not a
  // folder.
  if (i < 0 && !isDir) return notExist("open", name);
  if (isDir) return dq::Error("open " + std::string(name) + ": is a directory");
  return reader_->open(static_cast<std::size_t>(i));
}

dq::Result<dq::fs::FileInfo> ZipTree::stat(std::string_view name) {
  if (!dq::fs::validPath(name)) return dq::Error("stat " + std::string(name) + ": invalid argument");
  dq::fs::FileInfo info;
  info.name = dq::fs::base(name);
  const std::uint32_t n = find(name);
  // A folder is answered before any entry is looked up, with just its name and isDir filled in,
  // even if the archive has an entry for it.
  if (n != kNone && folder_[n]) {
    info.isDir = true;
    return info;
  }
  const std::int64_t i = n == kNone ? -1 : entry_[n];
  if (i < 0) return notExist("stat", name);
  const dq::zip::FileHeader& h = reader_->entries()[static_cast<std::size_t>(i)].header;
  info.size = h.UncompressedSize64;
  if (h.HasModified) info.mtimeUnixNanos = unixNanos(h.ModifiedUnixSeconds, h.ModifiedNanos);
  return info;
}

dq::Result<std::vector<dq::fs::DirEntry>> ZipTree::readDir(std::string_view name) {
  const std::uint32_t at = find(name);
  if (at == kNone || !folder_[at]) return notExist("readdir", name);
  std::vector<dq::fs::DirEntry> out;
  // Keys sort by parent first, so a folder's children lie side by side. The empty name sorts
  // before every other, which makes the search land on the first child.
  for (auto it = children_.lower_bound(KeyView{at, {}}); it != children_.end() && it->first.parent == at; ++it)
    out.push_back(dq::fs::DirEntry{it->first.name, folder_[it->second] != 0});
  return out;
}

dq::Result<std::vector<dq::zip::FileHeader>> ZipTree::list() {
  std::vector<dq::zip::FileHeader> out;
  out.reserve(reader_->entries().size());
  for (const dq::zip::Reader::Entry& e : reader_->entries()) out.push_back(e.header);
  return out;
}

// The index alone finds the entry, since list() keeps the reader's order.
dq::Error ZipTree::copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader&) {
  return zipCopy(w, *reader_, index);
}

}  // namespace kepub
