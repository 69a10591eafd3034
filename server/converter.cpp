#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"
#include "server/upload.h"

namespace dropquay {

BookConverter defaultBookConverter(const kepub::Limits& limits) {
  BookConverter c;
  c.open = [limits](const std::string& path) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    auto z = kepub::ZipTree::openFile(path, limits.maxDocumentSize);
    if (!z.ok()) return z.error();
    return std::unique_ptr<kepub::EntrySource>(std::move(z.value()));
  };
  c.convert = [limits](const dq::Context& ctx, dq::io::Writer& sink, kepub::EntrySource& book) {
    // A fresh converter with default options for every book; every one of
    // them transforms on the process's pool.
    kepub::Converter conv = kepub::NewConverter();
    conv.limits = limits;
    return conv.Convert(ctx, sink, book);
  };
  return c;
}

}  // namespace dropquay
