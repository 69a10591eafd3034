#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"
#include "server/upload.h"

namespace dropquay {

BookConverter defaultBookConverter() {
  BookConverter c;
  c.open = [](const std::string& path) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    auto z = kepub::ZipTree::openFile(path);
    if (!z.ok()) return z.error();
    return std::unique_ptr<kepub::EntrySource>(std::move(z.value()));
  };
  c.convert = [](const dq::Context& ctx, dq::io::Writer& sink, kepub::EntrySource& book) {
    // A fresh converter with default options for every book.
    kepub::Converter conv = kepub::NewConverter();
    return conv.Convert(ctx, sink, book);
  };
  return c;
}

}  // namespace dropquay
