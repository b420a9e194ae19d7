#pragma once
// A built Cloudflare Workers application made into the bundle the hosted
// builder publishes: the wrangler configuration (JSON, comments allowed)
// naming the worker's entry module and its static assets folder, every
// module and asset as text, each file at most 512 KiB and the request at
// most 8 MiB. What follows a deployment, the sniff of a served page and the
// reading of the builder's answer are here too. Nothing here writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::publish {

inline constexpr std::uint64_t kFileCap = 524288;
inline constexpr std::size_t kRequestCap = 8388608;
inline constexpr std::size_t kClipChars = 300;
inline constexpr unsigned kVerifyAttempts = 9;

struct PublishBundle {
  std::string main_module;                  // the entry module's file name
  std::string wrangler_json;                // the configuration exactly as read
  std::optional<json::Value> asset_config;  // not_found_handling, html_handling
  std::map<std::string, std::string> modules;  // name below the entry's folder -> text
  std::map<std::string, std::string> assets;   // "/" + path below the assets folder -> text
};

// The bundle of a folder whose build left a wrangler.json(c) in `dist/` or
// at its top; the first failure is the sentence. Blocking: run it on the
// blocking pool.
Result<PublishBundle> build_dir_bundle(const std::filesystem::path& folder);

// {mainModule, modules, assets, assetConfig?}.
json::Value bundle_json(const PublishBundle& bundle);

// JSON with comments and trailing commas as plain JSON; strings untouched.
std::string strip_jsonc(std::string_view text);

// The two asset options of the configuration's `assets` value, when it is
// an object holding either.
std::optional<json::Value> asset_config(const json::Value* assets);

// Every file below `root` (links never followed nor listed), depth first in
// the file system's order; a folder the filter answers yes for is not
// entered. "could not read <folder>: <error>".
Status walk_files(const std::filesystem::path& root,
                  const std::function<bool(const std::filesystem::path&)>& skip_dir,
                  std::vector<std::filesystem::path>& out);
// Whether a walk of the bundle leaves the entry out: its last component is
// "node_modules" or begins with ".", or it is the excluded path (component
// by component; doubled and trailing separators aside).
bool bundle_skip(const std::optional<std::filesystem::path>& excluded, const std::filesystem::path& candidate);
// The worker module walk's folder filter: bundle_skip with the assets folder
// excluded.
bool skip_module_dir(const std::filesystem::path& dir, const std::optional<std::filesystem::path>& assets_dir);
// The path below the root, "/"-joined (the whole path when outside it).
std::string relative_name(const std::filesystem::path& root, const std::filesystem::path& path);
std::string file_too_large_message(std::string_view name, std::uint64_t size);

// ---- the builder's answer and what follows it

struct PublishedApp {
  std::string app_id, deployment_id, url;
};
Result<PublishedApp> read_publish_response(const json::Value& answer);

enum class Step : std::uint8_t { ApplyVisibility = 0, Verify = 1, SkipVerify = 2 };
// Visibility first; a "private" app's address is owner-gated, so it is not
// verified.
std::vector<Step> post_deploy_steps(std::string_view visibility);

// An HTML content type, else "<!doctype" or "<html" in the first 1,024
// bytes (ASCII case aside).
bool looks_like_html(const std::optional<std::string>& content_type, std::string_view body);
// Whether the attempt (from 1) is the last, and its sentence.
std::pair<bool, std::string> verify_retry_message(unsigned attempt, std::string_view last);

// Trimmed, and cut to 300 characters with "…" after them.
std::string clip_text(std::string_view text);

}  // namespace rez::publish
