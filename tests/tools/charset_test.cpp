// lumquist-dev decode and encoding, run as a program: the bytes on stdout,
// the error line and the exit status.
#include <string>
#include <vector>

#include "tests/tools/devtool_run.h"

namespace {

using Outcome = devtool_test::Result;

// Runs the decode and encoding commands over tables of short byte strings and compares the whole
// outcome, status, stdout and stderr at once, with the expected one. Each row's bytes are written
// to a scratch file whose path becomes the last argument, so a row lists only what comes before
// FILE.
class CharsetTool : public devtool_test::DevToolTest {
 protected:
  // Writes bytes to a file and runs `lumquist-dev ARGS FILE`.
  Outcome run(std::vector<std::string> args, const std::string& bytes) {
    // With "decode" alone in args this makes the path the only argument, one short of LABEL FILE,
    // which is how that row gets the usage error and status 2.
    args.push_back(file("in", bytes));
    return DevToolTest::run(args);
  }
};

TEST_F(CharsetTool, Decode) {
  const struct {
    std::vector<std::string> args;
    std::string in;
    Outcome want;
  } rows[] = {
      {{"decode", "shift_jis"}, "\x82\xA0z\x81", {0, "\xE3\x81\x82z\xEF\xBF\xBD", ""}},
      {{"decode", " Shift_JIS\t"}, "\x82\xA0", {0, "\xE3\x81\x82", ""}},
      // NUL bytes come out as they are.
      {{"decode", "utf-16le"}, std::string("A\0\0\0", 4), {0, std::string("A\0", 2), ""}},
      {{"decode", "x-user-defined"}, "\x80\xFF", {0, "\xEF\x9E\x80\xEF\x9F\xBF", ""}},
      {{"decode", "replacement"}, "", {0, "", ""}},
      {{"decode", "iso-2022-kr"}, "abc", {0, "\xEF\xBF\xBD", ""}},
      {{"decode", "bogus"}, "x", {1, "", "lumquist-dev: unknown encoding label \"bogus\"\n"}},
      {{"decode"}, "x", {2, "", "usage: lumquist-dev decode LABEL FILE\n"}},
      {{"encoding", "extra"}, "x", {2, "", "usage: lumquist-dev encoding FILE\n"}},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.args, r.in), r.want) << ::testing::PrintToString(r.args);
}

// The name printed is the canonical one: an ISO-8859-1 label gives windows-1252. That row also
// shows the XML declaration winning over the meta element's koi8-r.
TEST_F(CharsetTool, Encoding) {
  const struct {
    std::string in;
    const char* name;
  } rows[] = {
      {"\xFE\xFF\0<", "utf-16be"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><meta charset=\"koi8-r\">", "windows-1252"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">", "koi8-r"},
      {"<meta charset=\"utf-16\">", "utf-8"},
      {"<p>caf\xC3\xA9.</p>", "utf-8"},
      {"<p>caf\xE9.</p>", "windows-1252"},
  };
  for (const auto& r : rows) EXPECT_EQ(run({"encoding"}, r.in), (Outcome{0, std::string(r.name) + "\n", ""})) << r.in;
}

}  // namespace
