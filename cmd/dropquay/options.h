// The command line: with no arguments the fixed device set-up; flags move
// the port and the folders, for development and tests, set what one
// conversion may take of the memory, and the limits that keep the server fair
// under load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kepub/convert/limits.h"
#include "server/server.h"

namespace dropquay {

struct Options {
  std::uint16_t port = 80;
  std::string uploadDir = "/mnt/onboard/dropquay";
  std::optional<std::string> webDir;  // default: see findWebDir
  // Names the library API answers to besides IP addresses and "localhost";
  // the flag may be given more than once.
  std::vector<std::string> hosts;
  kepub::Limits limits;
  ServerLimits serverLimits;
  bool help = false;
  bool version = false;
  bool address = false;  // print the addresses to open, then end
};

extern const char* const kUsage;

// Parses the arguments after the program name; an error text for a bad one.
struct ParsedOptions {
  Options options;
  std::string error;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The folder "web" beside an executable path.
std::string webDirBeside(const std::string& exe);

// The page's folder for the executable `exe`: "web" beside it when that is a
// folder, else "../share/dropquay/web" from its folder (an installed tree)
// when that is one, else "web" beside it all the same.
std::string findWebDir(const std::string& exe);

}  // namespace dropquay
