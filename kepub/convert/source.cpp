/*
 * Presents a folder as if it were an archive. list walks the tree and makes a header for each
 * file, with paths relative to the root as names; open and copy later find the files again by
 * those names. Folders get no header of their own, and the first unreadable item ends the listing
 * with an error.
 */
#include "kepub/convert/source.h"

#include <string>
#include <utility>

#include "internal/base/quote.h"
#include "kepub/convert/output.h"

namespace kepub {

dq::Result<std::unique_ptr<dq::io::Reader>> FolderSource::open(std::string_view name) {
  dq::Result<dq::fs::FileInfo> info = tree_.stat(name);
  // A failed stat is not reported here but left to tree_.open below. A file of exactly the limit
  // passes, and copy does not apply the limit at all.
  if (info && !info->isDir && info->size > maxDocumentSize_) {
    return dq::Error("open " + std::string(name) + ": " + std::to_string(info->size) + " bytes is over the limit of " +
                     std::to_string(maxDocumentSize_));
  }
  return tree_.open(name);
}

dq::Result<std::vector<dq::zip::FileHeader>> FolderSource::list() {
  std::vector<dq::zip::FileHeader> out;
  struct Item {
    std::string path;
    bool isDir;
  };
  std::vector<Item> stack{{".", true}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (it.isDir) {
      // A folder that cannot be read fails the listing: passing over it would
      // write a book without its chapters and call that a success.
      dq::Result<std::vector<dq::fs::DirEntry>> list = tree_.readDir(it.path);
      if (!list) return dq::Error::wrap("read folder " + dq::quote(it.path), list.error());
      // Pushed in reverse because the stack pops from its end: children a, b, c come out as a, b,
      // c, with all of a folder's contents before its next sibling.
      for (auto e = list->rbegin(); e != list->rend(); ++e) {
        stack.push_back({it.path == "." ? e->name : it.path + "/" + e->name, e->isDir});
      }
      continue;
    }
    dq::Result<dq::fs::FileInfo> info = tree_.stat(it.path);
    if (!info) return dq::Error::wrap("get info for " + dq::quote(it.path), info.error());
    dq::zip::FileHeader h;
    h.Name = it.path;
    h.Method = it.path == "mimetype" ? dq::zip::Store : dq::zip::Deflate;
    h.UncompressedSize64 = info->size;
    std::int64_t ns = info->mtimeUnixNanos;
    // Rounds down, also before 1970, so the nanoseconds are never negative: -1 ns gives second -1
    // and 999999999 ns.
    std::int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
    h.setModified(secs, static_cast<std::int32_t>(ns - secs * 1000000000), 0);
    out.push_back(std::move(h));
  }
  return out;
}

dq::Error FolderSource::copy(dq::zip::Writer& w, std::size_t, const dq::zip::FileHeader& h) {
  return zipCopyFS(w, h, tree_);
}

}  // namespace kepub
