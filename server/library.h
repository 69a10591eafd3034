// The books in the upload folder as the library sees them: which files count
// as books, what their package documents say about them, and the free space.
// Nothing here ever reaches outside the folder, whatever a name or a
// symbolic link in it says.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "server/files.h"
#include "server/static_files.h"

namespace dropquay {

enum class BookKind { Epub, Kepub, Other };

// "epub", "kepub" or "other".
std::string_view kindName(BookKind k);
// By the name's ending, in any letter case.
BookKind bookKind(std::string_view name);

// Checks a name as it comes in a request path segment: percent-decoded once,
// then refused when it is empty, holds a NUL or a "/", is "." or "..", is
// hidden (which covers our temporary files) or is not valid UTF-8. The error
// says which.
dq::Result<std::string> bookName(std::string_view rawSegment);

// What the package document says about a book.
struct BookMeta {
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::string coverEntry;  // the cover's name inside the archive; empty for none
  std::string coverType;   // its media type
};

// Reads title, authors and cover from the package document of an EPUB seen
// as a file tree. Texts are trimmed, their runs of white space folded, and
// cut to a sane length; the cover is the manifest item marked "cover-image",
// else the one a `meta name="cover"` names, and only when it is a raster image
// that the archive holds.
dq::Result<BookMeta> readBookMeta(dq::fs::Tree& tree);

struct Book {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtimeNanos = 0;  // since 1970, UTC
  BookKind kind = BookKind::Other;
  BookMeta meta;  // empty when the book cannot be read
};

class Library {
 public:
  explicit Library(std::string folder);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& folder() const { return folder_; }

  // Every book, newest first (then by name). A book's package document is
  // read once and kept while its size and time stay the same.
  dq::Result<std::vector<Book>> list();

  // Opens the book of this (already checked) name: a regular file directly
  // in the folder, or a symbolic link to one there. nullopt when there is no
  // such book.
  std::optional<StaticFile> open(const std::string& name) const;

  struct Cover {
    std::string type;
    std::string bytes;
  };
  // The cover image, or nullopt when the book has none that can be served.
  std::optional<Cover> cover(const std::string& name);

  // Removes the book; false when there is no such book. A link is removed,
  // never what it leads to.
  dq::Result<bool> remove(const std::string& name);

  // How many books' package documents have been read so far (each read is
  // one cache miss).
  std::uint64_t metaReads() const;

 private:
  struct Cached {
    std::uint64_t size = 0;
    std::int64_t mtimeNanos = 0;
    BookMeta meta;
  };
  BookMeta metaFor(const std::string& name, const StaticFile& file, std::int64_t mtimeNanos);

  std::string folder_;
  mutable std::mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;
  std::uint64_t metaReads_ = 0;
};

}  // namespace dropquay
