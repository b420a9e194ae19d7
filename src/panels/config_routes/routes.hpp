#pragma once
// The control-plane routes of the workspace document: read it, replace it
// whole, and edit its project groups, types, views and widgets. Each
// handler takes the projects root and the request's parts and gives the
// whole answer; refusals are {"error": sentence}, 404 for a sentence naming
// something that does not exist ("no such") and 400 otherwise.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result/result.hpp"
#include "net/http/http.hpp"
#include "panels/config_routes/queries.hpp"

namespace rez::state {
struct ControlPlaneState;
}
namespace rez::api {
class Routes;
}

namespace rez::config {

using Body = std::pair<std::optional<std::string_view>, std::string_view>;  // content type, bytes

http::Response get_config_route(const std::filesystem::path& root);
http::Response put_config_route(const std::filesystem::path& root, Body body, std::string_view actor);
http::Response save_group_route(const std::filesystem::path& root, Body body);
http::Response remove_group_route(const std::filesystem::path& root, std::string_view id);
http::Response add_type_route(const std::filesystem::path& root, Body body);
http::Response add_view_route(const std::filesystem::path& root, std::string_view type_id, Body body);
http::Response add_widget_route(const std::filesystem::path& root, std::string_view type_id, Body body);
http::Response delete_type_route(const std::filesystem::path& root, std::string_view type_id);
http::Response delete_view_route(const std::filesystem::path& root, std::string_view type_id, std::string_view view_id);
http::Response set_hidden_route(const std::filesystem::path& root, std::string_view type_id, std::string_view view_id,
                                Body body);
// The target comes decoded by the router (none: its 400 "missing field").
http::Response remove_widget_route(const std::filesystem::path& root, std::string_view type_id,
                                   std::string_view widget_id, const WidgetTargetQuery& q);

void router(api::Routes& routes);

}  // namespace rez::config
