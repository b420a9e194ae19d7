#pragma once
// n8n workflow templates: the ten curated ones built into the program (the
// catalogue and one workflow file each), n8n's public template library (an
// address setting, REZ_N8N_LIBRARY_URL, its pages on REZ_N8N_SITE_URL), a
// preview of either, and an import into the local n8n as a new inactive
// workflow without its author's credentials. Blocking where it asks.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "automations/n8n/client.hpp"
#include "base/json/record_fwd.hpp"

namespace rez::n8n_templates {

struct BuiltinFile {
  std::string_view name;
  const char* text;
};
// The files of data/n8n-templates, by name.
std::span<const BuiltinFile> builtin_files();

// One curated template of catalog.json.
struct Entry {
  std::string id, title, summary, category;
  std::vector<std::string> blocks;
  std::string trigger, file;
  json::Value needs;
  json::Array related;
  static const json::Record<Entry>& json_record();
};
// The catalogue read from its built-in text, or the sentence naming the
// key or record at fault.
Result<std::vector<Entry>> read_catalog(std::string_view text);
// The built-in catalogue's templates, read once (a built-in text that does
// not read stops the program: it is part of it).
const std::vector<Entry>& catalogue();

std::string library_base();
std::string site_base();

// {templates: [curated view], categories}.
json::Value curated_list();
// {source, id, title, description, url, nodes, credentials, needs, curated}.
n8n::N8nResult<json::Value> preview(std::string_view source, std::string_view id);
// {workflow {id, name, active, url}, credentials, webhooks, needs, next}.
n8n::N8nResult<json::Value> import(const n8n::N8nSecrets& secrets, std::string_view source, std::string_view id,
                                   const std::optional<std::string>& name);
// {total, page, results}: 20 per page.
n8n::N8nResult<json::Value> library_search(std::string_view q, const std::optional<std::string>& category,
                                           std::uint32_t page);
// {categories}.
n8n::N8nResult<json::Value> library_categories();

std::string short_description(std::string_view text);
json::Array node_list(const json::Value& workflow);
json::Array credential_needs(const json::Value& workflow);
// False only for an object whose text `type` ends with "stickyNote".
bool not_sticky_note(const json::Value& node);
// {name, type, trigger} per node, sticky notes left out.
json::Array node_summaries(const json::Value& workflow);
// The need with `configured`: its type is one of the held ones.
json::Value mark_configured(json::Value need, const std::set<std::string>& held);
// The records that are objects whose `kind` is "webhook".
json::Array keep_webhook_templates(const json::Array& records);

}  // namespace rez::n8n_templates
