// lumquist-dev tree, run as a program: the dump of the parsed tree in the
// html5lib test form, under the content settings by default and the
// standard's with --standard, and its refusals.
#include <string>
#include <vector>

#include "tests/tools/devtool_run.h"

namespace {

using devtool_test::DevToolTest;
using devtool_test::Result;

// Dumps the trees of short documents and compares them with the expected text, then checks how the
// command refuses bad arguments. Several rows share one input and differ only in args, so the
// dumps show what each option changes.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string in, want;
};

class TreeTool : public DevToolTest {
 protected:
  // `lumquist-dev tree ARGS FILE` over doc.
  Result tree(const std::vector<std::string>& args, const std::string& doc) {
    std::vector<std::string> all = {"tree"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(file("in.html", doc));
    return run(all);
  }
};

TEST_F(TreeTool, DumpsTrees) {
  const std::string bomTitle = "\xEF\xBB\xBF<title/>t</title><p/>x";
  const std::string noscript = "<body><noscript><p>a</p></noscript>";
  // bomTitle shows both settings. By default the mark goes and the title closes at once, so "t"
  // falls to the body and "x" follows an empty p. With --standard the mark is text, which opens
  // the body, so the title lands there and takes "t", and the open p takes "x".
  std::vector<Row> rows = {
      {"content settings drop the mark and close a self-closing title and p", {}, bomTitle,
       "| <html>\n|   <head>\n|     <title>\n|   <body>\n|     \"t\"\n|     <p>\n|     \"x\"\n"},
      {"the standard's settings keep the mark as text and leave title and p open", {"--standard"}, bomTitle,
       "| <html>\n|   <head>\n|   <body>\n|     \"\xEF\xBB\xBF\"\n|     <title>\n|       \"t\"\n|     <p>\n"
       "|       \"x\"\n"},
      {"scripting reads noscript as text", {"--standard"}, noscript,
       "| <html>\n|   <head>\n|   <body>\n|     <noscript>\n|       \"<p>a</p>\"\n"},
      {"without scripting noscript holds markup", {"--standard", "--script-off"}, noscript,
       "| <html>\n|   <head>\n|   <body>\n|     <noscript>\n|       <p>\n|         \"a\"\n"},
      {"doctype, comment, sorted attributes, foreign prefixes and template content", {"--standard"},
       "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><!--c--><p id=i class=k>"
       "<svg viewbox='0 0 1 1'><a xlink:href=h></a></svg><template><b>z</b></template>",
       "| <!DOCTYPE html \"\" \"about:legacy-compat\">\n| <!-- c -->\n| <html>\n|   <head>\n|   <body>\n"
       "|     <p>\n|       class=\"k\"\n|       id=\"i\"\n|       <svg svg>\n|         viewBox=\"0 0 1 1\"\n"
       "|         <svg a>\n|           xlink href=\"h\"\n|       <template>\n|         content\n"
       "|           <b>\n|             \"z\"\n"},
  };
  for (const Row& r : rows) {
    Result got = tree(r.args, r.in);
    EXPECT_EQ(got.status, 0) << r.name << "\n" << got.err;
    EXPECT_EQ(got.out, r.want) << r.name;
    EXPECT_EQ(got.err, "") << r.name;
  }
}

TEST_F(TreeTool, RefusesBadArguments) {
  // The --strict case gets a file that exists, so the unknown option alone is at fault. a.html and
  // b.html are not created, yet status 2 is expected: the arguments are judged before a file is
  // opened.
  const std::vector<std::vector<std::string>> usage = {
      {"tree"}, {"tree", "--strict", file("in.html", "<p>x")}, {"tree", "a.html", "b.html"}};
  for (const auto& args : usage) {
    Result got = run(args);
    EXPECT_EQ(got.status, 2) << args.back();
    EXPECT_EQ(got.out, "") << args.back();
    EXPECT_NE(got.err.find("usage: lumquist-dev tree"), std::string::npos) << args.back();
  }
  // One well-formed argument that names no file gives status 1, apart from the 2 for wrong usage.
  Result missing = run({"tree", (dir_ / "missing.html").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("missing.html"), std::string::npos);
}

}  // namespace
