// The options that change what the transforms write, in their documented
// order. Read-only while a conversion runs.
#pragma once

#include <string>
#include <vector>

namespace kepub {

struct Options {
  std::vector<std::string> extraCSS;
  std::vector<std::string> extraCSSClass;
  bool smartPunctuation = false;
  std::vector<std::string> find;
  std::vector<std::string> replace;
  bool dummyTitlepageForce = false;
  bool dummyTitlepageForceValue = false;
};

}  // namespace kepub
