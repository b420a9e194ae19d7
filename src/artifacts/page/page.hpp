#pragma once
// A project's artifacts are single-file HTML pages in the project folder's
// "artifacts/" folder, each <id>.html with its <id>.json sidecar. This is
// the read side others need without the artifact routes: the names, the id
// rule, the meta tags a page carries and the list of what the sidecars say.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.hpp"

namespace rez::artifacts {

namespace fs = std::filesystem;

// <projects root>/<project id>/artifacts, after the project id rule.
Result<fs::path> dir(const fs::path& root, std::string_view project_id);
fs::path html_path(const fs::path& folder, std::string_view id);
fs::path sidecar_path(const fs::path& folder, std::string_view id);

// 1-80 bytes of lowercase letters, digits, '-' and '_', starting with a
// letter or digit, and none of the sibling route names.
Status check_id(std::string_view id);

// The trimmed content of the first <meta name="..."> in the page's first
// 8,192 characters whose name matches ignoring ASCII case; none when there
// is none or its content is blank.
std::optional<std::string> meta_content(std::string_view page, std::string_view name);

// A live page says <meta name="rez:live" content="overview"> and is fed the
// project's overview; "; scope=self" limits it to the project alone.
enum class LiveScope { Tree, Self };
std::optional<LiveScope> live_scope(std::string_view page);

// Ampersand, less-than, greater-than, double quote and apostrophe as
// entities (&amp; &lt; &gt; &quot; &#39;).
std::string escape_html(std::string_view text);

// One artifact as a list shows it.
struct Listed {
  std::string id, title, kind, updated_at;
  bool live = false, superseded = false;
};

// Every page of the project's artifacts folder that has a readable sidecar,
// in file-name order; a project without the folder has none. Nothing is
// written: a page whose sidecar is missing or broken is left to the
// artifact routes, which adopt it. Links and folders are never pages.
Result<std::vector<Listed>> list_project(const fs::path& root, std::string_view project_id);

// The pages list_project gives, each with its HTML; a page over max_bytes,
// or one that cannot be read, is left out.
struct ListedPage {
  Listed row;
  std::string html;
};
std::vector<ListedPage> list_pages(const fs::path& root, std::string_view project_id, std::uint64_t max_bytes);

}  // namespace rez::artifacts
