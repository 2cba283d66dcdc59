#include <gtest/gtest.h>

#include "base/text.h"

namespace berthstow {
namespace {

TEST(Quote, EscapesWhatWouldHideInAnError) {
  EXPECT_EQ(quote("/a b"), "\"/a b\"");
  EXPECT_EQ(quote("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(quote("a\nb\x01"), "\"a\\nb\\x01\"");
  EXPECT_EQ(quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace berthstow
