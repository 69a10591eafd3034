// Where a conversion's entries come from: a read-only file tree that also
// lists its entries, in the order the output keeps them, and copies an entry
// that no transform touches. An archive lists its own entries and copies them
// in their stored form; an unpacked folder is walked and its files are read
// and compressed anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"
#include "kepub/convert/limits.h"

namespace kepub {

class EntrySource : public dq::fs::Tree {
 public:
  // The entries, each under its header; the conversion refers to them by
  // position in this list.
  virtual dq::Result<std::vector<dq::zip::FileHeader>> list() = 0;
  // Appends entry `index` (whose header is `h`) to `w` unchanged.
  virtual dq::Error copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader& h) = 0;
};

// A tree that is not an archive (an unpacked book on disk, say), as a source.
class FolderSource final : public EntrySource {
 public:
  // The tree must outlive the source. open() refuses a file larger than
  // maxDocumentSize, as an archive refuses such an entry.
  explicit FolderSource(dq::fs::Tree& tree, std::uint64_t maxDocumentSize = kDefaultMaxDocumentSize)
      : tree_(tree), maxDocumentSize_(maxDocumentSize) {}
  explicit FolderSource(std::unique_ptr<dq::fs::Tree> tree, std::uint64_t maxDocumentSize = kDefaultMaxDocumentSize)
      : owned_(std::move(tree)), tree_(*owned_), maxDocumentSize_(maxDocumentSize) {}

  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override;
  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override { return tree_.stat(name); }
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view name) override { return tree_.readDir(name); }

  // The files in walk order (a folder before its contents, names in ascending
  // byte order), "mimetype" stored and the rest deflated, with the files'
  // times; a folder or file that cannot be read fails the listing.
  dq::Result<std::vector<dq::zip::FileHeader>> list() override;
  // Reads the file and compresses it under h's method.
  dq::Error copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader& h) override;

 private:
  std::unique_ptr<dq::fs::Tree> owned_;
  dq::fs::Tree& tree_;
  std::uint64_t maxDocumentSize_;
};

}  // namespace kepub
