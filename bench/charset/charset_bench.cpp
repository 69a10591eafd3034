// Decoding throughput of the content-document encodings, in MB/s of input.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/utf8.h"
#include "markup/charset/charset.h"

namespace {

using markup::charset::Lookup;

constexpr std::size_t kDocSize = 1 << 20;

// A small deterministic generator, so every run sees the same document.
struct Rng {
  std::uint32_t s = 0x9E3779B9u;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

// An XHTML document whose paragraphs are filled by `sentence` until the
// document is about kDocSize bytes.
template <class Sentence>
std::string document(const char* charset, Sentence sentence) {
  std::string d = "<?xml version=\"1.0\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>";
  if (charset) d = d + "<meta charset=\"" + charset + "\"/>";
  d += "<title>Chapter</title></head><body>\n";
  Rng rng;
  while (d.size() < kDocSize) {
    d += "<p class=\"txt\">";
    for (int i = 0, n = 2 + static_cast<int>(rng.below(5)); i < n; ++i) sentence(d, rng);
    d += "</p>\n";
  }
  return d + "</body></html>\n";
}

// English and French prose with accents and curly quotes.
std::string windows1252Doc() {
  static const char* words[] = {"the", "caf\xE9", "and", "r\xE9sum\xE9", "of", "na\xEFve", "to", "\xE0",
                                "voil\xE0", "house", "d\x92un", "very", "\xE9t\xE9", "garden", "o\xF9", "little"};
  return document("windows-1252", [](std::string& d, Rng& rng) {
    d += "\x93";
    for (int i = 0, n = 6 + static_cast<int>(rng.below(10)); i < n; ++i) {
      if (i) d += ' ';
      d += words[rng.below(16)];
    }
    d += ".\x94 ";
  });
}

// Japanese: hiragana, katakana and level-1 kanji with Japanese punctuation.
std::string shiftJisDoc() {
  return document("shift_jis", [](std::string& d, Rng& rng) {
    for (int i = 0, n = 15 + static_cast<int>(rng.below(30)); i < n; ++i) {
      std::uint32_t kind = rng.below(10);
      if (kind < 5) {  // hiragana
        d += '\x82';
        d += static_cast<char>(0x9F + rng.below(0xF1 - 0x9F + 1));
      } else if (kind < 7) {  // katakana
        d += '\x83';
        d += static_cast<char>(0x40 + rng.below(0x7E - 0x40 + 1));
      } else {  // kanji
        d += static_cast<char>(0x89 + rng.below(0x97 - 0x89 + 1));
        d += static_cast<char>(0x80 + rng.below(0xFC - 0x80 + 1));
      }
      if (rng.below(12) == 0) d += "\x81\x41";  // 、
    }
    d += "\x81\x42";  // 。
  });
}

// Chinese: GB2312 hanzi with full-width punctuation and a rare four-byte
// character.
std::string gb18030Doc() {
  return document("gb18030", [](std::string& d, Rng& rng) {
    for (int i = 0, n = 12 + static_cast<int>(rng.below(25)); i < n; ++i) {
      d += static_cast<char>(0xB0 + rng.below(0xD7 - 0xB0 + 1));
      d += static_cast<char>(0xA1 + rng.below(0xFE - 0xA1 + 1));
      if (rng.below(10) == 0) d += "\xA3\xAC";                // ，
      if (rng.below(200) == 0) d += "\x95\x32\x82\x36";       // U+20000
    }
    d += "\xA1\xA3";  // 。
  });
}

// French prose already in UTF-8, with no declaration: detection guesses it
// and passes it through.
std::string utf8Doc() {
  static const char* words[] = {"le", "caf\xC3\xA9", "et", "r\xC3\xA9sum\xC3\xA9", "de", "na\xC3\xAFve", "\xC3\xA0",
                                "voil\xC3\xA0", "maison", "d\xE2\x80\x99un", "tr\xC3\xA8s", "\xC3\xA9t\xC3\xA9"};
  return document(nullptr, [](std::string& d, Rng& rng) {
    d += "\xC2\xAB ";
    for (int i = 0, n = 6 + static_cast<int>(rng.below(10)); i < n; ++i) {
      if (i) d += ' ';
      d += words[rng.below(12)];
    }
    d += ". \xC2\xBB ";
  });
}

// Sanskrit in Devanagari, three bytes a letter, declared: every byte is
// checked.
std::string devanagariDoc() {
  return document("utf-8", [](std::string& d, Rng& rng) {
    for (int i = 0, n = 5 + static_cast<int>(rng.below(8)); i < n; ++i) {
      if (i) d += ' ';
      for (int k = 0, len = 2 + static_cast<int>(rng.below(5)); k < len; ++k) {
        dq::utf8::append(d, 0x0915 + rng.below(0x0939 - 0x0915 + 1));  // a consonant
        if (rng.below(2)) dq::utf8::append(d, 0x093E + rng.below(0x094C - 0x093E + 1));  // a vowel sign
      }
    }
    d += " \xE0\xA5\xA4 ";  // danda
  });
}

const std::string& doc(int which) {
  static const std::string docs[] = {windows1252Doc(), shiftJisDoc(), gb18030Doc(), utf8Doc()};
  return docs[which];
}

const char* const kLabels[] = {"windows-1252", "shift_jis", "gb18030", "utf-8"};

// The decoder alone, fed in blocks of 4096 bytes as the reader feeds it.
void BM_Decode(benchmark::State& state) {
  const std::string& in = doc(static_cast<int>(state.range(0)));
  const auto* enc = Lookup(kLabels[state.range(0)]);
  std::string out, pending;
  out.reserve(in.size() * 2);
  for (auto _ : state) {
    auto d = enc->newDecoder();
    out.clear();
    pending.clear();
    for (std::size_t pos = 0; pos < in.size(); pos += 4096) {
      pending.append(in, pos, 4096);
      bool last = pos + 4096 >= in.size();
      pending.erase(0, d->decode(pending, last, out));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_Decode)->DenseRange(0, 3);

// Detection and the reader, end to end, as the parser reads a document.
void BM_NewReader(benchmark::State& state) {
  const std::string& in = doc(static_cast<int>(state.range(0)));
  std::vector<char> buf(4096);
  bool passThrough = false;
  for (auto _ : state) {
    dq::io::ViewReader src(in);
    auto r = markup::charset::NewReader(src, "");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    std::size_t total = 0;
    for (;;) {
      auto res = (*r)->read(buf);
      total += res.n;
      if (res.err) break;
    }
    benchmark::DoNotOptimize(total);
  }
  passThrough = markup::charset::DetermineEncoding(in, "").passThrough;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(kLabels[state.range(0)]) + (passThrough ? " (pass-through)" : ""));
}
BENCHMARK(BM_NewReader)->DenseRange(0, 3);

// A whole document made UTF-8 where it lies: declared UTF-8 is only checked.
void BM_DecodeInPlace(benchmark::State& state) {
  static const std::string docs[] = {document("utf-8", [](std::string& d, Rng& rng) {
                                       d += doc(3).substr(rng.below(1000) + 2000, 80);
                                     }),
                                     devanagariDoc()};
  std::string in = docs[state.range(0)];
  for (auto _ : state) {
    dq::Error err = markup::charset::DecodeInPlace(in, "");
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(in.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(state.range(0) == 0 ? "french" : "devanagari");
}
BENCHMARK(BM_DecodeInPlace)->DenseRange(0, 1);

// Detection alone over a document's first 1024 bytes: the prescan runs to
// the end of the preview when no declaration is found.
void BM_Detect(benchmark::State& state) {
  const std::string& in = doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(markup::charset::DetermineEncoding(in, "").encoding);
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_Detect)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
