// lumquist on many books: which it leaves alone, where it finds them, what it
// tells scripts and terminals, and how it ends.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <sstream>

#include "tests/cmd/lumquist/fixture.h"

namespace {

using namespace lumquist_test;

// Sets a file's modification time to `seconds` after an arbitrary fixed time.
void setTime(const fs::path& p, int seconds) {
  const timespec t[2] = {{1700000000 + seconds, 0}, {1700000000 + seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(LumquistTest, LeavesExistingOrUpToDateOutputsAloneWhenAsked) {
  writeBook(dir_ / "a.epub");
  setTime(dir_ / "a.epub", 0);
  const char* const kEarlier = "an earlier output";
  struct Case {
    std::vector<std::string> flags;
    std::optional<int> outputTime;  // none: no output yet
    std::string skipped;            // the reason, or empty when converted
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{}, 10, ""},  // replaced, as without any flag
      {{"-n"}, 10, "exists"},
      {{"--no-clobber"}, -10, "exists"},
      {{"--no-clobber"}, std::nullopt, ""},
      {{"--skip-up-to-date"}, 10, "up to date"},
      {{"--skip-up-to-date"}, -10, ""},
      {{"--skip-up-to-date"}, 0, ""},  // not newer
      {{"--skip-up-to-date"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string shown = ::testing::PrintToString(c.flags) + " output at " +
                        (c.outputTime ? std::to_string(*c.outputTime) : "none");
    fs::remove(dir_ / "a.kepub.epub");
    if (c.outputTime) {
      spit(dir_ / "a.kepub.epub", kEarlier);
      setTime(dir_ / "a.kepub.epub", *c.outputTime);
    }
    std::vector<std::string> args = c.flags;
    args.push_back("a.epub");
    Result r = run(args);
    EXPECT_EQ(r.status, 0) << shown << r.err;
    EXPECT_EQ(r.err, "") << shown;
    if (c.skipped.empty()) {
      EXPECT_NE(entry(dir_ / "a.kepub.epub", "OEBPS/ch1.xhtml").find("koboSpan"), std::string::npos) << shown;
      EXPECT_EQ(r.out.rfind("a.epub -> a.kepub.epub (", 0), 0u) << shown << r.out;
      EXPECT_NE(r.out.find("s)\n"), std::string::npos) << shown << r.out;
    } else {
      EXPECT_EQ(slurp(dir_ / "a.kepub.epub"), kEarlier) << shown;
      EXPECT_EQ(r.out, "a.epub -> a.kepub.epub (skipped: " + c.skipped + ")\n") << shown;
    }
  }

  // An unpacked book is as new as its newest file, whatever its folders say.
  for (const auto& [name, data] : bookFiles()) spit(dir_ / "unpacked" / name, data);
  for (const auto& [name, data] : bookFiles()) setTime(dir_ / "unpacked" / name, 0);
  for (const char* d : {"unpacked/META-INF", "unpacked/OEBPS", "unpacked"}) setTime(dir_ / d, 0);
  spit(dir_ / "unpacked.kepub.epub", kEarlier);
  setTime(dir_ / "unpacked.kepub.epub", 10);
  Result r = run({"--skip-up-to-date", "unpacked"});
  EXPECT_EQ(r.out, "unpacked -> unpacked.kepub.epub (skipped: up to date)\n");
  setTime(dir_ / "unpacked/OEBPS/ch1.xhtml", 20);
  setTime(dir_ / "unpacked/OEBPS", 0);
  r = run({"--skip-up-to-date", "unpacked"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(dir_ / "unpacked.kepub.epub"), kEarlier);
}

TEST_F(LumquistTest, ReadsItsInputsFromAList) {
  writeBook(dir_ / "a.epub");
  writeBook(dir_ / "sub dir/b.epub");
  writeBook(dir_ / "new\nline.epub");
  writeBook(dir_ / "c.epub");
  using Names = std::set<std::string>;
  struct Case {
    std::string list;
    std::vector<std::string> args;  // "list" is the list as a file; "-" reads it from standard input
    Names made;                     // relative to the scratch folder
  };
  const Case cases[] = {
      {"a.epub\nsub dir/b.epub\n", {"--from-file", "list"}, {"a.kepub.epub", "sub dir/b.kepub.epub"}},
      {"a.epub\n\nsub dir/b.epub", {"--from-file=-"}, {"a.kepub.epub", "sub dir/b.kepub.epub"}},
      {std::string("a.epub\0new\nline.epub\0", 21), {"-0", "--from-file", "-"}, {"a.kepub.epub", "new\nline.kepub.epub"}},
      {std::string("\0sub dir/b.epub", 15), {"--null", "--from-file", "list"}, {"sub dir/b.kepub.epub"}},
      {"a.epub\n", {"c.epub", "--from-file", "list"}, {"a.kepub.epub", "c.kepub.epub"}},
      {"", {"--from-file", "list"}, {}},  // nothing found: nothing to do
  };
  for (const Case& c : cases) {
    std::string shown = ::testing::PrintToString(c.list) + " " + ::testing::PrintToString(c.args);
    spit(capture_ / "list", c.list);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a == "list") a = (capture_ / "list").string();
    }
    dqtest::SpawnOptions o;
    o.stdinFile = capture_ / "list";
    dqtest::Finished r = spawn(args, o);
    EXPECT_EQ(r.status, 0) << shown << r.err;
    std::size_t done = 0;
    for (std::size_t at = 0; (at = r.out.find(" -> ", at)) != std::string::npos; ++at) ++done;
    EXPECT_EQ(done, c.made.size()) << shown << r.out;
    for (const char* out : {"a.kepub.epub", "sub dir/b.kepub.epub", "new\nline.kepub.epub", "c.kepub.epub"}) {
      EXPECT_EQ(fs::exists(dir_ / out), c.made.count(out) == 1) << shown << " " << out;
      fs::remove(dir_ / out);
    }
  }

  spit(capture_ / "list", "a.epub\n");
  const std::vector<std::vector<std::string>> usage = {
      {"--from-file", "missing-list"},
      {"-0", "a.epub"},
      {"--from-file", "-", "-"},
      {"--from-file", "-", "--from-file", "-"},
      {"--from-file"},
  };
  for (const auto& args : usage) {
    dqtest::SpawnOptions o;
    o.stdinFile = capture_ / "list";
    dqtest::Finished r = spawn(args, o);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err.rfind("lumquist: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "a.kepub.epub"));
  }
}

TEST_F(LumquistTest, PrintsAJsonLinePerBook) {
  writeBook(dir_ / "good.epub");
  writeBook(dir_ / "kept.epub");
  spit(dir_ / "kept.kepub.epub", "an earlier output");
  spit(dir_ / "bad.epub", "not a zip archive");
  const std::string latin1 = "caf\xe9 \"1\".epub";  // not UTF-8
  writeBook(dir_ / latin1);
  const std::vector<std::string> inputs = {"good.epub", "kept.epub", "bad.epub", latin1};

  struct Want {
    std::string input, status;
    std::string inputText;  // the name as the JSON text gives it
    std::string inputHex;   // empty: no input_hex
  };
  const Want wants[] = {
      {"good.epub", "converted", "good.epub", ""},
      {"kept.epub", "skipped", "kept.epub", ""},
      {"bad.epub", "failed", "bad.epub", ""},
      {latin1, "converted", "caf\xef\xbf\xbd \"1\".epub", "636166e9202231222e65707562"},
  };
  for (bool quiet : {false, true}) {
    std::vector<std::string> args = {"--json", "-n", "-j", "2"};
    if (quiet) args.push_back("-q");
    args.insert(args.end(), inputs.begin(), inputs.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumquist: bad.epub: zip: not a valid zip file\n");

    std::map<std::string, boost::json::object> byInput;
    for (const std::string& l : lines(r.out)) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(l, ec);
      ASSERT_FALSE(ec) << l;
      ASSERT_TRUE(v.is_object()) << l;
      const boost::json::object& o = v.as_object();
      ASSERT_TRUE(o.contains("input") && o.at("input").is_string()) << l;
      byInput[std::string(o.at("input").as_string())] = o;
    }
    ASSERT_EQ(byInput.size(), std::size(wants)) << r.out;
    for (const Want& w : wants) {
      const boost::json::object& o = byInput[w.inputText];
      SCOPED_TRACE(boost::json::serialize(o));
      EXPECT_EQ(o.at("status").as_string(), w.status);
      EXPECT_EQ(o.contains("input_hex"), !w.inputHex.empty());
      if (!w.inputHex.empty()) {
        EXPECT_EQ(o.at("input_hex").as_string(), w.inputHex);
      }
      EXPECT_TRUE(o.at("seconds").is_number());
      EXPECT_GE(o.at("seconds").to_number<double>(), 0);
      const std::uint64_t in = o.at("bytes_in").to_number<std::uint64_t>();
      const std::uint64_t out = o.at("bytes_out").to_number<std::uint64_t>();
      EXPECT_EQ(in, fs::file_size(dir_ / w.input));
      const fs::path output = dir_ / fs::path(w.input).replace_extension(".kepub.epub");
      if (w.status == "converted") {
        EXPECT_TRUE(o.at("error").is_null());
        EXPECT_EQ(out, fs::file_size(output));
        fs::remove(output);  // for the second round
      } else if (w.status == "skipped") {
        EXPECT_TRUE(o.at("error").is_null());
        EXPECT_EQ(o.at("reason").as_string(), "exists");
        EXPECT_EQ(out, 0u);
      } else {
        EXPECT_EQ(o.at("error").as_string(), "zip: not a valid zip file");
        EXPECT_EQ(out, 0u);
      }
    }
  }
}

TEST_F(LumquistTest, ExitStatusSaysWhetherEveryBookWasDone) {
  writeBook(dir_ / "a.epub");
  writeBook(dir_ / "b.epub");
  spit(dir_ / "b.kepub.epub", "kept");
  spit(dir_ / "bad.epub", "not a zip archive");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"a.epub"}, 0},
      {{"-n", "a.epub", "b.epub"}, 0},        // converted and skipped
      {{"-n", "b.epub"}, 0},                  // all skipped
      {{"-n", "a.epub", "bad.epub"}, 1},      // one failed
      {{"-o", "a.epub", "a.epub"}, 1},        // refused
      {{"--jobs", "0", "a.epub"}, 2},         // usage
  };
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    fs::remove(dir_ / "a.kepub.epub");
  }
}

TEST_F(LumquistTest, ShowsProgressOnATerminalUnlessQuiet) {
  writeBook(dir_ / "a.epub");
  writeBook(dir_ / "b.epub");
  spit(dir_ / "bad.epub", "not a zip archive");
  for (bool quiet : {false, true}) {
    dqtest::SpawnOptions o;
    o.stderrTerminal = true;
    std::vector<std::string> args = {"-j", "1", "a.epub", "b.epub", "bad.epub"};
    if (quiet) args.push_back("-q");
    dqtest::Finished r = spawn(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.terminal.find("lumquist: bad.epub: zip: not a valid zip file"), std::string::npos) << r.terminal;
    // Results alone on standard output, without a trace of the line.
    std::vector<std::string> results = lines(r.out);
    EXPECT_EQ(results.size(), quiet ? 0u : 2u) << r.out;
    for (const std::string& l : results) EXPECT_TRUE(l.rfind("a.epub -> ", 0) == 0 || l.rfind("b.epub -> ", 0) == 0) << l;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    if (quiet) {
      EXPECT_EQ(r.terminal.find("done"), std::string::npos) << r.terminal;
    } else {
      EXPECT_NE(r.terminal.find("3/3 done, 1 failed"), std::string::npos) << r.terminal;
      // The line is cleared at the end, leaving the terminal as it was.
      EXPECT_EQ(r.terminal.substr(r.terminal.size() - 4), "\r\x1b[K") << r.terminal;
    }
    fs::remove(dir_ / "a.kepub.epub");
    fs::remove(dir_ / "b.kepub.epub");
  }
}

}  // namespace
