// lumquist-dev: developers' probes into the converter's pieces.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "tools/lumquist-dev/command.h"

namespace devtool {

namespace {
// Picks the command named by argv[1] from a map and returns its status. Registration objects in
// the command files fill that map before main starts, in an order between files that C++ leaves
// open, so it is a local static made on first use.
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> r;
  return r;
}

void usage(std::FILE* to) {
  std::fprintf(to, "usage: lumquist-dev COMMAND [ARGS]\n\ncommands:\n");
  for (const auto& [name, c] : registry()) std::fprintf(to, "  lumquist-dev %s\n", c.usage);
}
}  // namespace

// emplace keeps the first command of a name and drops a later one.
Registration::Registration(Command c) { registry().emplace(c.name, std::move(c)); }

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "lumquist-dev: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  // An empty file sets the failbit on ss, not on in, and still yields an empty string and true.
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

}  // namespace devtool

int main(int argc, char** argv) {
  using namespace devtool;
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  auto it = registry().find(argv[1]);
  if (it == registry().end()) {
    std::fprintf(stderr, "lumquist-dev: unknown command %s\n", argv[1]);
    usage(stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second.run(args);
}
