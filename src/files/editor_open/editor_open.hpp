#pragma once
// Where the person's code editors are looked for: REZ_EDITOR_PATH's
// folders first (":" between them), then the PATH the service gives the
// programs it starts; and the home folder.
#include <filesystem>
#include <string>

namespace rez::editor_open {

struct EditorSearchEnv {
  std::string path;
  std::filesystem::path home;
};

EditorSearchEnv search_env();

}  // namespace rez::editor_open
