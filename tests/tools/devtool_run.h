// Runs the built lumquist-dev as a program from a test, in a scratch folder
// of its own, and captures what it printed.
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

namespace devtool_test {

struct Result {
  int status = -1;
  std::string out, err;
  bool operator==(const Result&) const = default;
};

inline void PrintTo(const Result& r, std::ostream* os) {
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

// A fixture with a fresh scratch folder, removed afterwards.
class DevToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dq-devtool-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes data to NAME (folders made as needed) in the scratch folder and
  // returns its path.
  std::string file(const std::string& name, const std::string& data) {
    std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Runs `lumquist-dev ARGS...` without a terminal or input.
  Result run(const std::vector<std::string>& args) {
    std::string cmd = shellQuoted(LUMQUIST_DEV);
    for (const auto& a : args) cmd += " " + shellQuoted(a);
    cmd += " >" + shellQuoted((dir_ / "stdout").string()) + " 2>" + shellQuoted((dir_ / "stderr").string()) +
           " </dev/null";
    Result r;
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir_ / "stdout");
    r.err = slurp(dir_ / "stderr");
    return r;
  }

  std::filesystem::path dir_;
};

}  // namespace devtool_test
