// The converter's entry points.
#include "kepub/converter.h"

#include <gtest/gtest.h>

namespace {

TEST(NewConverterWithOptions, AppliesOptionsInOrder) {
  using kepub::Converter;
  kepub::Converter c = kepub::NewConverterWithOptions({
      [](Converter& k) { k.extraCSS.push_back("a"); },
      [](Converter& k) { k.dummyTitlepageForce = true; },
      // Each option sees what the ones before it did.
      [](Converter& k) { k.extraCSS.push_back(k.extraCSS.back() + "b"); },
      [](Converter& k) { k.dummyTitlepageForceValue = k.dummyTitlepageForce; },
      [](Converter& k) { k.dummyTitlepageForce = false; },
  });
  // The third option read the "a" left by the first and appended "ab"; run in another order, the
  // list would differ.
  EXPECT_EQ(c.extraCSS, (std::vector<std::string>{"a", "ab"}));
  EXPECT_FALSE(c.dummyTitlepageForce);
  // Copied while the other flag was still true, so the last option's reset doesn't reach it.
  EXPECT_TRUE(c.dummyTitlepageForceValue);

  // With no options, lists stay empty and flags off.
  kepub::Converter d = kepub::NewConverter();
  EXPECT_TRUE(d.extraCSS.empty() && d.extraCSSClass.empty() && d.find.empty() && d.replace.empty());
  EXPECT_FALSE(d.smartPunctuation || d.dummyTitlepageForce || d.dummyTitlepageForceValue);
}

}  // namespace
