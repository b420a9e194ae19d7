/*
 * Checks the list that descriptors() returns: its length, the exact JSON of three entries, and the
 * four words the exportable field may hold.
 */
#include "kg/kg_sources/kg_sources.hpp"

#include <gtest/gtest.h>

#include "base/json/write.hpp"

namespace rez::kg_sources {
namespace {

TEST(KgSources, NineteenDescriptorsInRunOrder) {
  auto d = descriptors();
  ASSERT_EQ(d.size(), 19u);
  EXPECT_EQ(json::write(d.front()), "{\"id\":\"project\",\"label\":\"Project\",\"kinds\":[\"project\"],\"exportable\":\"bundle\"}");
  EXPECT_EQ(json::write(d.back()), "{\"id\":\"graph_files\",\"label\":\"Graph files\",\"kinds\":[],\"exportable\":\"bundle\"}");
  EXPECT_EQ(json::write(d[13]),
            "{\"id\":\"code\",\"label\":\"Code\",\"kinds\":[\"file\",\"dir\",\"symbol\"],\"exportable\":\"repo\"}");
  EXPECT_EQ(json::write(*d[7].get_object()->find("exportable")), "\"zevireru\"");
  // The lookup is dereferenced unchecked, so an entry must carry exportable as a string; a failure
  // prints the odd word.
  for (const auto& s : d) {
    std::string w = *s.get_object()->find("exportable")->get_string();
    EXPECT_TRUE(w == "bundle" || w == "repo" || w == "zevireru" || w == "ephemeral") << w;
  }
}

}  // namespace
}  // namespace rez::kg_sources
