#pragma once
// GET /api/doc-format: the format the system's documents are written in, the
// level it comes from and what each level says. The answer needs the
// project and role stores, which stand above this floor: the composition
// installs the explainer that gives it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Routes;
}

namespace rez::doc_format {

// The answer for an optional project and role, or the sentence that refuses
// it ("no such project: <id>", "no such role: <id>", a store's failure).
using Explainer = std::function<Result<json::Value>(
    const std::filesystem::path& root, std::optional<std::string_view> project_id, std::optional<std::string_view> role_id)>;
void set_explainer(Explainer explainer);

void router(api::Routes& routes);

}  // namespace rez::doc_format
