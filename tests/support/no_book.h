// A book stand-in for fake converters, which never read it.
#pragma once

#include "kepub/convert/source.h"

namespace dqtest {

// Satisfies the book interface with no book behind it: each override ignores its arguments and
// returns the error "no tree", so a converter that does reach for an entry gets a failure it can
// report, not data.
class NoBook final : public kepub::EntrySource {
 public:
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view) override { return dq::Error("no tree"); }
  dq::Result<dq::fs::FileInfo> stat(std::string_view) override { return dq::Error("no tree"); }
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view) override { return dq::Error("no tree"); }
  dq::Result<std::vector<dq::zip::FileHeader>> list() override { return dq::Error("no tree"); }
  dq::Error copy(dq::zip::Writer&, std::size_t, const dq::zip::FileHeader&) override { return dq::Error("no tree"); }
};

}  // namespace dqtest
