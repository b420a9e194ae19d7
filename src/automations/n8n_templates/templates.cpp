/*
 * Offers workflow templates from two sources, a catalogue embedded in the program and n8n's online
 * library, and creates workflows from them. Both sources pass through load(), which gives
 * preview() and import() one common form, so only load() knows how they differ. preview() only
 * describes a template, while import() strips it, posts it to the user's n8n and reports what is
 * left to set up. Library requests go through library_get(), which turns failures into n8n errors;
 * broken embedded data stops the program instead.
 */
#include "automations/n8n_templates/templates.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "automations/n8n/executions.hpp"
#include "automations/n8n/workflows.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "service/daemon/http_client.hpp"
#include "service/logs/logs.hpp"

namespace rez::n8n_templates {

namespace {

constexpr std::string_view kUserAgent = "rez-zevireru/0.5.4";

// Finds an embedded file by its exact name and returns null when there is none, which both callers
// treat as fatal.
const char* builtin_text(std::string_view name) {
  for (const auto& f : builtin_files())
    if (f.name == name) return f.text;
  return nullptr;
}

// For faults in the embedded data, which no caller could mend at run time. Being noreturn, it lets
// the code after a failed check use the value without another test.
[[noreturn]] void stop_program(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

// Parses each embedded workflow on first use and keeps it under its file name. The returned
// reference stays good after the lock is released, because a std::map does not move its elements
// and nothing is erased here. Parsing happens under the lock, so two threads cannot parse the same
// file twice.
const json::Value& builtin_workflow(const Entry& e) {
  static std::mutex mu;
  static std::map<std::string, json::Value> parsed;
  std::lock_guard lk(mu);
  if (auto it = parsed.find(e.file); it != parsed.end()) return it->second;
  const char* text = builtin_text(e.file);
  if (!text) stop_program("data/n8n-templates/" + e.file + " is embedded");
  auto v = json::parse(text);
  if (!v) stop_program(e.file + " parses: " + v.error().message);
  return parsed.emplace(e.file, std::move(*v)).first->second;
}

// A variable that is unset, empty or only blanks gives the fallback. Trailing slashes go because
// callers append paths that begin with one: a base ending in "/" would otherwise yield
// "//workflows/12".
std::string setting(const char* name, std::string_view fallback) {
  std::string v = env::text(name).value_or("");
  if (text::trim(v).empty()) v = std::string(fallback);
  return n8n::without_trailing_slashes(v);
}

// The path must begin with a slash and already be encoded, since it is joined to the base as it
// stands.
n8n::N8nResult<json::Value> library_get(const std::string& path) {
  const std::string url = library_base() + path;
  auto client = daemon::HttpClient::make(std::chrono::seconds(5), std::chrono::seconds(20), 16u << 20, daemon::TlsSettings{});
  if (!client) return n8n_fail(n8n::N8nError::invalid("the HTTP client cannot be set up"));
  daemon::HttpExchange x;
  x.url = url;
  x.headers = {{"user-agent", std::string(kUserAgent)}, {"accept", "application/json"}};
  auto got = client->environment_proxy().send(x);
  if (!got) return n8n_fail(n8n::N8nError::unreachable("n8n's template library is not reachable: " + got.error().text));
  if (got->status < 200 || got->status > 299) {
    std::string word = std::to_string(got->status);
    if (!got->reason.empty()) word += " " + got->reason;
    // Only a 404 keeps its number, so a caller can tell a missing template from a library in
    // trouble. Any other status outside 200 to 299 becomes 502, while the text still names the
    // real one: a 500 reads as 500 in the message and as 502 in the status.
    return n8n_fail(n8n::N8nError::bad_status("n8n's template library answered " + word, got->status == 404 ? 404 : 502));
  }
  // A good status with a body that is not JSON counts as a bad answer too, with the same 502.
  auto parsed = json::parse(got->body);
  if (!parsed)
    return n8n_fail(n8n::N8nError::bad_status(
        "n8n's template library answered something unreadable: " + parsed.error().message, 502));
  return std::move(*parsed);
}

// The common form of a template. A curated one has needs but a null url; a library one has a url
// but null needs.
struct Loaded {
  std::string title, description;
  json::Value url;
  json::Value workflow;
  json::Value needs;
  bool curated = false;
};

// A curated template comes from memory, while a library one costs a request on each call. An
// unknown source is refused as invalid, an unknown curated id as 404.
n8n::N8nResult<Loaded> load(std::string_view source, std::string_view id) {
  if (source == "curated") {
    for (const auto& e : catalogue())
      if (e.id == id) return Loaded{e.title, e.summary, nullptr, builtin_workflow(e), e.needs, true};
    return n8n_fail(n8n::N8nError::bad_status("no curated template '" + std::string(id) + "'", 404));
  }
  if (source == "library") {
    // One to nine digits and nothing else, checked before the id becomes part of a path. An empty
    // id needs its own test because all_of is true for an empty range.
    if (id.empty() || id.size() > 9 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return n8n_fail(n8n::N8nError::invalid("'" + std::string(id) + "' is not an n8n library template id (digits)"));
    auto got = library_get("/workflows/" + std::string(id));
    if (!got) return n8n_fail(std::move(got.error()));
    const json::Value* record = got->find("workflow");
    // The answer nests two objects of the same name: the outer "workflow" is the library's record
    // with name and description, the inner one is the graph with the nodes. Without the inner one
    // there is nothing to import.
    const json::Value* wf = record ? record->find("workflow") : nullptr;
    if (!wf) return n8n_fail(n8n::N8nError::bad_status("template " + std::string(id) + " has no workflow", 404));
    const auto* name = record->find("name");
    const auto* desc = record->find("description");
    // A missing name or description becomes an empty string and does not fail the load.
    return Loaded{name && name->is_string() ? name->as_string() : std::string(),
                  short_description(desc && desc->is_string() ? desc->as_string() : std::string()),
                  site_base() + "/workflows/" + std::string(id), *wf, nullptr, false};
  }
  return n8n_fail(n8n::N8nError::invalid("source '" + std::string(source) + "' is not curated or library"));
}

}  // namespace

namespace {
// Exists only to read the catalogue's outer object, whose "templates" key holds the entries.
struct Catalog {
  std::vector<Entry> templates;
  static const json::Record<Catalog>& json_record();
};
const json::Record<Catalog>& Catalog::json_record() {
  static const auto r = json::record<Catalog>("Catalog", json::field("templates", &Catalog::templates));
  return r;
}
}  // namespace

// The quoted names are the keys in catalog.json, so renaming one means changing the embedded file
// with it. The record is built on the first call and shared afterwards.
const json::Record<Entry>& Entry::json_record() {
  static const auto r = json::record<Entry>(
      "Entry", json::field("id", &Entry::id), json::field("title", &Entry::title), json::field("summary", &Entry::summary),
      json::field("category", &Entry::category), json::field("blocks", &Entry::blocks),
      json::field("trigger", &Entry::trigger), json::field("file", &Entry::file), json::field("needs", &Entry::needs),
      json::field("related", &Entry::related));
  return r;
}

// Hands a reading error back to its caller; it is catalogue() that makes one fatal.
Result<std::vector<Entry>> read_catalog(std::string_view text) {
  auto read = json::read<Catalog>(text);
  if (!read) return fail(read.error().text());
  return std::move(read->templates);
}

// Read once, on the first call; C++ makes other threads wait until that is done. The vector then
// stays unchanged, so references to its entries remain good while the program runs.
const std::vector<Entry>& catalogue() {
  static const std::vector<Entry> entries = [] {
    const char* text = builtin_text("catalog.json");
    if (!text) stop_program("data/n8n-templates/catalog.json is embedded");
    auto read = read_catalog(text);
    if (!read) stop_program("catalog.json parses: " + read.error().message);
    return std::move(*read);
  }();
  return entries;
}

// Both addresses are looked up again at each call, so a changed variable takes effect without a
// restart.
std::string library_base() { return setting("REZ_N8N_LIBRARY_URL", "https://api.n8n.io/api/templates"); }
std::string site_base() { return setting("REZ_N8N_SITE_URL", "https://n8n.io"); }

// Makes one plain line from a Markdown text in three steps: drop the marks, join the words with
// single spaces, then cut at 260 characters.
std::string short_description(std::string_view text) {
  std::string kept;
  // The marks are dropped wherever they stand, not only where they format: "## Sync **CRM**"
  // becomes "Sync CRM" after joining, but "C#" also becomes "C".
  for (char c : text)
    if (c != '#' && c != '*' && c != '`') kept.push_back(c);
  std::string joined;
  std::size_t at = 0;
  // Copies word by word, so line breaks and runs of blanks shrink to one space and none is left at
  // either end. The cast is needed because isspace is undefined for negative char values, which
  // bytes of UTF-8 text can be.
  while (at < kept.size()) {
    while (at < kept.size() && std::isspace(static_cast<unsigned char>(kept[at]))) ++at;
    std::size_t end = at;
    while (end < kept.size() && !std::isspace(static_cast<unsigned char>(kept[end]))) ++end;
    if (end > at) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(kept, at, end - at);
    }
    at = end;
  }
  if (text::char_count(joined) <= 260) return joined;
  // Counts characters, not bytes, so a multi-byte character is not split. Going back to the last
  // space drops a word the cut may have broken; a text without spaces keeps all 260. The ellipsis
  // comes on top, so the result can reach 261 characters.
  std::string cut(text::truncate_chars(joined, 260));
  if (auto space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
  return cut + "…";
}

// The same summaries without the trigger flag, which the preview leaves out.
json::Array node_list(const json::Value& workflow) {
  json::Array out = node_summaries(workflow);
  for (auto& n : out) n.as_object().erase("trigger");
  return out;
}

// Turns the nodes' credentials around, from node to types into type to nodes: if A and B both use
// "slackApi", the result is one entry with nodes A and B. The map sorts the types, so the order
// does not depend on the workflow's. A node without a readable name is listed as an empty string.
json::Array credential_needs(const json::Value& workflow) {
  std::map<std::string, json::Array> by_type;
  if (const auto* nodes = workflow.find("nodes"); nodes && nodes->is_array())
    for (const auto& n : nodes->as_array()) {
      const auto* creds = n.find("credentials");
      if (!creds || !creds->is_object()) continue;
      const auto* name = n.find("name");
      for (const auto& [type, _] : creds->as_object().members())
        by_type[type].emplace_back(name && name->is_string() ? name->as_string() : std::string());
    }
  json::Array out;
  for (auto& [type, nodes] : by_type) out.emplace_back(json::Object{{"type", type}, {"nodes", std::move(nodes)}});
  return out;
}

// Sticky notes are comments on n8n's canvas and do no work. Anything that cannot be recognised as
// one, even a value that is not an object, counts as a real node.
bool not_sticky_note(const json::Value& node) {
  if (!node.is_object()) return true;
  const auto* type = node.find("type");
  return !type || !type->is_string() || !type->as_string().ends_with("stickyNote");
}

json::Array node_summaries(const json::Value& workflow) {
  json::Array out;
  if (const auto* nodes = workflow.find("nodes"); nodes && nodes->is_array())
    for (const auto& n : nodes->as_array()) {
      if (!not_sticky_note(n)) continue;
      const auto* type = n.find("type");
      const std::string t = type && type->is_string() ? type->as_string() : std::string();
      // Keeps what follows the last dot: "n8n-nodes-base.webhook" becomes "webhook". A type
      // without a dot stays whole, and a missing one becomes an empty string.
      const auto dot = t.rfind('.');
      const auto* name = n.find("name");
      // The base can be empty because only the presence of a trigger is asked for and its details
      // are thrown away.
      out.emplace_back(json::Object{{"name", name ? *name : json::Value()},
                                    {"type", dot == std::string::npos ? t : t.substr(dot + 1)},
                                    {"trigger", n8n::trigger_of("", n).has_value()}});
    }
  return out;
}

// Matches by credential type alone, so "configured" means that some credential of that type
// exists, not that it is the right one for these nodes. A need that is not an object comes back
// unchanged.
json::Value mark_configured(json::Value need, const std::set<std::string>& held) {
  const auto* type = need.find("type");
  const bool configured = type && type->is_string() && held.contains(type->as_string());
  if (auto* o = need.get_object()) o->set("configured", configured);
  return need;
}

json::Array keep_webhook_templates(const json::Array& records) {
  json::Array out;
  for (const auto& r : records)
    if (const auto* k = r.find("kind"); r.is_object() && k && k->is_string() && k->as_string() == "webhook") out.push_back(r);
  return out;
}

// Builds the whole list from embedded data without any request. The set gives each category once
// and in sorted order, however the catalogue is arranged.
json::Value curated_list() {
  json::Array templates;
  std::set<std::string> categories;
  for (const auto& e : catalogue()) {
    json::Array related;
    for (const auto& r : e.related) {
      json::Object one;
      const auto* id = r.find("id");
      one.push_back("id", id ? *id : json::Value());
      const auto* name = r.find("name");
      one.push_back("name", name ? *name : json::Value());
      const auto idt = id ? n8n::value_text(*id) : std::nullopt;
      // The link is made from the id, so a related entry whose id is missing or unreadable keeps
      // its place with a null url.
      one.push_back("url", idt ? json::Value(site_base() + "/workflows/" + *idt) : json::Value());
      related.emplace_back(std::move(one));
    }
    json::Array blocks;
    for (const auto& b : e.blocks) blocks.emplace_back(b);
    templates.emplace_back(json::Object{{"id", e.id},
                                        {"title", e.title},
                                        {"summary", e.summary},
                                        {"category", e.category},
                                        {"blocks", std::move(blocks)},
                                        {"trigger", e.trigger},
                                        {"needs", e.needs},
                                        {"related", std::move(related)},
                                        {"nodes", node_summaries(builtin_workflow(e))}});
    categories.insert(e.category);
  }
  json::Array cats;
  for (const auto& c : categories) cats.emplace_back(c);
  return json::Value(json::Object{{"templates", std::move(templates)}, {"categories", std::move(cats)}});
}

// Creates nothing in n8n and needs no key. The credentials come from the workflow itself and the
// needs from the catalogue, so the two can differ.
n8n::N8nResult<json::Value> preview(std::string_view source, std::string_view id) {
  auto t = load(source, id);
  if (!t) return n8n_fail(std::move(t.error()));
  return json::Value(json::Object{{"source", std::string(source)},
                                  {"id", std::string(id)},
                                  {"title", t->title},
                                  {"description", t->description},
                                  {"url", t->url},
                                  {"nodes", node_list(t->workflow)},
                                  {"credentials", credential_needs(t->workflow)},
                                  {"needs", t->needs},
                                  {"curated", t->curated}});
}

// Loads the template before looking for the key, so a wrong id is reported even when n8n is not
// connected. Up to the POST nothing has changed in n8n; after it the workflow exists, and the
// later steps are written so that none turns the import into an error.
n8n::N8nResult<json::Value> import(const n8n::N8nSecrets& secrets, std::string_view source, std::string_view id,
                                   const std::optional<std::string>& name) {
  auto t = load(source, id);
  if (!t) return n8n_fail(std::move(t.error()));
  auto client = n8n::api_key(secrets);
  if (!client) return n8n_fail(std::move(client.error()));
  // No credential reference of the template's author travels into this n8n.
  json::Array nodes;
  if (const auto* ns = t->workflow.find("nodes"); ns && ns->is_array()) nodes = ns->as_array();
  // Works on the copied nodes. The loaded workflow must keep its credentials, because
  // credential_needs reads them further down to tell the user what to connect.
  for (auto& n : nodes)
    if (auto* o = n.get_object()) o->erase("credentials");
  // Only these settings are carried over; any other key in the template is dropped without notice.
  static constexpr std::string_view kAllowed[] = {
      "saveExecutionProgress", "saveManualExecutions", "saveDataErrorExecution", "saveDataSuccessExecution",
      "executionTimeout",      "errorWorkflow",        "timezone",               "executionOrder",
      "callerPolicy",          "callerIds",            "timeSavedPerExecution",  "availableInMCP"};
  json::Object settings;
  if (const auto* s = t->workflow.find("settings"); s && s->is_object())
    for (const auto& [k, v] : s->as_object().members())
      if (std::find(std::begin(kAllowed), std::end(kAllowed), k) != std::end(kAllowed)) settings.push_back(k, v);
  const auto* wf_name = t->workflow.find("name");
  // The name is chosen in order: the caller's if it is not blank, then the workflow's own, then
  // the template's title. Each is cut to 128 characters.
  std::string title(text::truncate_chars(wf_name && wf_name->is_string() ? wf_name->as_string() : t->title, 128));
  if (name) {
    const std::string given(text::trim(*name));
    if (!given.empty()) title = std::string(text::truncate_chars(given, 128));
  }
  const auto* connections = t->workflow.find("connections");
  // Connections and settings are sent even when the template has none, as empty objects.
  json::Object body{{"name", title},
                    {"nodes", std::move(nodes)},
                    {"connections", connections ? *connections : json::Value(json::Object{})},
                    {"settings", std::move(settings)}};
  auto made = n8n::public_request(*client, "POST", "/workflows", json::Value(std::move(body)));
  if (!made) return n8n_fail(std::move(made.error()));
  const auto* new_id = made->find("id");
  const std::string wid = new_id && new_id->is_string() ? new_id->as_string() : std::string();
  std::set<std::string> existing;
  // A help for the user and not a condition: if the listing fails, the set stays empty and each
  // need is reported as not configured.
  if (auto listed = n8n::public_request(*client, "GET", "/credentials?limit=250"))
    if (const auto* data = listed->find("data"); data && data->is_array())
      for (const auto& c : data->as_array())
        if (const auto* ty = c.find("type"); ty && ty->is_string()) existing.insert(ty->as_string());
  json::Array credentials;
  for (auto& c : credential_needs(t->workflow)) credentials.push_back(mark_configured(std::move(c), existing));
  // Read from n8n's answer and not from the template, so the triggers are those of the workflow as
  // it was created.
  json::Array webhooks = n8n::triggers_of(n8n::base_url(), *made);
  logs::info_with_details("n8n", "imported " + std::string(source) + " template " + std::string(id) + " as workflow " + wid);
  // An error workflow needs one more step from the user, so it gets its own instructions. The type
  // is compared in lower case by its ending, so "n8n-nodes-base.errorTrigger" matches, and one
  // such node is enough.
  bool error_workflow = false;
  if (const auto* ns = t->workflow.find("nodes"); ns && ns->is_array())
    for (const auto& n : ns->as_array())
      if (const auto* ty = n.find("type"); ty && ty->is_string() && text::ascii_lower(ty->as_string()).ends_with("errortrigger"))
        error_workflow = true;
  const std::string next =
      error_workflow ? "Open the workflow, connect the credentials, edit the Config node, then turn it on: n8n runs an "
                       "error workflow only while it is active. Then pick it as the Error workflow in the settings of "
                       "each workflow it should cover."
                     : "Open the workflow, connect the credentials, edit the Config node, then turn it on.";
  const auto* made_name = made->find("name");
  return json::Value(json::Object{{"workflow", json::Object{{"id", wid},
                                                            {"name", made_name ? *made_name : json::Value()},
                                                            {"active", false},
                                                            {"url", n8n::base_url() + "/workflow/" + wid}}},
                                  {"credentials", std::move(credentials)},
                                  {"webhooks", std::move(webhooks)},
                                  {"needs", t->needs},
                                  {"next", next}});
}

// Asks for 20 results a page. Page 0 is taken as 1, so pages count from 1, and the reply names the
// page really asked for.
n8n::N8nResult<json::Value> library_search(std::string_view q, const std::optional<std::string>& category,
                                           std::uint32_t page) {
  if (page == 0) page = 1;
  std::string query = "rows=20&page=" + std::to_string(page) + "&search=" + text::percent_encode(q);
  // An empty category means no filter, so the parameter is left out and not sent blank. Both texts
  // are encoded because they come from the caller and may hold "&" or "=".
  if (category && !category->empty()) query += "&category=" + text::percent_encode(*category);
  auto got = library_get("/search?" + query);
  if (!got) return n8n_fail(std::move(got.error()));
  json::Array results;
  // An answer without a list of workflows gives empty results, not an error. Within a result a
  // missing field becomes null, so all results have the same keys.
  if (const auto* list = got->find("workflows"); list && list->is_array())
    for (const auto& r : list->as_array()) {
      auto copied = [&](const char* k) {
        const auto* v = r.find(k);
        return v ? *v : json::Value();
      };
      json::Array nodes;
      if (const auto* ns = r.find("nodes"); ns && ns->is_array())
        for (const auto& n : ns->as_array()) {
          const auto* d = n.find("displayName");
          // A node without a display name leaves a null in its place, so the list is as long as
          // the template's own.
          nodes.push_back(d ? *d : json::Value());
        }
      const auto* desc = r.find("description");
      const auto* author = n8n::at_pointer(r, "/user/name");
      const auto* verified = n8n::at_pointer(r, "/user/verified");
      const auto idt = r.find("id") ? n8n::value_text(*r.find("id")) : std::nullopt;
      results.emplace_back(json::Object{
          {"id", copied("id")},
          {"name", copied("name")},
          {"createdAt", copied("createdAt")},
          {"description", short_description(desc && desc->is_string() ? desc->as_string() : std::string())},
          {"views", copied("totalViews")},
          {"author", author ? *author : json::Value()},
          {"verified", verified ? *verified : json::Value()},
          {"nodes", std::move(nodes)},
          {"url", idt ? json::Value(site_base() + "/workflows/" + *idt) : json::Value()}});
    }
  const auto* total = got->find("totalWorkflows");
  return json::Value(json::Object{{"total", total ? *total : json::Value()}, {"page", page}, {"results", std::move(results)}});
}

// Reduces the library's records to their names. As in the search, a missing list gives an empty
// one and a missing name a null.
n8n::N8nResult<json::Value> library_categories() {
  auto got = library_get("/categories");
  if (!got) return n8n_fail(std::move(got.error()));
  json::Array out;
  if (const auto* list = got->find("categories"); list && list->is_array())
    for (const auto& c : list->as_array()) {
      const auto* name = c.find("name");
      out.push_back(name ? *name : json::Value());
    }
  return json::Value(json::Object{{"categories", std::move(out)}});
}

}  // namespace rez::n8n_templates

REZ_JSON_RECORD(rez::n8n_templates::Entry);
