// The command line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/dropquay/options.h"
#include "tests/server/helpers.h"

namespace dropquay {
namespace {

namespace fs = std::filesystem;

TEST(Options, Flags) {
  // No arguments at all: these are the defaults, and webDir stays unset.
  auto d = parseOptions({});
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.options.port, 80);
  EXPECT_EQ(d.options.uploadDir, "/mnt/onboard/dropquay");
  EXPECT_FALSE(d.options.webDir);
  // 32u << 20 is 33554432 bytes, or 32 MiB.
  EXPECT_EQ(d.options.limits.maxDocumentSize, 32u << 20);
  EXPECT_EQ(d.options.limits.memoryBudget, 160u << 20);

  // Mixes both spellings, "--flag value" and "--flag=value". The size "4M" means 4 << 20 bytes,
  // while a plain number such as 20000 is taken as bytes.
  auto all = parseOptions({"--port", "8080", "--upload-dir", "./uploads", "--web-dir=/w", "--max-document-size",
                           "4M", "--memory-budget=20000"});
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.options.port, 8080);
  EXPECT_EQ(all.options.uploadDir, "./uploads");
  EXPECT_EQ(all.options.webDir.value_or(""), "/w");
  EXPECT_TRUE(all.options.hosts.empty());
  // A repeated --host adds to the list, in the order given.
  EXPECT_EQ(parseOptions({"--host", "kobo.local", "--host=reader"}).options.hosts,
            (std::vector<std::string>{"kobo.local", "reader"}));
  EXPECT_EQ(all.options.limits.maxDocumentSize, 4u << 20);
  EXPECT_EQ(all.options.limits.memoryBudget, 20000u);
  EXPECT_EQ(parseOptions({"--port=0"}).options.port, 0);
  EXPECT_TRUE(parseOptions({"--help"}).options.help);
  EXPECT_TRUE(parseOptions({"--version"}).options.version);
  // --address takes no value, so the "--port" after it is still read as a flag.
  auto addr = parseOptions({"--address", "--port", "8080"});
  EXPECT_TRUE(addr.options.address);
  EXPECT_EQ(addr.options.port, 8080);

  // The limits: the server's defaults, and each set.
  EXPECT_EQ(d.options.serverLimits, ServerLimits{});
  // Every value differs, so a flag stored in the wrong field fails the comparison below. Timeouts
  // are given in seconds and may have a fraction: "0.25" becomes 250 ms and "1.5" becomes 1500 ms.
  auto limits = parseOptions({"--max-connections", "20", "--max-per-address=2", "--header-timeout", "0.25",
                              "--idle-timeout=3", "--stall-timeout", "1.5", "--conversions", "4"});
  EXPECT_EQ(limits.error, "");
  EXPECT_TRUE(limits.options.serverLimits == (ServerLimits{20, 2, std::chrono::milliseconds(250), std::chrono::seconds(3),
                                                     std::chrono::milliseconds(1500), 4}));

  // Each must be refused with a message: missing or empty values, values given to plain switches,
  // stray words, malformed numbers, and values out of range. 65536 is one above the highest port;
  // a time needs a digit before its point and takes no unit.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--port"}, {"--port", "x"}, {"--port", "65536"}, {"--port", "-1"}, {"--bogus"},
           {"serve"}, {"--upload-dir="}, {"--help=1"}, {"--address=1"}, {"--host"}, {"--host="},
           {"--host", "a:80"}, {"--max-document-size", "big"}, {"--memory-budget=0"}, {"--conversions", "0"},
           {"--conversions", "33"}, {"--max-per-address", "-2"}, {"--max-connections", "1e3"},
           {"--idle-timeout", "0"}, {"--stall-timeout", "1.2.3"}, {"--header-timeout", ".5"},
           {"--header-timeout", "100000"}, {"--idle-timeout", "5s"}}) {
    EXPECT_NE(parseOptions(bad).error, "") << bad[0];
  }
  // The program's own name is replaced by "web" in its folder.
  EXPECT_EQ(webDirBeside("/opt/dq/dropquay"), "/opt/dq/web");
}

// The page beside the program wins over an installed tree's; with neither,
// the one beside it is named all the same (its files then answer 404).
TEST(Options, WebDirBesideThenInstalled) {
  // The folders are created step by step, so the order of the checks matters: neither exists, then
  // only the installed one, then both. The program file itself is never created.
  dqtest::TempDir root;
  const std::string exe = root / "prefix/bin/dropquay";
  fs::create_directories(root / "prefix/bin");
  EXPECT_EQ(findWebDir(exe), root / "prefix/bin/web");
  fs::create_directories(root / "prefix/share/dropquay/web");
  EXPECT_EQ(findWebDir(exe), root / "prefix/share/dropquay/web");
  fs::create_directories(root / "prefix/bin/web");
  EXPECT_EQ(findWebDir(exe), root / "prefix/bin/web");
}

}  // namespace
}  // namespace dropquay
