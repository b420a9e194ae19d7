#pragma once
// A project's changelog: one JSON line per action, numbered from 1, with
// its time, arguments and the actor who did it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::changelog {

// Where changelogs live: each project's in "<dir>/<project>/changelog.jsonl".
struct Target {
  std::filesystem::path dir;
};

std::filesystem::path file_of(const Target& t, std::string_view project_id);

// Appends {"seq","ts","action","args","actor"}; the actor is the one acting
// in the current request or job.
Status append(const Target& t, std::string_view project_id, std::string_view action, const json::Value& args);
// The same with the actor given.
Status append_as(const Target& t, std::string_view project_id, std::string_view action, const json::Value& args,
                 std::string_view actor);

}  // namespace rez::changelog
