#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The definition itself: whole sequences as decodeStrict reads them.
std::size_t reference(const std::string& s) {
  std::size_t i = 0;
  char32_t r;
  while (i < s.size()) {
    std::size_t k = dq::utf8::decodeStrict(s, i, r);
    if (k == 0) break;
    i += k;
  }
  return i;
}

// Every way the check can go on this machine must agree with it.
using Check = std::size_t (*)(const unsigned char*, std::size_t);
bool always() { return true; }
struct Way {
  Check check;
  bool (*present)();  // whether the processor can run it
};
const Way kWays[] = {
    {dq::utf8::validPrefix, always},
    {dq::utf8::detail::validPrefixDfa, always},
#if defined(__SSE2__) || defined(__ARM_NEON)
    {dq::utf8::detail::validPrefixWide, always},
#endif
#if defined(__SSE2__)
    {dq::utf8::detail::validPrefixLookup, dq::utf8::detail::haveLookup},
#endif
#if defined(DQ_UTF8_AVX2)
    {dq::utf8::detail::validPrefixLookupAVX2, dq::utf8::detail::haveLookupAVX2},
#endif
};

void expectAgrees(const std::string& s, const std::string& what) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t want = reference(s);
  for (std::size_t k = 0; k < std::size(kWays); ++k) {
    if (kWays[k].present()) {
      ASSERT_EQ(kWays[k].check(p, s.size()), want) << what << " check " << k;
    }
  }
}

// The bytes where validity changes its mind: the ends of every lead and
// continuation range, and the bytes that are never valid.
const unsigned char kEdges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};

TEST(ValidPrefix, EveryShortSequenceAtEveryPlaceInABlock) {
  // Each sequence of up to three edge bytes, and of four after a four-byte
  // lead, behind valid text that puts it at each offset of a sixteen-byte
  // block, and before more valid text or at the very end.
  const std::string letter = "\xE0\xA4\x95";  // three bytes, so offsets vary
  std::vector<std::string> seqs = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : seqs) {
      if (s.size() + 1 != static_cast<std::size_t>(len)) continue;
      if (len == 4 && static_cast<unsigned char>(s[0]) < 0xF0) continue;
      for (unsigned char b : kEdges) next.push_back(s + static_cast<char>(b));
    }
    seqs.insert(seqs.end(), next.begin(), next.end());
  }
  // Forty ASCII bytes ahead move the sequence over the end of a first
  // round of sixty-four bytes.
  for (const std::string& seq : seqs) {
    for (int lead = 0; lead < 32; ++lead) {
      std::string before = lead < 16 ? "" : std::string(40, 'a');
      for (int k = 0; k < lead % 16; ++k) before += k % 3 ? "a" : letter;
      for (const std::string& after : {std::string(), letter + "b" + letter + letter}) {
        const std::string s = before + seq + after;
        expectAgrees(s, "lead " + std::to_string(lead) + " sequence of " + std::to_string(seq.size()) + " after " +
                            std::to_string(after.size()));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(ValidPrefix, SequenceCutOffByBlocksOfAscii) {
  // Plain ASCII that fills whole blocks may be passed over, but never the
  // sequence cut off just before it, wherever that falls in a block.
  const char* cuts[] = {"\xC3", "\xE0\xA4", "\xE1", "\xED\x80", "\xF0\x9F\x98", "\xF4\x80", "\xF1"};
  for (const char* cut : cuts) {
    for (std::size_t at = 0; at < 144; ++at) {
      const std::string s = std::string(at, 'a') + cut + std::string(64, 'z');
      expectAgrees(s, "cut " + std::to_string(std::string(cut).size()) + " bytes at " + std::to_string(at));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(ValidPrefix, LongTextWithAFaultAnywhere) {
  std::mt19937 rng(7);
  // A whole block of ASCII after a cut sequence must not be skipped over.
  const char* pieces[] = {"a", " ", "\xC3\xA9", "\xE0\xA4\x95", "\xF0\x9F\x98\x80", "\xE2\x80\x99", "<p>",
                          "a run of plain ascii"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    while (s.size() < 200) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(reference(s), s.size());
    expectAgrees(s, "round " + std::to_string(round));
    std::string bad = s;
    bad[rng() % bad.size()] = static_cast<char>(kEdges[rng() % std::size(kEdges)]);
    bad.resize(bad.size() - rng() % 3);
    expectAgrees(bad, "faulty round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
