// Deflate pieces made apart join into one stream that another inflater (zlib)
// reads back whole, whatever blocks the pieces hold: stored, fixed, dynamic.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/zip/zip.h"

namespace {

// zlib's raw inflate of the whole of `stream`; empty on any error, on an end
// before the last byte, or on no end at all.
std::optional<std::string> inflateWhole(const std::string& stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int r = Z_OK;
  while (r == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (r == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::string prose(std::size_t n) {
  static const char* words[] = {"the ", "quiet ", "river ", "ran ", "past ", "a ", "mill, ", "and ", "<span>", "</p>\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 10];
  s.resize(n);
  return s;
}

std::string noise(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Bytes of very unequal frequency, so that the rarest take codes of up to the
// longest deflate has.
std::string skewed(std::size_t n) {
  std::mt19937 rng(5);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    unsigned v = 0;
    while (v < 255 && rng() % 3 != 0) ++v;  // v with odds of (2/3)^v
    s += static_cast<char>(v);
  }
  return s;
}

std::string joined(const std::string& in, std::size_t piece) {
  std::string all;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    std::string part;
    const bool last = at + piece >= in.size();
    dq::Error e = dq::zip::deflatePiece(std::string_view(in).substr(at, piece), last, part);
    EXPECT_FALSE(e) << e.message();
    all += part;
  }
  return all;
}

TEST(DeflatePiece, JoinedPiecesInflateToTheWhole) {
  const struct {
    const char* name;
    std::string data;
    std::size_t piece;
  } cases[] = {
      {"prose, large pieces", prose(1500000), 512 * 1024},
      {"prose, uneven pieces", prose(300001), 65537},
      {"tiny pieces (fixed blocks)", prose(200), 7},
      {"one byte a piece", "abc", 1},
      {"noise (stored blocks)", noise(400000), 100000},
      {"noise and prose", noise(70000) + prose(200000) + noise(5), 90000},
      {"skewed bytes (long codes)", skewed(600000), 250000},
      {"long runs", std::string(2000000, 'a') + std::string(300000, 'b'), 700000},
  };
  for (const auto& c : cases) {
    const std::string stream = joined(c.data, c.piece);
    const std::optional<std::string> back = inflateWhole(stream);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_TRUE(*back == c.data) << c.name;
  }
}

TEST(DeflatePiece, RefusesAStreamThatIsNotSound) {
  std::string whole;
  ASSERT_FALSE(dq::zip::deflateLevel5(prose(100000), whole));
  for (std::string bad : {whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 1), std::string("\x07"),
                          std::string()}) {
    const std::string before = bad;
    EXPECT_TRUE(dq::zip::detail::openDeflateEnd(bad)) << bad.size();
    EXPECT_EQ(bad, before);
  }
}

}  // namespace
