// The command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/dropquay/options.h"

namespace dropquay {
namespace {

TEST(Options, Flags) {
  auto d = parseOptions({});
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.options.port, 80);
  EXPECT_EQ(d.options.uploadDir, "/mnt/onboard/dropquay");
  EXPECT_FALSE(d.options.webDir);

  auto all = parseOptions({"--port", "8080", "--upload-dir", "./uploads", "--web-dir=/w"});
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.options.port, 8080);
  EXPECT_EQ(all.options.uploadDir, "./uploads");
  EXPECT_EQ(all.options.webDir.value_or(""), "/w");
  EXPECT_TRUE(all.options.hosts.empty());
  EXPECT_EQ(parseOptions({"--host", "kobo.local", "--host=reader"}).options.hosts,
            (std::vector<std::string>{"kobo.local", "reader"}));
  EXPECT_EQ(parseOptions({"--port=0"}).options.port, 0);
  EXPECT_TRUE(parseOptions({"--help"}).options.help);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--port", "65536"}, {"--port", "-1"}, {"--bogus"},
           {"serve"}, {"--upload-dir="}, {"--help=1"}, {"--host"}, {"--host="}, {"--host", "a:80"}}) {
    EXPECT_NE(parseOptions(bad).error, "") << bad[0];
  }
  EXPECT_EQ(webDirBeside("/opt/dq/dropquay"), "/opt/dq/web");
}

}  // namespace
}  // namespace dropquay
