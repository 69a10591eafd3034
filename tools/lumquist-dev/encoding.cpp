// lumquist-dev encoding: the encoding detection chooses for a file.
#include <cstdio>
#include <string>
#include <vector>

#include "markup/charset/charset.h"
#include "tools/lumquist-dev/command.h"

namespace {

// Prints the name detection picks for the file's bytes, with status 2 for wrong usage and 1 when
// the file cannot be read.
int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lumquist-dev encoding FILE\n");
    return 2;
  }
  std::string bytes;
  if (!devtool::readFile(args[0], bytes)) return 1;
  markup::charset::Detection d = markup::charset::DetermineEncoding(bytes, "");
  // The length is passed along, so printing needs no terminating zero.
  std::printf("%.*s\n", static_cast<int>(d.name.size()), d.name.data());
  return 0;
}

static devtool::Registration reg{{"encoding", "encoding FILE", run}};

}  // namespace
