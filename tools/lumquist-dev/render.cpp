// lumquist-dev render FILE: parses the file as UTF-8 and writes the tree back
// the way content documents are written.
#include <cstdio>

#include "markup/parse.h"
#include "markup/render.h"
#include "tools/lumquist-dev/command.h"

namespace {

// Exits with 2 for a wrong argument count, 1 when reading, rendering or writing fails, and 0 once
// the output has been flushed.
int run(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: lumquist-dev render FILE\n");
    return 2;
  }
  std::string bytes;
  if (!devtool::readFile(args[0], bytes)) return 1;
  auto doc = markup::ParseBytes(bytes, markup::ParseSettings{true, true, true});
  // Rendering goes into memory first, so an error halfway through leaves stdout empty instead of
  // holding part of a document.
  dq::io::Buffer out;
  if (dq::Error e = markup::RenderWithOptions(out, doc->root(), {markup::RenderOptionXMLDecl(true),
                                                                 markup::RenderOptionPolyglot(true)})) {
    std::fprintf(stderr, "lumquist-dev render: %s\n", e.message().c_str());
    return 1;
  }
  // fwrite may only fill the stdio buffer, so a full disk can first show up in fflush; both must
  // succeed before 0 is returned.
  if (std::fwrite(out.bytes().data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "lumquist-dev render: write stdout failed\n");
    return 1;
  }
  return 0;
}

static devtool::Registration reg{{"render", "render FILE", run}};

}  // namespace
