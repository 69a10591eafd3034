/*
 * Checks a size parser against a table of texts, where nullopt marks a refusal.
 */
#include "internal/base/size.h"

#include <gtest/gtest.h>

namespace {

// 8589934592G is 2^33 times 2^30, exactly 2^63; one G more is refused, though 64 unsigned bits
// could hold it.
TEST(ParseSize, TakesBytesAndBinaryUnits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"4096", 4096},
      {"32M", 32ull << 20},
      {"32m", 32ull << 20},
      {"96MiB", 96ull << 20},
      {"2k", 2048},
      {"1G", 1ull << 30},
      {"8589934592G", 1ull << 63},
      {"8589934593G", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-1", std::nullopt},
      {"1.5M", std::nullopt},
      {"12MB", std::nullopt},
      {"12 M", std::nullopt},
      {"12T", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dq::parseSize(c.text), c.want) << c.text;
}

}  // namespace
