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
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (secs < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return secs * 1000000000 + nanos;
}

}  // namespace

dq::Result<std::unique_ptr<ZipTree>> ZipTree::openFile(const std::string& path) {
  dq::Result<std::unique_ptr<dq::zip::Reader>> r = dq::zip::Reader::openFile(path);
  if (!r) return r.error();
  return std::make_unique<ZipTree>(std::move(r).value());
}

dq::Result<std::unique_ptr<ZipTree>> ZipTree::open(std::unique_ptr<dq::zip::Source> src) {
  dq::Result<std::unique_ptr<dq::zip::Reader>> r = dq::zip::Reader::open(std::move(src));
  if (!r) return r.error();
  return std::make_unique<ZipTree>(std::move(r).value());
}

ZipTree::ZipTree(std::unique_ptr<dq::zip::Reader> reader) : reader_(std::move(reader)) {
  dirs_["."];
  for (const dq::zip::Reader::Entry& e : reader_->entries()) {
    // The name under which the reader's lookup finds the entry.
    std::string name = dq::zip::validName(e.header.Name);
    if (name.empty()) continue;
    bool isDir = e.header.Name.back() == '/' || e.header.Name.back() == '\\';
    // The entry and every folder above it; a folder seen once stays a folder.
    while (true) {
      std::string parent = dq::fs::dir(name);
      std::string base = dq::fs::base(name);
      auto& listing = dirs_[parent];
      auto [it, fresh] = listing.emplace(base, isDir);
      if (!fresh) it->second = it->second || isDir;
      if (isDir) dirs_[name];
      if (parent == ".") break;
      name = parent;
      isDir = true;
    }
  }
}

dq::Result<std::unique_ptr<dq::io::Reader>> ZipTree::open(std::string_view name) {
  if (!dq::fs::validPath(name)) return dq::Error("open " + std::string(name) + ": invalid argument");
  std::int64_t i = reader_->lookup(name);
  bool isDir = dirs_.find(name) != dirs_.end();
  if (i < 0 && !isDir) return notExist("open", name);
  if (isDir) return dq::Error("open " + std::string(name) + ": is a directory");
  return reader_->open(static_cast<std::size_t>(i));
}

dq::Result<dq::fs::FileInfo> ZipTree::stat(std::string_view name) {
  if (!dq::fs::validPath(name)) return dq::Error("stat " + std::string(name) + ": invalid argument");
  dq::fs::FileInfo info;
  info.name = dq::fs::base(name);
  if (dirs_.find(name) != dirs_.end()) {
    info.isDir = true;
    return info;
  }
  std::int64_t i = reader_->lookup(name);
  if (i < 0) return notExist("stat", name);
  const dq::zip::FileHeader& h = reader_->entries()[static_cast<std::size_t>(i)].header;
  info.size = h.UncompressedSize64;
  if (h.HasModified) info.mtimeUnixNanos = unixNanos(h.ModifiedUnixSeconds, h.ModifiedNanos);
  return info;
}

dq::Result<std::vector<dq::fs::DirEntry>> ZipTree::readDir(std::string_view name) {
  auto it = dirs_.find(name);
  if (it == dirs_.end()) return notExist("readdir", name);
  std::vector<dq::fs::DirEntry> out;
  out.reserve(it->second.size());
  for (const auto& [n, dir] : it->second) out.push_back(dq::fs::DirEntry{n, dir});
  return out;
}

dq::Result<std::vector<dq::zip::FileHeader>> ZipTree::list() {
  std::vector<dq::zip::FileHeader> out;
  out.reserve(reader_->entries().size());
  for (const dq::zip::Reader::Entry& e : reader_->entries()) out.push_back(e.header);
  return out;
}

dq::Error ZipTree::copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader&) {
  return zipCopy(w, *reader_, index);
}

}  // namespace kepub
