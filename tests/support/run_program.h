// Runs a built program from a test, without a terminal or input, and captures
// its exit status and what it printed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace dqtest {

struct ProgramResult {
  int status = -1;
  std::string out, err;
  bool operator==(const ProgramResult&) const = default;
};

inline void PrintTo(const ProgramResult& r, std::ostream* os) {
  *os << "status " << r.status << ", out " << ::testing::PrintToString(r.out) << ", err "
      << ::testing::PrintToString(r.err);
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string shellQuoted(const std::string& a) {
  std::string q = "'";
  for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs PROGRAM ARGS... in `workDir` (the current folder when empty); its
// output is captured in files in `captureDir`.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& captureDir,
                                const std::filesystem::path& workDir = {}) {
  std::string cmd = workDir.empty() ? "" : "cd " + shellQuoted(workDir.string()) + " && ";
  cmd += shellQuoted(program);
  for (const auto& a : args) cmd += " " + shellQuoted(a);
  cmd += " >" + shellQuoted((captureDir / "stdout").string()) + " 2>" +
         shellQuoted((captureDir / "stderr").string()) + " </dev/null";
  ProgramResult r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(captureDir / "stdout");
  r.err = slurp(captureDir / "stderr");
  return r;
}

}  // namespace dqtest
