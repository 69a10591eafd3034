// The book chapters that the parsing and content benchmarks both read, so
// their figures compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// Reads the chapter files once, on the first call, and hands out the same vector from then on; the
// byte total is summed over that vector, so throughput figures match the bytes a benchmark loops
// over. A folder that can't be opened leaves the vector empty instead of throwing.
inline const std::vector<std::string>& chapters() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DQ_SOURCE_DIR "/bench/data/parse", ec)) {
      std::string name = e.path().filename().string();
      if (e.path().extension() == ".xhtml" && name.rfind("LICENSE", 0) != 0) files.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting the paths makes every run parse the
    // documents in the same sequence.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return docs;
}

inline std::int64_t chapterBytes() {
  std::int64_t n = 0;
  for (const auto& d : chapters()) n += static_cast<std::int64_t>(d.size());
  return n;
}

}  // namespace bench
