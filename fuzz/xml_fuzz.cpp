// The XML element tree over arbitrary bytes: whatever reads must write back
// into something that reads again, before and after the package edits and
// re-indentation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/xml/tree.h"
#include "kepub/transform/opf_steps.h"

namespace {

std::string render(const dq::xml::Tree& t) {
  dq::io::Buffer b;
  if (dq::Error e = t.write(b)) std::abort();  // a Buffer never fails
  return std::move(b.bytes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = dq::xml::Tree::read(in);
  if (!t.ok()) {
    if (t.error().message().rfind("XML syntax error on line ", 0) != 0) std::abort();
    return 0;
  }
  std::string once = render(**t);
  auto again = dq::xml::Tree::read(once);
  if (!again.ok()) std::abort();
  // Only a carriage return in text (read back as a line feed) may change, and
  // an empty CDATA section: it leaves an empty text child, written as
  // "<p></p>", which reads back as a childless "<p/>".
  bool settles = once.find('\r') == std::string::npos && in.find("<![CDATA[]]>") == std::string_view::npos;
  if (settles && render(**again) != once) std::abort();
  // Past the first round trip, nothing changes at all.
  std::string twice = render(**again);
  auto third = dq::xml::Tree::read(twice);
  if (!third.ok() || render(**third) != twice) std::abort();

  // The package transform's edits keep the tree writable.
  kepub::transformOPFCoverImage(**t);
  kepub::transformOPFCalibreMeta(**t);
  static const dq::xml::Path anyMeta = dq::xml::Path::mustCompile("//meta");
  if (dq::xml::Node* first = dq::xml::selectFirst(**t, anyMeta)) {
    if (dq::xml::selectAll(**t, anyMeta).front() != first) std::abort();
  }

  (*t)->indent(4);
  std::string indented = render(**t);
  auto back = dq::xml::Tree::read(indented);
  if (!back.ok()) std::abort();
  return 0;
}
