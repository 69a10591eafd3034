// Throughput of the multipart reader over a large file part, fed in the
// pieces a socket read gives.
#include <benchmark/benchmark.h>

#include <string>

#include "server/multipart.h"

namespace {

// Counts the part's bytes and drops them, so that the timing is the reader's; a default dq::Error
// means success.
class Discard final : public dropquay::MultipartHandler {
 public:
  std::size_t bytes = 0;
  dq::Error partBegin(const dropquay::MultipartPart&) override { return dq::Error(); }
  dq::Error partData(std::string_view d) override {
    bytes += d.size();
    return dq::Error();
  }
  dq::Error partEnd() override { return dq::Error(); }
};

void BM_MultipartFilePart(benchmark::State& state) {
  const std::size_t piece = static_cast<std::size_t>(state.range(0));
  std::string data(8 << 20, '\0');
  // The shifted term changes every 128 bytes, so the data does not simply repeat with a period of
  // 256: byte 1 is 131, byte 128 is 129.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const std::string body = "--b0undary\r\nContent-Disposition: form-data; name=\"upload-file\"; "
                           "filename=\"x.epub\"\r\n\r\n" + data + "\r\n--b0undary--\r\n";
  for (auto _ : state) {
    Discard d;
    dropquay::MultipartReader r("b0undary", d);
    // substr cuts the last piece short where the body ends.
    for (std::size_t pos = 0; pos < body.size(); pos += piece) {
      if (r.feed(std::string_view(body).substr(pos, piece))) state.SkipWithError("feed failed");
    }
    // A count equal to the data's size shows that no byte of the headers or boundaries was passed
    // on as data.
    if (r.finish() || d.bytes != data.size()) state.SkipWithError("wrong result");
    benchmark::DoNotOptimize(d.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartFilePart)->Arg(1460)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
