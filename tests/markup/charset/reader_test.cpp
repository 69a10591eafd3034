#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "markup/charset/charset.h"
#include "tests/markup/charset/testutil.h"

namespace markup::charset {
namespace {

using dq::io::ReadResult;

// Hands out its bytes in pieces of the given sizes (cycling), optionally
// answering with nothing in between, then an error or the end.
class ScriptedReader final : public dq::io::Reader {
 public:
  ScriptedReader(std::string data, std::vector<std::size_t> pieces, dq::Error end = dq::io::eof())
      : data_(std::move(data)), pieces_(std::move(pieces)), end_(std::move(end)) {}

  ReadResult read(std::span<char> buf) override {
    maxAsked = std::max(maxAsked, buf.size());
    if (emptyEvery && ++calls % emptyEvery == 0) return {0, dq::Error()};
    if (pos_ == data_.size()) return {0, end_};
    std::size_t n = std::min({buf.size(), data_.size() - pos_, pieces_[k_++ % pieces_.size()]});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (endWithLastBytes && pos_ == data_.size()) return {n, end_};
    return {n, dq::Error()};
  }

  std::size_t maxAsked = 0;
  int emptyEvery = 0;
  bool endWithLastBytes = false;  // the end comes with the last bytes, not after them
  int calls = 0;

 private:
  std::string data_;
  std::vector<std::size_t> pieces_;
  dq::Error end_;
  std::size_t pos_ = 0, k_ = 0;
};

// Reads r to its end through a buffer of `chunk` bytes.
dq::Error readThrough(dq::io::Reader& r, std::size_t chunk, std::string& out) {
  std::vector<char> buf(chunk);
  for (int empty = 0; empty < 1000;) {
    ReadResult res = r.read(buf);
    out.append(buf.data(), res.n);
    if (res.err) return res.err.is(dq::io::eof()) ? dq::Error() : res.err;
    empty = res.n ? 0 : empty + 1;
  }
  return dq::Error("reader made no progress");
}

std::string shiftJisDocument() {
  // Two-byte characters at odd offsets, so that block edges cut them.
  std::string doc = "<html><head><meta charset=\"shift_jis\"></head><body><p>x";
  for (int i = 0; i < 6000; ++i) doc += i % 50 == 0 ? "\xA1\n" : "\x82\xA0\x88\x9F";
  return doc + "</p></body></html>";
}

TEST(NewReader, DecodesWhateverThePieces) {
  struct Case {
    const char* what;
    std::string doc;
    const char* label;
  };
  std::string w1252 = "<p>";
  for (int i = 0; i < 3000; ++i) w1252 += "caf\xE9 \x93quoted\x94 ";
  std::string gb = "<meta charset=\"gb18030\">";
  for (int i = 0; i < 3000; ++i) gb += "\x81\x30\x81\x30\xB0\xA1z";
  const Case cases[] = {
      {"windows-1252", w1252, "windows-1252"},
      {"shift_jis", shiftJisDocument(), "shift_jis"},
      {"gb18030", gb, "gb18030"},
      {"short", "<p>caf\xE9</p>", "windows-1252"},
      {"utf-8 mark", "\xEF\xBB\xBF<p>\xFF" + std::string(5000, 'a') + "\xE2\x82", "utf-8"},
  };
  const std::vector<std::vector<std::size_t>> pieces = {{1 << 20}, {1}, {7, 1, 4093, 3}, {1023, 2, 5000}};
  for (const Case& c : cases) {
    const std::string want = testing::decodeWhole(c.label, c.doc);
    for (const auto& p : pieces) {
      for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4096), std::size_t(100000)}) {
        ScriptedReader src(c.doc, p);
        src.emptyEvery = 5;
        auto r = NewReader(src, "");
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
        std::string got;
        ASSERT_TRUE(readThrough(**r, chunk, got).ok()) << c.what;
        ASSERT_EQ(got, want) << c.what << " pieces " << p[0] << " chunk " << chunk;
        EXPECT_LE(src.maxAsked, 4096u) << c.what;
      }
    }
  }
}

TEST(NewReader, UndeclaredAsciiStartLetsTheFirstNonAsciiBytesDecide) {
  // Nothing in an ASCII first kilobyte says what follows; the first non-ASCII
  // stretch gets the UTF-8 guess, so later UTF-8 text is not garbled.
  const std::string pad(2000, 'a');
  const std::string curly = "\xE2\x80\x9Cquoted\xE2\x80\x9D it\xE2\x80\x99s";
  const std::string cp1252 = "\x93quoted\x94 it\x92s";
  const std::string cp1252AsUtf8 = "\xE2\x80\x9Cquoted\xE2\x80\x9D it\xE2\x80\x99s";
  struct Case {
    const char* what;
    std::string doc, want;
  } cases[] = {
      {"utf-8 after the preview", "<p>" + pad + curly + "</p>", "<p>" + pad + curly + "</p>"},
      {"windows-1252 after the preview", "<p>" + pad + cp1252 + "</p>", "<p>" + pad + cp1252AsUtf8 + "</p>"},
      {"character across the preview's end", std::string(1022, 'b') + "\xC3\xA9t\xC3\xA9",
       std::string(1022, 'b') + "\xC3\xA9t\xC3\xA9"},
      {"short document ending in a character", "<p>caf\xC3\xA9", "<p>caf\xC3\xA9"},
      {"declared windows-1252 still wins", "<meta charset=\"windows-1252\">" + pad + "\xC3\xA9",
       "<meta charset=\"windows-1252\">" + pad + "\xC3\x83\xC2\xA9"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
      ScriptedReader src(c.doc, {piece});
      auto r = NewReader(src, "");
      ASSERT_TRUE(r.ok()) << c.what;
      std::string got;
      ASSERT_TRUE(readThrough(**r, 7, got).ok()) << c.what;
      EXPECT_EQ(got, c.want) << c.what << " piece " << piece;
    }
  }
  EXPECT_EQ(DetermineEncoding("<p>" + pad, "").name, "windows-1252");
}

TEST(NewReader, DeferredChoiceDoesNotDependOnHowTheSourceEnds) {
  // The first non-ASCII byte starts a stretch that is the rest of the
  // document, up to a kilobyte long, ending in a cut-off UTF-8 sequence: it is
  // not UTF-8, whether the source reports its end with the last bytes or after.
  const std::string pad(1500, 'a');
  for (std::size_t tail : {std::size_t(1023), std::size_t(1024)}) {
    const std::string rest = "\xC3\xA9" + std::string(tail - 4, 'b') + "\xE2\x82";
    const std::string doc = pad + rest;
    const std::string want = pad + testing::decodeWhole("windows-1252", rest);
    for (bool endWithLastBytes : {false, true}) {
      for (std::size_t piece : {std::size_t(1), std::size_t(1500), std::size_t(4096)}) {
        ScriptedReader src(doc, {piece});
        src.endWithLastBytes = endWithLastBytes;
        auto r = NewReader(src, "");
        ASSERT_TRUE(r.ok());
        std::string got;
        ASSERT_TRUE(readThrough(**r, 4096, got).ok());
        EXPECT_EQ(got, want) << "tail " << tail << " end with last bytes " << endWithLastBytes << " piece " << piece;
      }
    }
  }
}

TEST(NewReader, PassThroughLeavesBytesAlone) {
  // Valid UTF-8 in the preview; what follows is passed on as it is.
  std::string doc = "<p>\xC3\xA9t\xC3\xA9</p>" + std::string(2000, 'x') + "\xFF\xE9 broken \xC3";
  ScriptedReader src(doc, {100});
  auto r = NewReader(src, "");
  ASSERT_TRUE(r.ok());
  std::string got;
  ASSERT_TRUE(readThrough(**r, 333, got).ok());
  EXPECT_EQ(got, doc);
}

TEST(NewReader, DocumentsThatDecodeToNothingForLong) {
  // Nearly every block decodes to nothing; the reader must not look stuck,
  // also when the source now and then answers with nothing.
  struct Case {
    const char* what;
    std::string doc;
    std::string want;
  };
  std::string escapes = "<meta charset=\"iso-2022-jp\">";
  for (int i = 0; i < 20000; ++i) escapes += "\x1B(B";
  const Case cases[] = {
      {"replacement", "<meta charset=\"iso-2022-kr\">" + std::string(2 << 20, 'a'), testing::kFFFD},
      {"escapes", escapes + "z", "z"},
  };
  for (const Case& c : cases) {
    for (int emptyEvery : {0, 3}) {
      ScriptedReader src(c.doc, {emptyEvery ? 64u : 1u << 20});
      src.emptyEvery = emptyEvery;
      auto r = NewReader(src, "");
      ASSERT_TRUE(r.ok());
      std::string got;
      dq::Error err = dq::io::readAll(**r, got);
      ASSERT_TRUE(err.ok()) << c.what << " " << emptyEvery << ": " << err.message();
      EXPECT_EQ(got.substr(got.size() - c.want.size()), c.want) << c.what << " " << emptyEvery;
    }
  }
}

TEST(NewReader, ContentTypeIsUsed) {
  ScriptedReader src("<p>\xC1\xC2</p>", {64});
  auto r = NewReader(src, "text/html; charset=koi8-r");
  ASSERT_TRUE(r.ok());
  std::string got;
  ASSERT_TRUE(readThrough(**r, 64, got).ok());
  EXPECT_EQ(got, "<p>\xD0\xB0\xD0\xB1</p>");
}

TEST(NewReader, Failures) {
  {
    ScriptedReader src("", {1});
    auto r = NewReader(src, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), dq::io::eof());
  }
  {
    // An error before 1024 bytes are in hand is the source's own.
    dq::Error broken("disk on fire");
    ScriptedReader src(std::string(1023, 'a'), {100}, broken);
    auto r = NewReader(src, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), broken);
  }
  {
    // After the preview, the error reaches the caller after the bytes before it.
    dq::Error broken("disk on fire");
    std::string doc = std::string(1500, 'a') + "\xE9";
    ScriptedReader src(doc, {700}, broken);
    auto r = NewReader(src, "");
    ASSERT_TRUE(r.ok());
    std::string got;
    EXPECT_EQ(readThrough(**r, 512, got), broken);
    EXPECT_EQ(got, std::string(1500, 'a') + "\xC3\xA9");
  }
  {
    // A source that never answers does not hang detection.
    ScriptedReader src("abc", {1});
    src.emptyEvery = 1;
    auto r = NewReader(src, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "multiple Read calls return no data or error");
  }
  {
    // Nor does one that falls silent after the preview; the bytes before
    // still come out.
    struct Silent final : dq::io::Reader {
      bool given = false;
      ReadResult read(std::span<char> buf) override {
        if (given) return {0, dq::Error()};
        given = true;
        std::size_t n = std::min<std::size_t>(buf.size(), 1024);
        std::memset(buf.data(), 'a', n);
        buf[n - 1] = '\xE9';
        return {n, dq::Error()};
      }
    } src;
    auto r = NewReader(src, "");
    ASSERT_TRUE(r.ok());
    std::string got;
    EXPECT_EQ(readThrough(**r, 512, got).message(), "multiple Read calls return no data or error");
    EXPECT_EQ(got, std::string(1023, 'a') + "\xC3\xA9");
  }
}

// The whole-document decoding gives what the streaming reader gives, in
// every way the reader can go; bytes that are UTF-8 already stay in place.
TEST(DecodeInPlace, YieldsWhatTheReaderYields) {
  const std::string pad(2000, 'a');
  std::string w1252 = "<p>";
  for (int i = 0; i < 3000; ++i) w1252 += "caf\xE9 \x93quoted\x94 ";
  struct Case {
    const char* what;
    std::string doc;
    const char* contentType;
    bool inPlace;
  };
  const Case cases[] = {
      {"guessed utf-8, broken bytes later passed on", "<p>\xC3\xA9t\xC3\xA9</p>" + pad + "\xFF\xE9 \xC3", "", true},
      {"declared utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\"?><p>\xE0\xA4\x86" + pad + "\xF0\x9F\x98\x80</p>", "",
       true},
      {"declared utf-8, broken", "<meta charset=\"utf-8\"><p>" + pad + "\xE0\xA4\xFF\xC3", "", false},
      {"utf-8 mark, broken", "\xEF\xBB\xBF<p>\xFF" + std::string(5000, 'a') + "\xE2\x82", "", false},
      {"declared windows-1252", w1252, "", false},
      {"shift_jis", shiftJisDocument(), "", false},
      {"content type", "<p>\xC1\xC2</p>", "text/html; charset=koi8-r", false},
      {"all ascii, undeclared", "<p>" + pad + "</p>", "", true},
      {"utf-8 after an ascii preview", "<p>" + pad + "\xE2\x80\x9Cq\xE2\x80\x9D</p>", "", true},
      {"windows-1252 after an ascii preview", "<p>" + pad + "\x93q\x94 it\x92s</p>", "", false},
      {"character across the preview's end", std::string(1022, 'b') + "\xC3\xA9t\xC3\xA9", "", true},
      {"cut-off stretch of 1023", pad + "\xC3\xA9" + std::string(1019, 'b') + "\xE2\x82", "", false},
      {"cut-off stretch of 1024", pad + "\xC3\xA9" + std::string(1020, 'b') + "\xE2\x82", "", false},
      {"stretch longer than a kilobyte", pad + "\xC3\xA9" + std::string(1030, 'b') + "\xE2\x82", "", true},
  };
  for (const Case& c : cases) {
    ScriptedReader src(c.doc, {4096});
    auto r = NewReader(src, c.contentType);
    ASSERT_TRUE(r.ok()) << c.what;
    std::string want;
    ASSERT_TRUE(dq::io::readAll(**r, want).ok()) << c.what;

    std::string doc = c.doc;
    const char* before = doc.data();
    ASSERT_TRUE(DecodeInPlace(doc, c.contentType).ok()) << c.what;
    EXPECT_EQ(doc, want) << c.what;
    EXPECT_EQ(doc.data() == before, c.inPlace) << c.what;
  }
  std::string empty;
  EXPECT_EQ(DecodeInPlace(empty, ""), dq::io::eof());
}

}  // namespace
}  // namespace markup::charset
