#include "files/editor_open/editor_open.hpp"

#include "base/env/env.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "files/agent_cli/agent_cli.hpp"

namespace rez::editor_open {

EditorSearchEnv search_env() {
  EditorSearchEnv e;
  if (auto extra = env::raw("REZ_EDITOR_PATH"); extra && !extra->empty()) e.path = text::lossy_utf8(*extra) + ":";
  e.path += agent_cli::fresh_path();
  e.home = paths::home_dir();
  return e;
}

}  // namespace rez::editor_open
