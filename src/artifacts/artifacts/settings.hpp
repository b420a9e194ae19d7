#pragma once
// Where artifacts are published and with which token, and which browser
// prints them: the workspace's "artifacts" object, the vault's
// artifacts/writeToken and two environment overrides. The token is never
// shown; the view says only whether one resolves.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "control/errors/errors.hpp"

namespace rez::artifacts {

// The body of PUT /api/artifacts/settings: `token` and `pdfBrowser` take
// any JSON value (anything but a non-blank text clears them).
struct SettingsBody {
  std::optional<std::string> publish_url;
  json::Patch<json::Value> token;
  json::Patch<json::Value> pdf_browser;
  static const json::Record<SettingsBody>& json_record();
};

// REZ_ARTIFACTS_URL, else the workspace's publishUrl, else the build's
// address; trimmed, without trailing '/'.
std::string publish_url(const std::filesystem::path& root);
// REZ_ARTIFACTS_TOKEN, else the vault's entry; none when neither gives one.
std::optional<std::string> write_token();
// The workspace's artifacts.pdfBrowser; none when unset or unreadable.
std::optional<std::string> configured_pdf_browser(const std::filesystem::path& root);
json::Value settings_view(const std::filesystem::path& root);
Result<json::Value, api::ApiError> update_settings(const std::filesystem::path& root, const SettingsBody& body);

}  // namespace rez::artifacts
