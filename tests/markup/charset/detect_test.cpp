/*
 * Pins down the order in which DetermineEncoding weighs its evidence: a byte order mark, then the
 * charset of the content type, an XML declaration, a meta tag, and last a guess from the bytes,
 * with windows-1252 as the fallback. Tables of rows go through check() one at a time, and many
 * rows name different encodings in rival places, so that the expected name tells which rule won.
 * The closing test compares generated noise with a longer copy of itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/base/quote.h"
#include "markup/charset/charset.h"

namespace markup::charset {
namespace {

struct Case {
  std::string preview;
  std::string contentType;
  // The canonical name, not the label as declared: a preview that says gb2312 is listed as gbk.
  const char* name;
  // True in the rows decided by a byte order mark or a usable content type; declarations inside
  // the document and the UTF-8 guess stay uncertain.
  bool certain;
  // Expected where UTF-8 is guessed from the bytes or replaces a declared UTF-16; a UTF-8 byte
  // order mark gives utf-8 too but leaves this false.
  bool passThrough;
};

// The ASSERT leaves only this function, so after a null encoding the caller's loop still goes on
// to the next row.
void check(const Case& c) {
  Detection d = DetermineEncoding(c.preview, c.contentType);
  std::string what = dq::quote(c.preview.substr(0, 120)) + " / " + dq::quote(c.contentType);
  ASSERT_NE(d.encoding, nullptr) << what;
  EXPECT_EQ(d.name, c.name) << what;
  EXPECT_EQ(d.certain, c.certain) << what;
  EXPECT_EQ(d.passThrough, c.passThrough) << what;
  if (d.passThrough) {
    EXPECT_EQ(d.encoding->name, "utf-8") << what;
  } else {
    EXPECT_EQ(d.encoding->name, d.name) << what;
  }
}

// The mark beats its rivals: EF BB BF wins over koi8-r in the XML declaration and big5 in the
// content type together.
TEST(DetermineEncoding, ByteOrderMarkComesFirst) {
  const Case cases[] = {
      {"\xFE\xFF\0<", "", "utf-16be", true, false},
      {"\xFF\xFE<\0", "", "utf-16le", true, false},
      {"\xEF\xBB\xBF<html>", "", "utf-8", true, false},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"koi8-r\"?>", "text/html; charset=big5", "utf-8", true, false},
      {"\xFF\xFE<meta charset=\"koi8-r\">", "", "utf-16le", true, false},
      // A mark after the first byte is no mark.
      {" \xEF\xBB\xBF<p>", "", "utf-8", false, true},
  };
  for (const Case& c : cases) check(c);
}

// A usable charset here outranks the document, as shift_jis over the declared big5 shows. An
// unknown label, a malformed media type or a repeated parameter makes the header count for
// nothing: given both big5 and gbk, neither is taken.
TEST(DetermineEncoding, ContentType) {
  const Case cases[] = {
      {"<p>", "text/html; charset=KOI8-R", "koi8-r", true, false},
      {"<?xml version=\"1.0\" encoding=\"big5\"?>", "text/html;charset=\"shift_jis\"", "shift_jis", true, false},
      // No UTF-16 substitution here.
      {"<p>", "text/html; charset=utf-16", "utf-16le", true, false},
      // Nothing usable: the later rules decide.
      {"<p>", "text/html; charset=bogus", "windows-1252", false, false},
      {"<p>", "text/html", "windows-1252", false, false},
      {"<meta charset=\"euc-kr\">", "not a media type; charset=big5", "euc-kr", false, false},
      {"<p>", "text/html; charset=big5; charset=gbk", "windows-1252", false, false},
  };
  for (const Case& c : cases) check(c);
}

// The declaration is matched strictly: case-sensitive, from the very first byte, with version,
// encoding and standalone in that order, paired quotes and a closing ?>. Version 1.10 passes,
// while 1. and 2.0 do not. One mismatch, even in standalone, discards the encoding as well.
TEST(DetermineEncoding, XmlDeclaration) {
  // Differs from the encodings in the declarations, so iso-8859-2 as the result proves that the
  // declaration was rejected, and koi8-r that it beat the meta tag.
  const std::string meta = "<meta charset=\"iso-8859-2\">";
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>", "", "windows-1252", false, false},
      {"<?xml version='1.1' encoding='KOI8-R'?>" + meta, "", "koi8-r", false, false},
      {"<?xml\tversion = \"1.0\"\r\nencoding\n=\t'euc-jp' standalone = \"yes\" ?>", "", "euc-jp", false, false},
      {"<?xml version=\"1.10\" encoding=\"x-mac-cyrillic\" standalone='no'?>", "", "x-mac-cyrillic", false, false},
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\xE3\x81\x82", "", "shift_jis", false, false},
      // A declaration readable as ASCII rules UTF-16 out: UTF-8, passed through.
      {"<?xml version=\"1.0\" encoding=\"utf-16\"?>", "", "utf-8", false, true},
      {"<?xml version=\"1.0\" encoding=\"UTF-16BE\"?><p>caf\xE9</p>", "", "utf-8", false, true},
      // Not recognised, so the meta prescan decides.
      {" <?xml version=\"1.0\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"\n<?xml version=\"1.0\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?XML version=\"1.0\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" Encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"2.0\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\"encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml encoding=\"koi8-r\" version=\"1.0\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"koi8-r'?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"8859-1\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"koi8 r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\">" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\" standalone=\"maybe\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" standalone=\"yes\" encoding=\"koi8-r\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"x-unknown\"?>" + meta, "", "iso-8859-2", false, false},
      {"<?xml version=\"1.0\" encoding=\"koi8-r\"", "", "windows-1252", false, false},
      // No encoding named: all ASCII is windows-1252, valid UTF-8 passes through.
      {"<?xml version=\"1.0\"?><p>plain</p>", "", "windows-1252", false, false},
      {"<?xml version=\"1.0\"?><p>caf\xC3\xA9</p>", "", "utf-8", false, true},
  };
  for (const Case& c : cases) check(c);
}

TEST(DetermineEncoding, MetaPrescan) {
  // The rows padded with spaces rest on the tag being 23 bytes long: after 1000 spaces it ends at
  // 1023 and is read, after 1010 it would end at 1033, past the 1024 bytes examined.
  const Case cases[] = {
      {"<meta charset=\"koi8-r\">", "", "koi8-r", false, false},
      {"<META CHARSET=\"KOI8-R\"/>", "", "koi8-r", false, false},
      {"<meta charset=koi8-r/>", "", "windows-1252", false, false},  // the slash stays in the value
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">", "", "koi8-r", false, false},
      {"<meta content='text/html;charset=\"koi8-r\"' http-equiv=CONTENT-TYPE>", "", "koi8-r", false, false},
      {"<meta http-equiv=\"content-type\" content=\"charset; charset =  euc-kr;x\">", "", "euc-kr", false, false},
      // UTF-16 named in a document read as ASCII means UTF-8, passed through.
      {"<meta charset=\"utf-16be\">", "", "utf-8", false, true},
      {"<meta charset=\" UTF-16 \">", "", "utf-8", false, true},
      {"<meta http-equiv=\"CONTENT-type\" content=\"text/html; charset=utf-16\">", "", "utf-8", false, true},
      // content without the pragma decides nothing.
      {"<meta content=\"text/html; charset=iso-8859-2\">", "", "windows-1252", false, false},
      {"<meta content=\"text/html; charset=iso-8859-2\" name=\"x\">\xC3\xA9.", "", "utf-8", false, true},
      // Repeated attribute names: the first counts.
      {"<meta charset=\"koi8-r\" charset=\"iso-8859-2\">", "", "koi8-r", false, false},
      {"<meta http-equiv=\"refresh\" http-equiv=\"content-type\" content=\"charset=koi8-r\">", "", "windows-1252",
       false, false},
      // A charset attribute replaces what content found, even with nothing.
      {"<meta http-equiv=\"content-type\" content=\"charset=koi8-r\" charset=\"euc-kr\">", "", "euc-kr", false, false},
      {"<meta http-equiv=\"content-type\" content=\"charset=koi8-r\" charset=\"bogus\"><meta charset=big5>", "",
       "big5", false, false},
      // Once charset has failed, content may still find one, and needs the pragma.
      {"<meta charset=\"bogus\" content=\"charset=koi8-r\" http-equiv=\"content-type\">", "", "koi8-r", false, false},
      {"<meta charset=\"bogus\" content=\"charset=koi8-r\">", "", "windows-1252", false, false},
      // Broken extraction: no "=", an unmatched quote.
      {"<meta http-equiv=\"content-type\" content=\"charset koi8-r\">", "", "windows-1252", false, false},
      {"<meta http-equiv=\"content-type\" content=\"charset='koi8-r\">", "", "windows-1252", false, false},
      // Only meta tags, outside comments, whole within the preview.
      {"<!-- <meta charset=\"koi8-r\"> --><meta charset=\"big5\">", "", "big5", false, false},
      {"<metax charset=\"koi8-r\"><meta charset=\"big5\">", "", "big5", false, false},
      {"</meta charset=\"koi8-r\"><meta charset=\"big5\">", "", "big5", false, false},
      {"<p>text</p><meta charset=\"koi8-r\"", "", "windows-1252", false, false},
      {std::string(1100, ' ') + "<meta charset=\"koi8-r\">", "", "windows-1252", false, false},
      {std::string(1000, ' ') + "<meta charset=\"koi8-r\">", "", "koi8-r", false, false},
      {std::string(1010, ' ') + "<meta charset=\"koi8-r\">", "", "windows-1252", false, false},
      // The first usable meta wins; a bogus one is passed over.
      {"<meta charset=\"bogus\"><meta charset=\"gb2312\"><meta charset=\"big5\">", "", "gbk", false, false},
  };
  for (const Case& c : cases) check(c);
}

// With nothing declared, windows-1252 is the answer both for pure ASCII and for invalid UTF-8.
// Validity is strict: ED A0 80, an encoded surrogate, and C0 AF, an overlong form, both fail.
TEST(DetermineEncoding, Utf8GuessAndDefault) {
  // Sized so that the preview limit cuts a character: C3 A9 and 1021 letters make 1023 bytes, so
  // E2 is byte 1024 and the 82 after it falls outside.
  std::string ascii1021(1021, 'a');
  // Trimming explains the short rows: abc C3 A9 loses its only non-ASCII character and is left as
  // plain ASCII, while C3 A9 z C3 A9 keeps the first one. A final FF is dropped too, but with a z
  // after it, it stays and spoils the guess.
  const Case cases[] = {
      {"", "", "windows-1252", false, false},
      {"<p>only ascii</p>", "", "windows-1252", false, false},
      {"<p>caf\xC3\xA9</p>", "", "utf-8", false, true},
      {"<p>\xF0\x9F\x98\x80</p>", "", "utf-8", false, true},
      {"<p>caf\xE9</p>", "", "windows-1252", false, false},
      {"<p>\xED\xA0\x80</p>", "", "windows-1252", false, false},
      {"<p>\xC0\xAF</p>", "", "windows-1252", false, false},
      // A sequence cut off at the end of the preview is dropped first ...
      {"\xC3\xA9" + ascii1021 + "\xE2\x82", "", "utf-8", false, true},
      {"\xC3\xA9" + std::string(1019, 'a') + "\xF0\x9F\x98", "", "utf-8", false, true},
      // ... and so is a whole one that starts in the last three bytes.
      {"abc\xC3\xA9", "", "windows-1252", false, false},
      {"\xC3\xA9z\xC3\xA9", "", "utf-8", false, true},
      // Four continuation bytes at the end are not cut, and are invalid.
      {"\xC3\xA9\x80\x80\x80\x80", "", "windows-1252", false, false},
      {"\xC3\xA9z\xFF", "", "utf-8", false, true},
      {"\xC3\xA9z\xFFz", "", "windows-1252", false, false},
      // Bytes beyond the first 1024 are not looked at.
      {std::string(1024, 'a') + "\xC3\xA9", "", "windows-1252", false, false},
      {"\xC3\xA9" + std::string(1022, 'a') + "\xFF", "", "utf-8", false, true},
  };
  for (const Case& c : cases) check(c);
}

// Markup-like noise: whatever it holds, detection names a real encoding and
// never looks past the first 1024 bytes.
TEST(DetermineEncoding, ArbitraryPreviews) {
  const char* pieces[] = {"<meta ", "charset=", "\"utf-16\"", "'koi8-r'", "content=\"text/html; charset=big5\"",
                          "http-equiv=content-type ", ">", "/>", "<!--", "-->", "<?xml version=\"1.0\" ",
                          "encoding=\"gbk\"?>", "\xC3\xA9", "\xE2\x82", "\xFF", " ", "\n", "<", "\"", "'", "=", "&#"};
  // The fixed seed gives the same 300 previews on each run, so a failure can be repeated.
  std::uint32_t state = 7;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the upper 16 are used. From
    // 7 the first state is 3429651764, which gives 52332, and 52332 % 22 picks index 16, the
    // newline.
    return state >> 16;
  };
  for (int round = 0; round < 300; ++round) {
    std::string preview;
    while (preview.size() < 1024) preview += pieces[next() % (sizeof pieces / sizeof *pieces)];
    // The last piece may overshoot; cutting to exactly 1024 puts the tail appended below just
    // outside the preview.
    preview.resize(1024);
    Detection d = DetermineEncoding(preview, "");
    ASSERT_NE(d.encoding, nullptr) << dq::quote(preview);
    EXPECT_NE(Lookup(d.name), nullptr) << dq::quote(preview);
    // The tail is chosen to show if it were read: it declares euc-jp, and its FF is never valid in
    // UTF-8.
    Detection longer = DetermineEncoding(preview + "<meta charset=\"euc-jp\">\xFF", "");
    EXPECT_EQ(longer.name, d.name) << dq::quote(preview);
    EXPECT_EQ(longer.passThrough, d.passThrough) << dq::quote(preview);
  }
}

}  // namespace
}  // namespace markup::charset
