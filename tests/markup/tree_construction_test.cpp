// The html5lib tree-construction suite over whole documents, with the
// standard's settings (no BOM skipping, no lenient self-closing tags).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "markup/parse.h"
#include "markup/tree_builder_dump.h"

namespace {

namespace fs = std::filesystem;

// Runs the .dat files of the tree-construction data as parameterized tests. datFiles names them
// when the suite is instantiated, readCases cuts one file into cases, and WholeDocuments parses
// the bytes of a case and compares the dumped tree with the expected text. Fragment cases are
// skipped, and a case that fixes no script setting runs with scripting on and then off.
// CharacterRuns needs no data file: its inputs and expected dumps stand in a table.
const fs::path kDir = fs::path(DQ_SOURCE_DIR) / "tests/data/html5lib-tests/tree-construction";

struct Case {
  int index = 0;  // position in its file, from 0
  std::string data;
  std::string document;
  bool fragment = false;
  int scripting = -1;  // -1: run both ways
};

// Walks the lines with `section` as its state and gathers the current case in `data` and `doc`
// until finish() moves them over. A file that cannot be opened reads as empty and gives no cases,
// which WholeDocuments reports as a failure.
std::vector<Case> readCases(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a newline still counts. A text that ends in one gives no extra empty
    // line, since pos then equals the size.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<Case> cases;
  std::string section;
  std::vector<std::string> data, doc;
  // Writes to cases.back(), so it has to run before the next case is added; at the first #data
  // there is none yet and it does nothing.
  auto finish = [&]() {
    if (cases.empty()) return;
    Case& c = cases.back();
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i) c.data.push_back('\n');
      c.data += data[i];
    }
    if (!doc.empty() && doc.back().empty()) doc.pop_back();  // the blank line between tests
    for (const std::string& l : doc) c.document += l + "\n";
    data.clear();
    doc.clear();
  };
  const std::set<std::string> headings = {"#errors", "#new-errors", "#document-fragment",
                                          "#script-on", "#script-off", "#document"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The empty line before it is required so that a #data line in the middle of a test's text
    // does not start a new case.
    if (l == "#data" && (i == 0 || lines[i - 1].empty())) {
      finish();
      cases.emplace_back();
      cases.back().index = static_cast<int>(cases.size()) - 1;
      section = l;
    } else if (cases.empty()) {
      continue;
    } else if (section != "#document" && headings.count(l)) {
      // Inside #document no heading is looked for, so a line of the tree that reads like one stays
      // part of the tree; only a new #data ends the section.
      section = l;
      if (l == "#document-fragment") cases.back().fragment = true;
      if (l == "#script-on" || l == "#script-off") cases.back().scripting = l == "#script-on";
    } else if (section == "#data") {
      data.push_back(l);
    } else if (section == "#document") {
      doc.push_back(l);
    }
  }
  finish();
  return cases;
}

// None of the whole-document tests here writes a duplicate attribute, a
// character reference in a comment or doctype, or "</>", so the readings the
// tokenizer always applies there need no exceptions; parse_test covers them.

std::vector<std::string> datFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kDir, ec)) {
    if (e.path().extension() == ".dat") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class TreeConstruction : public ::testing::TestWithParam<std::string> {};

TEST_P(TreeConstruction, WholeDocuments) {
  std::vector<Case> cases = readCases(kDir / GetParam());
  ASSERT_FALSE(cases.empty()) << "no test in " << GetParam();
  int passed = 0, runs = 0;
  for (const Case& c : cases) {
    if (c.fragment) continue;
    for (int scripting = 1; scripting >= 0; --scripting) {
      if (c.scripting >= 0 && c.scripting != scripting) continue;
      // Counts runs, not cases: two cases without a script setting and one under #script-on make 2
      // + 2 + 1 = 5.
      ++runs;
      markup::ParseSettings settings;
      settings.scripting = scripting == 1;
      std::unique_ptr<markup::Document> doc = markup::ParseBytes(c.data, settings);
      std::string got = markup::DumpTree(doc->root());
      if (got == c.document) {
        ++passed;
      } else {
        ADD_FAILURE() << GetParam() << " #" << c.index << (settings.scripting ? " scripting on" : " scripting off")
                      << "\n--- data\n" << c.data << "\n--- expected\n" << c.document << "--- got\n" << got;
      }
    }
  }
  std::cout << GetParam() << ": " << passed << " of " << runs << " runs match\n";
}

// Modes that take a run of characters one character at a time: white space
// and the other characters of one text token go separate ways, and the mode
// may change in the middle of the run.
TEST(TreeConstruction, CharacterRuns) {
  using namespace std::string_view_literals;
  struct Row {
    const char* mode;
    // Rows with a NUL use the sv suffix, which keeps the full length; a plain literal would be cut
    // at the first NUL.
    std::string_view data;  // may hold NULs
    const char* document;
  };
  // In the first row the leading space is dropped before the body exists, then "a" opens the body
  // and "a b " lands there. In the table row " a " moves in front of the table as one piece,
  // because it holds a letter, while the lone space after </tr> stays inside.
  const Row rows[] = {
      {"initial, before html, before head", " a b ",
       "| <html>\n|   <head>\n|   <body>\n|     \"a b \"\n"},
      {"in head", "<head> a b ", "| <html>\n|   <head>\n|     \" \"\n|   <body>\n|     \"a b \"\n"},
      {"in head noscript", "<head><noscript> a b ",
       "| <html>\n|   <head>\n|     <noscript>\n|       \" \"\n|   <body>\n|     \"a b \"\n"},
      {"after head", "<head></head> a b ",
       "| <html>\n|   <head>\n|   \" \"\n|   <body>\n|     \"a b \"\n"},
      {"in table text", "<table><tr> a </tr> </table>",
       "| <html>\n|   <head>\n|   <body>\n|     \" a \"\n|     <table>\n|       <tbody>\n|         <tr>\n"
       "|         \" \"\n"},
      {"in column group", "<table><colgroup> a <col></colgroup>",
       "| <html>\n|   <head>\n|   <body>\n|     \"a \"\n|     <table>\n|       <colgroup>\n|         \" \"\n"
       "|       <colgroup>\n|         <col>\n"},
      {"in column group in a template", "<template><col>?  x</template>",
       "| <html>\n|   <head>\n|     <template>\n|       content\n|         <col>\n|         \"  \"\n"
       "|   <body>\n"},
      {"in template, then in column group", "<template> a <col> b </template>",
       "| <html>\n|   <head>\n|     <template>\n|       content\n|         \" a \"\n|         <col>\n"
       "|         \"  \"\n|   <body>\n"},
      {"in column group in a template, twice", "<template><col>\t a\0<col>b\n</template>"sv,
       "| <html>\n|   <head>\n|     <template>\n|       content\n|         <col>\n|         \"\t \"\n"
       "|         <col>\n|         \"\n\"\n|   <body>\n"},
      {"in select", "<select> a\0b </select>"sv,
       "| <html>\n|   <head>\n|   <body>\n|     <select>\n|       \" ab \"\n"},
      {"in frameset", "<frameset> a b <frame></frameset>",
       "| <html>\n|   <head>\n|   <frameset>\n|     \"   \"\n|     <frame>\n"},
      {"after frameset", "<frameset></frameset> a b ",
       "| <html>\n|   <head>\n|   <frameset>\n|   \"   \"\n"},
      {"after after frameset", "<frameset></frameset></html> a b ",
       "| <html>\n|   <head>\n|   <frameset>\n|   \"   \"\n"},
      {"after body", "<body></body> a b ", "| <html>\n|   <head>\n|   <body>\n|     \" a b \"\n"},
      {"after after body", "<body></body></html> a b ", "| <html>\n|   <head>\n|   <body>\n|     \" a b \"\n"},
  };
  for (const Row& r : rows) {
    markup::ParseSettings settings;
    // With scripting on, <noscript> in the head would take its content as raw text, and the "in
    // head noscript" row would not reach its mode.
    settings.scripting = false;
    std::string got = markup::DumpTree(markup::ParseBytes(r.data, settings)->root());
    EXPECT_EQ(got, r.document) << r.mode << "\n--- data\n" << r.data;
  }
}

INSTANTIATE_TEST_SUITE_P(Html5lib, TreeConstruction, ::testing::ValuesIn(datFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // gtest allows only letters, digits and underscores here, so ".dat" (4
                           // characters) is cut off and "a-b.dat" becomes "a_b". Names must stay
                           // unique after that.
                           std::string n = info.param.substr(0, info.param.size() - 4);
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
