// Subcommands of lumquist-dev register themselves here, one file each.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace devtool {

// Runs a subcommand with its own arguments (not including its name); returns
// the exit status.
using CommandFunc = std::function<int(const std::vector<std::string>& args)>;

struct Command {
  const char* name;
  const char* usage;  // e.g. "encoding FILE"
  CommandFunc run;
};

// Registration at static-initialisation time: `static devtool::Registration r{{...}};`
struct Registration {
  explicit Registration(Command c);
};

// Reads a whole file; false (with a message on stderr) when it cannot.
bool readFile(const std::string& path, std::string& out);

}  // namespace devtool
