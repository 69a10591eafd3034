// The strict XML reader over arbitrary bytes, read whole and read from a
// stream in small uneven pieces: both must agree on success or failure and,
// on success, build the same tree, whose links must hold together.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "internal/xml/decoder.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "xml decoder fuzz: %s\n", what);
    std::abort();
  }
}

// Hands out the input in pieces of 1 to 16 bytes, the sizes taken in turn
// from the input's own bytes, so that tags, names and characters get split.
class PieceReader final : public dq::io::Reader {
 public:
  explicit PieceReader(std::string_view data) : data_(data) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, dq::io::eof()};
    std::size_t want = 1 + static_cast<unsigned char>(data_[turn_++ % data_.size()]) % 16;
    std::size_t n = std::min({want, buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, dq::Error()};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t turn_ = 0;
};

bool sameElement(const dq::xml::Element& a, const dq::xml::Element& b) {
  if (a.space != b.space || a.local != b.local || a.text != b.text || a.parent != b.parent ||
      a.children != b.children || a.attrs.size() != b.attrs.size() || a.line != b.line)
    return false;
  for (std::size_t i = 0; i < a.attrs.size(); ++i) {
    const dq::xml::Attr& x = a.attrs[i];
    const dq::xml::Attr& y = b.attrs[i];
    if (x.space != y.space || x.local != y.local || x.value != y.value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto whole = dq::xml::parse(in);
  PieceReader pieces(in);
  auto streamed = dq::xml::parse(pieces);
  check(whole.ok() == streamed.ok(), "whole and streamed reading disagree on success");
  if (!whole.ok()) {
    check(!whole.error().message().empty() && !streamed.error().message().empty(), "an error without a text");
    return 0;
  }
  const auto& els = whole->elements();
  check(els.size() == streamed->elements().size(), "whole and streamed reading found different elements");
  for (std::size_t i = 0; i < els.size(); ++i) {
    check(sameElement(els[i], streamed->at(i)), "whole and streamed reading built different elements");
    check(!els[i].local.empty(), "an element without a name");
    // Document order: a parent comes before its children, and each child
    // names its parent.
    check(i == 0 ? els[i].parent == 0 : els[i].parent < i, "a parent after its child");
    for (std::size_t c : els[i].children) check(c > i && c < els.size() && els[c].parent == i, "a broken link");
  }
  return 0;
}
