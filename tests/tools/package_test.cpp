// The opf and titlepage subcommands of the developer tool, run as a program:
// the exact bytes on standard output, the error line and the exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

class DevPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dq-dev-package-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::string& sub, const fs::path& arg) {
    auto quoted = [](const std::string& a) {
      std::string q = "'";
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      return q + "'";
    };
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::string cmd = quoted(LUMQUIST_DEV) + " " + sub + " " + quoted(arg.string()) + " >" + quoted(out.string()) +
                      " 2>" + quoted(err.string()) + " </dev/null";
    int st = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path dir_;
};

// An empty errPrefix asks for nothing at all on standard error.
void expectRun(const Outcome& r, int status, const std::string& out, const std::string& errPrefix, const char* name) {
  EXPECT_EQ(r.status, status) << name << ": " << r.err;
  EXPECT_EQ(r.out, out) << name;
  if (errPrefix.empty()) {
    EXPECT_EQ(r.err, "") << name;
  } else {
    EXPECT_EQ(r.err.rfind(errPrefix, 0), 0u) << name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << name;
  }
}

TEST_F(DevPackageTest, OpfWritesTheTransformedDocument) {
  struct Case {
    const char* name;
    std::string in;
    int status;
    std::string out;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"rewritten and re-indented, one line feed at the end",
       "<?xml version=\"1.0\"?>\r\n<package><metadata><meta name=\"cover\" content=\"c\"/>"
       "<meta name=\"calibre:timestamp\" content=\"t\"/></metadata><manifest><item id=\"c\"/></manifest></package>",
       0,
       "<?xml version=\"1.0\"?>\n<package>\n    <metadata>\n        <meta name=\"cover\" content=\"c\"/>\n    "
       "</metadata>\n    <manifest>\n        <item id=\"c\" properties=\"cover-image\"/>\n    </manifest>\n</package>\n",
       ""},
      {"a reading error on standard error, nothing on standard output", "<package a=\"1\"b=\"2\"/>", 1, "",
       "lumquist-dev opf: parse: XML syntax error on line 1: "},
  };
  for (const Case& c : cases) {
    spit(dir_ / "in.opf", c.in);
    expectRun(run("opf", dir_ / "in.opf"), c.status, c.out, c.errPrefix, c.name);
  }
  Outcome missing = run("opf", dir_ / "absent.opf");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err, "");
}

// The answer for an unpacked book, judged on its package document as the
// package transform leaves it.
TEST_F(DevPackageTest, TitlepageAnswersForABook) {
  const std::string container =
      "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
      "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
      "</rootfiles></container>";
  auto opf = [](const std::string& ns, const std::string& href) {
    return "<package" + ns + "><manifest><item id=\"a\" href=\"" + href +
           "\" media-type=\"application/xhtml+xml\"/></manifest><spine><itemref idref=\"a\"/></spine></package>";
  };
  const std::string ns = " xmlns=\"http://www.idpf.org/2007/opf\"";
  const std::string emptyBody = "<html><head><title>t</title></head><body></body></html>";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int status;
    std::string out;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {"an empty first document", {{"OEBPS/content.opf", opf(ns, "ch1.xhtml")}, {"OEBPS/ch1.xhtml", emptyBody}}, 0,
       "required\n", ""},
      {"a cover first", {{"OEBPS/content.opf", opf(ns, "cover.xhtml")}, {"OEBPS/cover.xhtml", emptyBody}}, 0,
       "not required\n", ""},
      {"a byte-order mark in front of the package document",
       {{"OEBPS/content.opf", "\xEF\xBB\xBF<?xml version=\"1.0\"?>" + opf(ns, "ch1.xhtml")},
        {"OEBPS/ch1.xhtml", emptyBody}},
       0, "required\n", ""},
      {"a package outside the package namespace",
       {{"OEBPS/content.opf", opf("", "ch1.xhtml")}, {"OEBPS/ch1.xhtml", emptyBody}}, 1, "",
       "lumquist-dev titlepage: check if dummy titlepage is required: parse OPF package: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::path book = dir_ / ("book" + std::to_string(n++));
    spit(book / "META-INF/container.xml", container);
    for (const auto& [name, data] : c.files) spit(book / name, data);
    expectRun(run("titlepage", book), c.status, c.out, c.errPrefix, c.name);
  }
}

}  // namespace
