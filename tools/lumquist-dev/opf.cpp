// lumquist-dev opf FILE: the package document transform over one file.
#include <cstdio>

#include "kepub/converter.h"
#include "tools/lumquist-dev/command.h"

namespace {

// Runs the package transform with its output going straight to stdout through a small writer, with
// no buffer of the command's own. A failed fwrite becomes an error that the transform can hand
// back.
class StdoutWriter final : public dq::io::Writer {
 public:
  dq::Error write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) return dq::Error("write stdout failed");
    return dq::Error();
  }
};

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lumquist-dev opf FILE\n");
    return 2;
  }
  std::string bytes;
  if (!devtool::readFile(args[0], bytes)) return 1;
  kepub::Converter c;
  dq::io::ViewReader r(bytes);
  StdoutWriter w;
  if (dq::Error e = c.TransformOPF(w, r)) {
    // Sends out what was written before the error, ahead of the message.
    std::fflush(stdout);
    std::fprintf(stderr, "lumquist-dev opf: %s\n", e.message().c_str());
    return 1;
  }
  // Buffered bytes may fail only here, after each fwrite has succeeded.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumquist-dev opf: write stdout failed\n");
    return 1;
  }
  return 0;
}

static devtool::Registration reg{{"opf", "opf FILE", run}};

}  // namespace
