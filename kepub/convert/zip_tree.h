// A zip archive seen as a read-only file tree: the form in which the converter
// reads a book. As a source of entries it lists the archive's own entries and
// copies untouched entries in their raw compressed form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"
#include "kepub/convert/limits.h"
#include "kepub/convert/source.h"

namespace kepub {

class ZipTree final : public EntrySource {
 public:
  // Opens an archive on disk; the tree owns the file handle. A file that is
  // not a zip archive fails with dq::zip::ErrFormat() itself. A book is read
  // strictly: an entry name that could unpack outside it or that two entries
  // share refuses the book (dq::zip::ReadOptions::strictNames), and open()
  // refuses an entry larger than maxDocumentSize once inflated.
  static dq::Result<std::unique_ptr<ZipTree>> openFile(const std::string& path,
                                                       std::uint64_t maxDocumentSize = kDefaultMaxDocumentSize);
  static dq::Result<std::unique_ptr<ZipTree>> open(std::unique_ptr<dq::zip::Source> src,
                                                   std::uint64_t maxDocumentSize = kDefaultMaxDocumentSize);
  explicit ZipTree(std::unique_ptr<dq::zip::Reader> reader);

  const dq::zip::Reader& reader() const { return *reader_; }

  // Names are the entries' names made valid (empty and "." elements dropped,
  // as dq::zip::validName does); folders are those named by entries and those
  // implied by the entries' paths.
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override;
  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override;
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view name) override;

  // The archive's entries as they stand, names unchanged.
  dq::Result<std::vector<dq::zip::FileHeader>> list() override;
  dq::Error copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader& h) override;

 private:
  // The folder map as a tree of nodes, each keyed by its parent and its own
  // last element only, so it costs what the names' total length costs however
  // deep they go. Node 0 is the root.
  struct Key {
    std::uint32_t parent;
    std::string name;
  };
  struct KeyView {
    std::uint32_t parent;
    std::string_view name;
  };
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.parent != b.parent) return a.parent < b.parent;
      return std::string_view(a.name) < std::string_view(b.name);
    }
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // The node of a valid path ("." for the root), kNone when there is none.
  std::uint32_t find(std::string_view path) const;

  std::unique_ptr<dq::zip::Reader> reader_;
  std::map<Key, std::uint32_t, KeyLess> children_;  // in name order within a folder
  std::vector<char> folder_;                        // by node: a folder, not a file
  // By node: the last entry of its name, as the reader's lookup finds it; -1
  // for none.
  std::vector<std::int64_t> entry_;
};

}  // namespace kepub
