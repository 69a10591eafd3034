#include "kepub/convert/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ProgressReporter, ReportsByThreshold) {
  struct Step {
    bool forced;
    std::int64_t n, total;
  };
  const std::vector<Step> steps = {{true, 0, 0}, {false, 1, 10}, {false, 2, 10}, {false, 3, 10},
                                   {false, 7, 10}, {false, 4, 10}, {true, 9, 9}};
  struct Case {
    double delta;
    std::vector<std::int64_t> wantN;  // the n of each call
  };
  const Case cases[] = {
      {-1, {0, 1, 2, 3, 7, 4, 9}},  // outside [0, 1]: every report
      {1.5, {0, 1, 2, 3, 7, 4, 9}},
      {0, {0, 1, 2, 3, 7, 4, 9}},
      // The forced start counts as all done (fraction 1), so the first real
      // report moves far from it.
      {0.25, {0, 1, 7, 4, 9}},
      {1, {0, 9}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    dq::ProgressFunc fn = [&](std::int64_t n, std::int64_t) { got.push_back(n); };
    kepub::ProgressReporter r(fn, c.delta);
    for (const Step& s : steps) r.report(s.forced, s.n, s.total);
    EXPECT_EQ(got, c.wantN) << c.delta;
  }
  EXPECT_FALSE(kepub::ctxProgress(dq::Context()).has_value());
}

}  // namespace
