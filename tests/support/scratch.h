// A fresh folder of a test's own under the temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace dqtest {

// Makes STEM-XXXXXX in the temporary folder; the caller removes it.
inline std::filesystem::path makeScratchDir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << tmpl;
    return {};
  }
  return tmpl;
}

}  // namespace dqtest
