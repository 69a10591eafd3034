// lumquist-dev tree: the parsed tree of a file in the html5lib test form.
#include <cstdio>
#include <string>
#include <vector>

#include "markup/parse.h"
#include "markup/tree_builder_dump.h"
#include "tools/lumquist-dev/command.h"

namespace {

int run(const std::vector<std::string>& args) {
  // Without flags: the settings content documents are parsed with.
  markup::ParseSettings settings{true, true, true};
  std::string file;
  // Flags may stand before or after FILE: "a.html --script-off" works, while "a.html b.html" fails
  // on the second name with exit code 2.
  for (const std::string& a : args) {
    if (a == "--standard") {
      // Scripting stays as it was, so turning off all three settings takes both flags.
      settings.ignoreBOM = false;
      settings.lenientSelfClosing = false;
    } else if (a == "--script-off") {
      settings.scripting = false;
    } else if (file.empty() && !a.empty() && a[0] != '-') {
      file = a;
    } else {
      std::fprintf(stderr, "usage: lumquist-dev tree [--standard] [--script-off] FILE\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: lumquist-dev tree [--standard] [--script-off] FILE\n");
    return 2;
  }
  std::string bytes;
  if (!devtool::readFile(file, bytes)) return 1;
  std::unique_ptr<markup::Document> doc = markup::ParseBytes(bytes, settings);
  std::string out = markup::DumpTree(doc->root());
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

devtool::Registration reg{{"tree", "tree [--standard] [--script-off] FILE", run}};

}  // namespace
