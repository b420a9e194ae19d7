#include <gtest/gtest.h>

#include "base/testing/scoped_env.hpp"
#include "files/editor_open/editor_open.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace eo = rez::editor_open;
using rez::testing::ScopedEnv;

TEST(EditorSearch, ExtraFoldersComeFirst) {
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  {
    ScopedEnv none{"REZ_EDITOR_PATH", ""};
    EXPECT_EQ(eo::search_env().path, rez::agent_cli::fresh_path());
  }
  ScopedEnv extra{"REZ_EDITOR_PATH", "/opt/zed/bin"};
  EXPECT_EQ(eo::search_env().path, "/opt/zed/bin:" + rez::agent_cli::fresh_path());
}
