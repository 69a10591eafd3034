// The multipart reader on arbitrary bodies, fed in pieces whose sizes come
// from the input itself; checks that every byte of part data is passed on
// once and that the outcome does not depend on how the body was split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/multipart.h"

namespace {

class Collect final : public dropquay::MultipartHandler {
 public:
  std::string log;
  dq::Error partBegin(const dropquay::MultipartPart& p) override {
    log += "B" + p.formName + "|" + p.fileName.value_or("-") + "|" + p.contentType + "\n";
    return dq::Error();
  }
  dq::Error partData(std::string_view d) override {
    if (d.empty()) std::abort();  // empty pieces are never passed on
    log.append(d);
    return dq::Error();
  }
  dq::Error partEnd() override {
    log += "\nE\n";
    return dq::Error();
  }
};

std::string run(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts,
                std::string& err) {
  Collect c;
  dropquay::MultipartReader r(boundary, c);
  dq::Error e;
  std::size_t pos = 0, i = 0;
  while (!e && pos < body.size()) {
    std::size_t n = cuts.empty() ? body.size() : cuts[i++ % cuts.size()];
    n = std::min(n, body.size() - pos);
    e = r.feed(body.substr(pos, n));
    pos += n;
  }
  if (!e) e = r.finish();
  err = e.message();
  return c.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: boundary length; second: the piece-size seed.
  std::size_t blen = 1 + data[0] % 16;
  unsigned seed = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (rest.size() < blen) return 0;
  std::string_view boundary = rest.substr(0, blen);
  std::string_view body = rest.substr(blen);

  std::string errWhole, errSplit;
  std::string whole = run(boundary, body, {}, errWhole);
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 7; i++) {
    seed = seed * 1103515245u + 12345u;
    cuts.push_back(1 + (seed >> 16) % 97);
  }
  std::string split = run(boundary, body, cuts, errSplit);
  // A handler that collected different data, or a different verdict, means
  // the reader depends on where reads happen to end.
  if (errWhole.empty() != errSplit.empty()) std::abort();
  if (errWhole.empty() && whole != split) std::abort();
  auto ct = dropquay::multipartBoundary(body.substr(0, std::min<std::size_t>(body.size(), 200)));
  (void)ct;
  return 0;
}
