#pragma once
// The managed code-graph service of a projects folder: whether two folder
// texts name the same folder (the service's health answer names its root),
// and the service's status as its starter sees it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::zavava_service {

// Equal after the separators are made one kind ("\" read as "/" when
// `windows_separators`), or after every "/" became "\", or both resolve to
// existing folders with the same canonical components. Only the last step
// reads the file system; a path that does not resolve is different there.
bool same_root(std::string_view a, std::string_view b, bool windows_separators);

// The service's status for the projects folder, {"root", "running",
// "answering"}: running when the folder's service already answers the
// caller's health probe. It installs and starts nothing yet: a service that
// does not answer is the sentence saying how to start it.
Result<json::Value> ensure(const std::filesystem::path& root, bool wait, const std::function<bool()>& answers);

}  // namespace rez::zavava_service
