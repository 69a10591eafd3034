// Runs the built lumquist-dev as a program from a test, in a scratch folder
// of its own, and captures what it printed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace devtool_test {

using Result = dqtest::ProgramResult;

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
  Result run(const std::vector<std::string>& args) { return dqtest::runProgram(LUMQUIST_DEV, args, dir_); }

  std::filesystem::path dir_;
};

}  // namespace devtool_test
