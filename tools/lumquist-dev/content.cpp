// lumquist-dev content FILE: one content document through the converter's
// transform, with default options; the result goes to stdout only when the
// whole transform succeeded.
#include <cstdio>

#include "kepub/converter.h"
#include "tools/lumquist-dev/command.h"

namespace {

int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lumquist-dev content FILE\n");
    return 2;
  }
  std::string bytes;
  if (!devtool::readFile(args[0], bytes)) return 1;
  kepub::Converter c;
  dq::io::ViewReader r(bytes);
  dq::io::Buffer out;
  if (dq::Error e = c.TransformContent(out, r)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  if (std::fwrite(out.bytes().data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "write stdout failed\n");
    return 1;
  }
  return 0;
}

static devtool::Registration reg{{"content", "content FILE", run}};

}  // namespace
