/*
 * Checks that errno values become lower-case text, placed after the operation and the path, as in
 * "open /x/y: ...".
 */
#include "internal/base/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace dq {
namespace {

TEST(OsError, GoForm) {
  EXPECT_EQ(osError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  EXPECT_EQ(osError("write", "/x", ENOSPC).message(), "write /x: no space left on device");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace dq
