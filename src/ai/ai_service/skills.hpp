#pragma once
// A project's enabled skills in the shape the hosted AI service takes
// (name, description, instructions, files), each at most 1,000,000 bytes
// of text, the project's own copy before the shared bank's.
#include <filesystem>
#include <string>
#include <string_view>

#include "ai/ai_service/client.hpp"
#include "base/result/result.hpp"

namespace rez::ai_service {

inline constexpr std::size_t kSkillBudget = 1'000'000;

// The list of SkillSpec objects, or the 404 refusal of an unknown project.
Result<json::Array, AiAnswer> collect_project_skills(const std::filesystem::path& root, std::string_view project_id);

}  // namespace rez::ai_service
