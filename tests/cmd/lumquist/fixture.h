// The scratch folder, the books and the runs that lumquist's tests share.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/zip/zip.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch.h"
#include "tests/support/spawn.h"

namespace lumquist_test {

namespace fs = std::filesystem;

inline const char* const kContainer =
    R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
    R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
    R"(</rootfiles></container>)";
inline const char* const kPackage =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    "\n"
    R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="id">)"
    R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">x</dc:identifier>)"
    R"(<dc:title>T</dc:title></metadata><manifest>)"
    R"(<item id="ch1" href="ch1.xhtml" media-type="application/xhtml+xml"/></manifest>)"
    R"(<spine><itemref idref="ch1"/></spine></package>)";
inline const char* const kChapter =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>One"
    "</title></head><body><h1>Chapter One</h1><p>It was a dark night. The end.</p></body></html>";

inline std::vector<std::pair<std::string, std::string>> bookFiles() {
  return {{"mimetype", "application/epub+zip"},
          {"META-INF/container.xml", kContainer},
          {"OEBPS/content.opf", kPackage},
          {"OEBPS/ch1.xhtml", kChapter}};
}

using dqtest::slurp;

inline void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A zip archive of `files`: "mimetype" and the names in `stored` stored, the
// rest deflated.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files,
                         const std::set<std::string>& stored = {}) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const auto& [name, data] : files) {
    dq::zip::FileHeader h;
    h.Name = name;
    h.Method = name == "mimetype" || stored.count(name) ? dq::zip::Store : dq::zip::Deflate;
    auto ew = w.create(h);
    EXPECT_TRUE(ew.ok() && (*ew)->write(data).ok()) << name;
    if (!ew) return "";
  }
  EXPECT_TRUE(w.close().ok());
  return out.bytes();
}

// Writes a book; `storeChapter` keeps the chapter uncompressed so that a test
// can damage its bytes.
inline void writeBook(const fs::path& p, bool storeChapter = false,
                      const std::vector<std::pair<std::string, std::string>>& files = bookFiles()) {
  spit(p, zipOf(files, storeChapter ? std::set<std::string>{"OEBPS/ch1.xhtml"} : std::set<std::string>{}));
}

inline std::unique_ptr<dq::zip::Reader> openArchive(const std::string& bytes) {
  auto r = dq::zip::Reader::open(dq::zip::memorySource(bytes));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r ? std::move(r).value() : nullptr;
}

inline std::vector<std::string> entryNames(const fs::path& p) {
  std::vector<std::string> out;
  if (auto r = openArchive(slurp(p))) {
    for (const auto& e : r->entries()) out.push_back(e.header.Name);
  }
  return out;
}

// The entry `name` of the archive `bytes`.
inline std::string entryIn(const std::string& bytes, const std::string& name) {
  auto r = openArchive(bytes);
  if (!r) return "";
  std::int64_t i = r->lookup(name);
  EXPECT_GE(i, 0) << name;
  if (i < 0) return "";
  auto rd = r->open(static_cast<std::size_t>(i));
  std::string s;
  EXPECT_TRUE(rd.ok() && dq::io::readAll(**rd, s).ok());
  return s;
}

inline std::string entry(const fs::path& p, const std::string& name) { return entryIn(slurp(p), name); }

inline std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using Result = dqtest::ProgramResult;

class LumquistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dqtest::makeScratchDir("dq-lumquist");
    ASSERT_FALSE(dir_.empty());
    // The captured output lives outside the scratch folder, so listings of it
    // show exactly what the program left there.
    capture_ = dir_.string() + "-capture";
    fs::create_directories(capture_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(capture_);
  }

  // Runs the program in the scratch folder, without a terminal.
  Result run(const std::vector<std::string>& args) { return dqtest::runProgram(LUMQUIST_BIN, args, capture_, dir_); }

  // Starts the program in the scratch folder with the streams `o` asks for
  // and its temporary files in a folder of their own (see tmp()).
  std::unique_ptr<dqtest::Child> start(const std::vector<std::string>& args, dqtest::SpawnOptions o = {}) {
    fs::create_directories(tmp());
    o.cwd = dir_;
    o.env.push_back("TMPDIR=" + tmp().string());
    return std::make_unique<dqtest::Child>(LUMQUIST_BIN, args, o);
  }
  dqtest::Finished spawn(const std::vector<std::string>& args, dqtest::SpawnOptions o = {}) {
    return start(args, std::move(o))->wait();
  }
  fs::path tmp() const { return capture_ / "tmp"; }

  fs::path dir_;
  fs::path capture_;
};


}  // namespace lumquist_test
