// lumquist-dev decode: a file's bytes decoded from an encoding to UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "markup/charset/charset.h"
#include "tools/lumquist-dev/command.h"

namespace {

// Looks up the label before touching the file, so an unknown one is reported even when the file is
// missing. The decoded text goes to stdout with no line feed added.
int run(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: lumquist-dev decode LABEL FILE\n");
    return 2;
  }
  const markup::charset::Encoding* e = markup::charset::Lookup(args[0]);
  if (!e) {
    std::fprintf(stderr, "lumquist-dev: unknown encoding label %s\n", dq::quote(args[0]).c_str());
    return 1;
  }
  std::string bytes;
  if (!devtool::readFile(args[1], bytes)) return 1;
  std::string out;
  // The whole file goes in at once, so a lead byte cut off at its end comes out as U+FFFD.
  e->newDecoder()->decode(bytes, true, out);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumquist-dev: write: failed\n");
    return 1;
  }
  return 0;
}

static devtool::Registration reg{{"decode", "decode LABEL FILE", run}};

}  // namespace
