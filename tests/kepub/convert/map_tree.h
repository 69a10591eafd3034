// An in-memory file tree for the converter's tests: files by name, folders
// implied by the names, and names whose opening fails on purpose.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fs/tree.h"

namespace kepub::testing {

// Serves file contents and folder listings to code under test from a name-to-content map. open()
// and stat() look a name up directly, while folders exist only as prefixes of those names, which
// children() works out afresh for stat() and readDir(). A name in one of the three fail sets makes
// the matching call return its injected error before files_ is consulted. Each successful open()
// gives out a StringReader that owns a copy of the content, so the reader does not depend on the
// map afterwards.
class StringReader final : public dq::io::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)), r_(s_) {}
  dq::io::ReadResult read(std::span<char> buf) override { return r_.read(buf); }

 private:
  // Declared before r_, which is built over it: members are initialised in declaration order.
  std::string s_;
  dq::io::ViewReader r_;
};

class MapTree final : public dq::fs::Tree {
 public:
  MapTree() = default;
  MapTree(std::initializer_list<std::pair<const std::string, std::string>> files) : files_(files) {}

  std::map<std::string, std::string> files_;
  std::set<std::string> failOpen_;  // open() of these fails
  std::set<std::string> failStat_;  // stat() of these fails
  std::set<std::string> failDir_;   // readDir() of these fails

  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override {
    std::string n(name);
    if (failOpen_.count(n)) return dq::Error("open " + n + ": injected failure");
    auto it = files_.find(n);
    if (it == files_.end()) return dq::Error("open " + n + ": file does not exist");
    return std::unique_ptr<dq::io::Reader>(new StringReader(it->second));
  }

  dq::Result<dq::fs::FileInfo> stat(std::string_view name) override {
    std::string n(name);
    if (failStat_.count(n)) return dq::Error("stat " + n + ": injected failure");
    auto it = files_.find(n);
    dq::fs::FileInfo info;
    // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name stays.
    info.name = n.substr(n.rfind('/') + 1);
    if (it != files_.end()) {
      info.size = it->second.size();
      info.mtimeUnixNanos = 1700000000ll * 1000000000;
      return info;
    }
    if (!children(n).empty()) {
      info.isDir = true;
      return info;
    }
    return dq::Error("stat " + n + ": file does not exist");
  }

  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view name) override {
    if (failDir_.count(std::string(name))) return dq::Error("readdir " + std::string(name) + ": injected failure");
    auto out = children(std::string(name));
    // A folder exists only while some file lies below it; the root is exempt and may list as
    // empty.
    if (out.empty() && name != ".") return dq::Error("readdir " + std::string(name) + ": file does not exist");
    return out;
  }

 private:
  std::vector<dq::fs::DirEntry> children(const std::string& dir) const {
    // The added slash keeps "OEBPS" from matching "OEBPS2/a"; the root's empty prefix matches
    // every name.
    std::string prefix = dir == "." ? "" : dir + "/";
    std::map<std::string, bool> seen;
    for (const auto& [n, _] : files_) {
      if (n.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = n.substr(prefix.size());
      std::size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        // emplace() leaves an existing entry alone while the folder branch assigns, so a name that
        // is both file and folder lists as a folder.
        seen.emplace(rest, false);
      } else {
        seen[rest.substr(0, slash)] = true;
      }
    }
    std::vector<dq::fs::DirEntry> out;
    for (const auto& [n, d] : seen) out.push_back({n, d});
    return out;
  }
};

}  // namespace kepub::testing
