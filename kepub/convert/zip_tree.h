// A zip archive seen as a read-only file tree: the form in which the converter
// reads a book. As a source of entries it lists the archive's own entries and
// copies untouched entries in their raw compressed form.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"
#include "kepub/convert/source.h"

namespace kepub {

class ZipTree final : public EntrySource {
 public:
  // Opens an archive on disk; the tree owns the file handle. A file that is
  // not a zip archive fails with dq::zip::ErrFormat() itself.
  static dq::Result<std::unique_ptr<ZipTree>> openFile(const std::string& path);
  static dq::Result<std::unique_ptr<ZipTree>> open(std::unique_ptr<dq::zip::Source> src);
  explicit ZipTree(std::unique_ptr<dq::zip::Reader> reader);

  const dq::zip::Reader& reader() const { return *reader_; }

  // Names are the entries' names made valid (backslashes to slashes, cleaned,
  // leading "/" and ".." removed); folders are those named by entries and
  // those implied by the entries' paths.
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override;
  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override;
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view name) override;

  // The archive's entries as they stand, names unchanged.
  dq::Result<std::vector<dq::zip::FileHeader>> list() override;
  dq::Error copy(dq::zip::Writer& w, std::size_t index, const dq::zip::FileHeader& h) override;

 private:
  std::unique_ptr<dq::zip::Reader> reader_;
  // Folder path ("." for the root) to its entries, names unique and sorted.
  std::map<std::string, std::map<std::string, bool>, std::less<>> dirs_;
};

}  // namespace kepub
