/*
 * Applies a partial JSON update to the knowledge-graph settings and either returns the full new
 * settings or refuses with a sentence. Each key is looked up on its own: an absent one keeps its
 * current value, and an unknown top-level key is ignored. The work happens on a copy, so the first
 * refusal drops the changes made before it. Saving is left to the caller.
 */
#include "kg/kg_api/settings_patch.hpp"

#include "base/json/record.hpp"
#include "base/text/text.hpp"

namespace rez::kg_api {

namespace {

// The refusal sentence in patch_settings spells these names out again, so a change here needs the
// same change there.
constexpr std::string_view kRazudProviders[] = {"openai", "anthropic", "litellm", "orcarouter"};

std::string patch_model_names() {
  std::string out;
  for (const auto& m : embed::kEmbedModels) {
    if (!out.empty()) out += ", ";
    out += m.name;
  }
  return out;
}

}  // namespace

Result<PatchedSettings> patch_settings(const embed::KgSettings& current, const json::Value& patch) {
  const json::Object* o = patch.get_object();
  if (!o) return fail("the settings patch must be a JSON object");
  PatchedSettings out{current, false};
  embed::KgSettings& s = out.settings;
  if (const json::Value* m = o->find("model")) {
    const std::string* name = m->get_string();
    if (!name) return fail("model must be a string");
    bool known = false;
    for (const auto& e : embed::kEmbedModels) known = known || e.name == *name;
    if (!known) return fail("unknown embedding model '" + *name + "' \u2014 choose one of: " + patch_model_names());
    // Compared with the settings passed in, so sending the current model name again leaves this
    // false.
    out.model_changed = *name != current.model;
    s.model = *name;
  }
  struct Flag {
    const char* key;
    bool embed::KgSettings::*member;
  } flags[] = {{"autoIndex", &embed::KgSettings::autoIndex},
               {"watch", &embed::KgSettings::watch},
               {"embed", &embed::KgSettings::embed}};
  for (const auto& f : flags) {
    if (const json::Value* v = o->find(f.key)) {
      const bool* b = v->get_bool();
      if (!b) return fail(std::string(f.key) + " must be a boolean");
      s.*f.member = *b;
    }
  }
  // Null clears the remote, while an object replaces it whole: fields left out are not filled from
  // the stored one.
  if (const json::Value* r = o->find("remote")) {
    if (r->is_null()) {
      s.remote.reset();
    } else {
      auto read = json::from_value<embed::RemoteEmbedConfig>(*r);
      if (!read) return fail("remote: " + read.error().message);
      const std::string& url = read->url;
      bool http = url.size() >= 7 && url.starts_with("http://");
      bool https = url.size() >= 8 && url.starts_with("https://");
      if (!http && !https) return fail("remote.url must start with http:// or https:// \u2014 got '" + url + "'");
      // A key never travels in the clear.
      if (!text::trim(read->keyRef).empty()) {
        if (auto refusal = embed::key_transport_refusal(url)) return fail(*refusal);
      }
      s.remote = std::move(*read);
    }
  }
  if (const json::Value* d = o->find("sourcesDisabled")) {
    auto read = json::from_value<std::vector<std::string>>(*d);
    if (!read) return fail("sourcesDisabled: " + read.error().message);
    s.sourcesDisabled = std::move(*read);
  }
  if (const json::Value* z = o->find("razud")) {
    const json::Object* given = z->get_object();
    if (!given) return fail("razud must be an object");
    // Stored values are the base and the given keys overwrite them, so {"fileCap": 5} keeps the
    // current deepProvider. The merge is one level deep.
    json::Value merged = json::to_value(s.razud);
    json::Object& mo = *merged.get_object();
    for (const auto& [k, v] : *given) mo.set(k, v);
    auto read = json::from_value<embed::RazudSettings>(merged);
    if (!read) return fail("razud: " + read.error().message);
    // This check and the provider check see the merged result, so a bad stored value also refuses
    // a patch that never mentions it.
    if (read->fileCap == 0) return fail("razud.fileCap must be at least 1");
    bool known = false;
    for (auto p : kRazudProviders) known = known || p == read->deepProvider;
    if (!known) {
      return fail("'" + read->deepProvider +
                  "' is not a known razud.deepProvider \u2014 use 'openai', 'anthropic', 'litellm' or 'orcarouter'");
    }
    s.razud = std::move(*read);
  }
  return out;
}

}  // namespace rez::kg_api
