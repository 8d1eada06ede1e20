/*
 * Checks that each registry entry leads to a descriptor and that no two share a name, since a
 * repeated name would leave the set smaller than DP_REGISTRY_SIZE.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "datapipe/datapipe.h"

namespace {

TEST(DatapipeRegistryTable, SixtyEightDistinctNamedDescriptors) {
  std::set<std::string> names;
  for (auto* word : dp_registry_table) {
    ASSERT_NE(word, nullptr);
    ASSERT_NE(*word, nullptr);
    names.insert((*word)->name);
  }
  EXPECT_EQ(names.size(), size_t(DP_REGISTRY_SIZE));
}

}  // namespace
