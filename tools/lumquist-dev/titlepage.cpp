// lumquist-dev titlepage BOOK: whether a conversion would give the book (an
// .epub or an unpacked folder) a blank first page.
#include <cstdio>
#include <filesystem>

#include "internal/fs/dir_tree.h"
#include "kepub/convert/epub.h"
#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"
#include "kepub/transform/titlepage_steps.h"
#include "tools/lumquist-dev/command.h"

namespace {

// The error_code overload keeps is_directory from throwing. A path that is missing or can't be
// examined counts as not a directory, so it goes to the zip branch and the caller gets that
// branch's error. Both branches return the base Tree type, which lets required() work on either
// kind of book.
dq::Result<std::unique_ptr<dq::fs::Tree>> openBook(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    auto t = dq::fs::DirTree::openDir(path);
    if (!t) return t.error();
    return std::unique_ptr<dq::fs::Tree>(std::move(t).value());
  }
  auto t = kepub::ZipTree::openFile(path);
  if (!t) return t.error();
  return std::unique_ptr<dq::fs::Tree>(std::move(t).value());
}

// The answer for the package document as the conversion hands it over: after
// the package transform.
dq::Result<bool> required(dq::fs::Tree& tree) {
  auto pkg = kepub::epubPackage(tree);
  if (!pkg) return pkg.error();
  auto file = tree.open(*pkg);
  if (!file) return dq::Error::wrap("open package document", file.error());
  kepub::Converter c;
  dq::io::Buffer opf;
  if (dq::Error e = c.TransformOPF(opf, **file)) return dq::Error::wrap("transform package document", e);
  // The reader is built on a view of opf, so opf has to stay alive and unchanged until the check
  // below is done. The tree is passed along with it, but the transformed package document exists
  // only in this buffer.
  dq::io::ViewReader r(opf.view());
  auto res = kepub::transformDummyTitlepageRequired(tree, *pkg, r);
  if (!res) return dq::Error::wrap("check if dummy titlepage is required", res.error());
  return res;
}

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lumquist-dev titlepage BOOK\n");
    return 2;
  }
  auto tree = openBook(args[0]);
  if (!tree) {
    std::fprintf(stderr, "lumquist-dev titlepage: %s\n", tree.error().message().c_str());
    return 1;
  }
  auto res = required(**tree);
  if (!res) {
    std::fprintf(stderr, "lumquist-dev titlepage: %s\n", res.error().message().c_str());
    return 1;
  }
  // Here *res is the answer, while !res above tests for failure. Both answers exit with 0, so a
  // script has to read the printed text.
  std::puts(*res ? "required" : "not required");
  return 0;
}

static devtool::Registration reg{{"titlepage", "titlepage BOOK", run}};

}  // namespace
