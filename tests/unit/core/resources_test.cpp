/*
 * Loads embedded resources by number: the main page must be present, an unknown number empty.
 */
#include <gtest/gtest.h>

#include "host/core/resources.h"

namespace kelvaris {

TEST(Resources, MainPageIsLinkedInAndUnknownIdsAreEmpty) {
  EXPECT_NE(load_rcdata_resource(102).find("mainCanvas"), std::string::npos);
  EXPECT_TRUE(load_rcdata_resource(99999).empty());
}

}  // namespace kelvaris
