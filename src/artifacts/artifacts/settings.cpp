/*
 * Resolves where artifacts are published, with which token and through which browser, and changes
 * those choices on request. The environment comes first for the address and the token, then
 * storage: the workspace for the address, the vault for the token. Nothing is kept here between
 * calls, so each one resolves afresh. update_settings saves the given parts one by one and answers
 * with settings_view, so its caller sees what now applies.
 */
#include "artifacts/artifacts/settings.hpp"

#include "artifacts/pdf/pdf.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "secrets/vault/local_file.hpp"
#include "project/locks/locks.hpp"

#include <functional>

#ifndef REZ_ARTIFACTS_HOST
#define REZ_ARTIFACTS_HOST "https://artifacts.rez-zevireru.app"
#endif

namespace rez::artifacts {

const json::Record<SettingsBody>& SettingsBody::json_record() {
  using B = SettingsBody;
  static const auto r = json::record<B>("SettingsBody", json::field("publishUrl", &B::publish_url),
                                        json::field("token", &B::token).defaulted(),
                                        json::field("pdfBrowser", &B::pdf_browser).defaulted());
  return r;
}

namespace {

constexpr const char* kService = "artifacts";
constexpr const char* kTokenName = "writeToken";

// Trims before it strips, so slashes in front of trailing blanks go too: ' host/path// ' becomes
// 'host/path'. A text of slashes alone ends up empty, which publish_url takes as not given.
std::string without_trailing_slashes(std::string_view v) {
  std::string out(text::trim(v));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// An unreadable workspace gives default settings, so the view can still answer. change_workspace
// fails on one instead, since saving defaults over it would lose its content.
config::ArtifactsSettings stored(const std::filesystem::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  return w ? w->artifacts : config::ArtifactsSettings{};
}

// A non-blank text, trimmed; anything else is none.
std::optional<std::string> given_text(const json::Patch<json::Value>& p) {
  if (!p.is_set()) return std::nullopt;
  const std::string* s = p.value().get_string();
  if (!s || text::trim(*s).empty()) return std::nullopt;
  return std::string(text::trim(*s));
}

// Lock, load, change, save.
Status change_workspace(const std::filesystem::path& root, const std::function<void(config::ArtifactsSettings&)>& f) {
  // The lock comes before the load and its guard lives until after the save: loading first would
  // let another writer's change slip in between and be overwritten by this older copy.
  auto lock = locks::write_lock_waiting(root, "", "workspace");
  if (lock.refused()) return fail(lock.refusal());
  auto& store = config::store_for(root);
  auto w = config::load_workspace(store);
  if (!w) return fail(w.error().message);
  f(w->artifacts);
  return links::save_workspace(store, *w);
}

// The status is read out of the message: one holding 'no such' or 'No such' is 404, the rest 400.
// Rewording such a message where it is made therefore changes the status.
api::ApiError by_text(std::string text) {
  const bool missing = text.find("no such") != std::string::npos || text.find("No such") != std::string::npos;
  return api::ApiError{static_cast<std::uint16_t>(missing ? 404 : 400), std::move(text)};
}

}  // namespace

std::string publish_url(const std::filesystem::path& root) {
  if (auto env = rez::env::raw("REZ_ARTIFACTS_URL"); env && text::valid_utf8(*env))
    if (std::string v = without_trailing_slashes(*env); !v.empty()) return v;
  if (auto s = stored(root).publish_url)
    if (std::string v = without_trailing_slashes(*s); !v.empty()) return v;
  return REZ_ARTIFACTS_HOST;
}

// A blank value counts as none at both sources, and a vault entry that cannot be revealed gives
// none instead of an error.
std::optional<std::string> write_token() {
  if (auto env = rez::env::raw("REZ_ARTIFACTS_TOKEN"))
    if (auto t = text::trim(*env); !t.empty()) return std::string(t);
  auto entry = vault::find_entry(std::nullopt, kService, kTokenName);
  if (!entry) return std::nullopt;
  auto value = vault::reveal_value(*entry);
  if (!value) return std::nullopt;
  if (auto t = text::trim(*value); !t.empty()) return std::string(t);
  return std::nullopt;
}

std::optional<std::string> configured_pdf_browser(const std::filesystem::path& root) {
  auto w = config::load_workspace(config::store_for(root));
  return w ? w->artifacts.pdf_browser : std::nullopt;
}

json::Value settings_view(const std::filesystem::path& root) {
  const config::ArtifactsSettings s = stored(root);
  const auto browser = pdf::find_browser(s.pdf_browser);
  json::Array kinds;
  for (const char* k : {"mockup", "questionnaire", "plan", "decision", "page"}) kinds.push_back(json::Value(k));
  return json::Value(json::Object{
      {"publishUrl", publish_url(root)},
      {"tokenSet", write_token().has_value()},
      {"pdfEngine", browser ? json::Value(browser->string()) : json::Value(nullptr)},
      {"envOverride", rez::env::raw("REZ_ARTIFACTS_URL").has_value() || rez::env::raw("REZ_ARTIFACTS_TOKEN").has_value()},
      {"pdfBrowser", s.pdf_browser ? json::Value(*s.pdf_browser) : json::Value(nullptr)},
      {"kinds", json::Value(std::move(kinds))}});
}

// Absent parts stay as they are. The parts are saved one after another, so an error in a later one
// leaves the earlier ones in force.
Result<json::Value, api::ApiError> update_settings(const std::filesystem::path& root, const SettingsBody& b) {
  if (b.publish_url) {
    const std::string_view url = text::trim(*b.publish_url);
    // Stays none for a blank address. That clears the stored one, and publish_url then falls back
    // to the build's address unless the environment gives one.
    std::optional<std::string> keep;
    if (!url.empty()) {
      if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(
            api::ApiError{400, "publishUrl must start with http:// or https:// — got '" + std::string(url) + "'"});
      keep = without_trailing_slashes(url);
    }
    if (auto ok = change_workspace(root, [&](config::ArtifactsSettings& s) { s.publish_url = keep; }); !ok)
      return std::unexpected(by_text(ok.error().message));
  }
  if (b.pdf_browser.given()) {
    const auto browser = given_text(b.pdf_browser);
    if (auto ok = change_workspace(root, [&](config::ArtifactsSettings& s) { s.pdf_browser = browser; }); !ok)
      return std::unexpected(by_text(ok.error().message));
  }
  if (b.token.given()) {
    if (auto token = given_text(b.token)) {
      if (auto stored = vault::store_entry(kService, kTokenName, *token, std::nullopt, {"artifacts"}); !stored)
        return std::unexpected(api::ApiError{502, stored.error().message});
    } else if (auto entry = vault::find_entry(std::nullopt, kService, kTokenName)) {
      // remove_entry answers with an error text when it fails, so a value here is the bad case.
      // Clearing a token that is not stored is no error.
      if (auto failed = vault::remove_entry(*entry)) return std::unexpected(api::ApiError{502, *failed});
    }
  }
  return settings_view(root);
}

}  // namespace rez::artifacts
