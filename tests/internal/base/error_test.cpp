/*
 * Pins down the contracts of small base types: chained errors, results, quoted text, in-memory
 * byte streams and cancellation contexts. The tests share no state, and each builds its own
 * objects. Errors link the parts, since reading, copying and a cancelled context all report
 * through them.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/quote.h"

namespace dq {
namespace {

TEST(Error, WrapBuildsTextLayerByLayerAndKeepsCause) {
  Error leaf("no such file");
  Error mid = Error::wrap("parse OCF container", leaf);
  Error top = Error::wrap("read source EPUB", mid);
  EXPECT_EQ(top.message(), "read source EPUB: parse OCF container: no such file");
  // is() looks down the chain of causes only: top finds leaf two layers below, while leaf knows
  // nothing of top.
  EXPECT_TRUE(top.is(leaf));
  EXPECT_TRUE(top.is(mid));
  EXPECT_FALSE(leaf.is(top));
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(top.root(), leaf);
  EXPECT_FALSE(Error("no such file").is(leaf));  // sentinels compare by identity
}

TEST(Error, WrappingNoErrorIsNoError) {
  EXPECT_TRUE(Error::wrap("step", Error()).ok());
  // An Error converts to true when it holds a failure, so the empty one is false.
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().message(), "");
}

TEST(Result, CarriesValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 7);
  Result<int> bad(Error("bad"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");
}

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"OEBPS/ch1.xhtml", "\"OEBPS/ch1.xhtml\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Io, ReadAllAndCopy) {
  io::ViewReader r("hello world");
  std::string out;
  ASSERT_TRUE(io::readAll(r, out).ok());
  EXPECT_EQ(out, "hello world");

  io::ViewReader r2("abc");
  io::Buffer b;
  // Three bytes do not divide evenly by 2, and n must still be the total.
  io::CopyResult res = io::copy(b, r2, 2);
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(b.view(), "abc");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  int fired = 0;
  grandchild.onCancel([&] { ++fired; });
  EXPECT_FALSE(grandchild.cancelled());
  // Cancelling the middle context reaches down to the grandchild but not up to the root.
  child.cancel();
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_TRUE(grandchild.err().is(canceled()));
  EXPECT_FALSE(root.cancelled());
  EXPECT_EQ(fired, 1);
  grandchild.onCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired, 2);
}

TEST(Context, ProgressIsInheritedByChildren) {
  Context root;
  EXPECT_EQ(root.progress(), nullptr);
  // Starts at -1, which the call below never passes, so 3 proves that the callback ran.
  std::int64_t seen = -1;
  Context p = root.withProgress([&](std::int64_t done, std::int64_t) { seen = done; }, 0.1);
  Context c = p.withCancel();
  ASSERT_NE(c.progress(), nullptr);
  (*c.progress())(3, 4);
  EXPECT_EQ(seen, 3);
  EXPECT_DOUBLE_EQ(c.progressDelta(), 0.1);
}

}  // namespace
}  // namespace dq
