/*
 * Decides what a page in the window may ask of the program. grant_set turns the component table
 * into a sorted list of permitted keys, which Authority::check searches by key and then tests
 * against the caller's label and origin. check_fs adds a second condition for files: the path must
 * have been recorded in ChosenPaths. opener_allows is separate and judges a URL by the deny and
 * allow patterns alone. Checks that return an optional give nothing when the request is allowed
 * and the refusal's text otherwise.
 */
#include "lib/desktop/grants.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include "base/text/text.hpp"
#include "service/daemon/app_handle.hpp"

namespace rez::desktop {

namespace {

struct Component {
  std::string_view name;
  int grants_each;
  std::vector<std::string_view> operations;
};

// By component; the window, web-view and event operations are granted
// twice over (a second grant changes nothing: any one admits).
const std::vector<Component>& components() {
  // An operation missing from this table has no key, so check refuses it.
  static const std::vector<Component> all = {
      {"app", 1,
       {"name", "version", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
        "register_listener", "remove_listener"}},
      {"event", 2, {"emit", "emit_to", "listen", "unlisten"}},
      {"window", 2,
       {"inner_position", "inner_size", "outer_position", "outer_size", "scale_factor", "cursor_position",
        "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "title", "theme", "activity_name",
        "scene_identifier", "get_all_windows", "toggle_maximize"}},
      {"webview", 2, {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
      {"menu", 1,
       {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "text",
        "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon", "popup",
        "set_as_app_menu", "set_as_window_menu", "set_as_help_menu", "set_as_windows_menu"}},
      {"tray", 1,
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"image", 1, {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"path", 1, {"resolve_directory", "resolve", "normalize", "join", "dirname", "basename", "extname", "is_absolute"}},
      {"resources", 1, {"close"}},
      {"deep_link", 1, {"get_current"}},
      {"dialog", 1, {"message", "open", "save"}},
      {"fs", 1,
       {"exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "mkdir", "write_text_file", "write_file"}},
      {"notification", 1,
       {"is_permission_granted", "request_permission", "permission_state", "check_permissions", "notify", "show",
        "batch", "cancel", "get_pending", "get_active", "remove_active", "register_action_types",
        "register_listener", "create_channel", "delete_channel", "list_channels"}},
      {"opener", 1, {"open_url", "reveal_item_in_dir"}},
  };
  return all;
}

bool glob(const std::string& pattern, std::string_view text) {
  const std::string t(text);
  return t.find('\0') == std::string::npos && fnmatch(pattern.c_str(), t.c_str(), 0) == 0;
}

std::string origin_of(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::string(s);
  const auto end = s.find_first_of("/?#", sep + 3);
  return std::string(s.substr(0, end));
}

// Works on the text alone, without the disk: "/a/b/../c" becomes "/a/c". Paths are stored and
// looked up in this form, so two spellings of one path meet.
std::string normal(const std::filesystem::path& p) { return p.lexically_normal().generic_string(); }

}  // namespace

GrantSet grant_set() {
  GrantSet set;
  for (const auto& c : components())
    for (auto op : c.operations) {
      Permitted p{std::string(c.name) + ":" + std::string(op), {}};
      for (int i = 0; i < c.grants_each; ++i) p.grants.push_back(Grant{"main", true});
      set.permitted.push_back(std::move(p));
    }
  // check finds keys by binary search, which needs this order.
  std::sort(set.permitted.begin(), set.permitted.end(),
            [](const Permitted& a, const Permitted& b) { return a.key < b.key; });
  set.opener.allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return set;
}

bool local_origin(std::string_view origin, bool dev_build) {
  const std::string o = origin_of(origin);
  return o == desktop::kWindowOrigin || o == desktop::kWindowHttpOrigin ||
         (dev_build && o == desktop::kDevServerOrigin);
}

void ChosenPaths::saved(const std::filesystem::path& p) {
  std::lock_guard lock(mu_);
  saved_.insert(normal(p));
}

void ChosenPaths::opened(const std::filesystem::path& p) {
  std::lock_guard lock(mu_);
  opened_.insert(normal(p));
}

// Only the very path recorded by saved() passes; a file below a recorded directory does not. A
// relative path is refused outright, since its meaning depends on the working directory.
bool ChosenPaths::may_write(const std::filesystem::path& p) const {
  if (!p.is_absolute()) return false;
  std::lock_guard lock(mu_);
  return saved_.contains(normal(p));
}

// A path chosen for saving may be read back as well, while one chosen for opening may not be
// written.
bool ChosenPaths::may_read(const std::filesystem::path& p) const {
  if (!p.is_absolute()) return false;
  std::lock_guard lock(mu_);
  const auto n = normal(p);
  return saved_.contains(n) || opened_.contains(n);
}

// The set must already be sorted by key, as grant_set returns it.
Authority::Authority(GrantSet set, bool dev_build) : set_(std::move(set)), dev_build_(dev_build) {}

std::optional<std::string> Authority::check(std::string_view key, std::string_view label,
                                            std::string_view origin) const {
  const auto it = std::lower_bound(set_.permitted.begin(), set_.permitted.end(), key,
                                   [](const Permitted& p, std::string_view k) { return p.key < k; });
  // lower_bound gives the first key not below the one asked for, which may be another: "fs:read"
  // lands on "fs:read_dir". Hence the test for equality.
  if (it != set_.permitted.end() && it->key == key) {
    const bool local = local_origin(origin, dev_build_);
    for (const auto& g : it->grants)
      if (glob(g.webview_pattern, label) && (local || !g.local_origin_only)) return std::nullopt;
  }
  return "not allowed: " + std::string(key);
}

bool Authority::opener_allows(std::string_view url) const {
  // A URL's scheme is case-insensitive; it is compared in lower case.
  std::string u(url);
  const auto colon = u.find(':');
  if (colon == std::string::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) u[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(u[i])));
  // Control characters and blanks make no URL the system's handler should get.
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f) return false;
  for (const auto& d : set_.opener.deny)
    if (glob(d, u)) return false;
  for (const auto& a : set_.opener.allow)
    if (glob(a, u)) return true;
  return false;
}

std::optional<std::string> Authority::check_fs(std::string_view operation, const std::filesystem::path& p,
                                               std::string_view label, std::string_view origin,
                                               const ChosenPaths& chosen) const {
  const std::string key = "fs:" + std::string(operation);
  // A value here is a refusal, so the path is looked at only once the operation itself is granted.
  if (auto refused = check(key, label, origin)) return refused;
  // Every other operation, "exists" and "read_dir" included, counts as reading. A new operation
  // that writes must be added here, or a path chosen only for opening would be enough for it.
  const bool write = operation == "write_text_file" || operation == "write_file" || operation == "mkdir";
  if (write ? chosen.may_write(p) : chosen.may_read(p)) return std::nullopt;
  return "not allowed: " + key;
}

}  // namespace rez::desktop
