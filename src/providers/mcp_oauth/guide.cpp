/*
 * Builds the JSON guide that walks a person through registering their own OAuth client with Google
 * or Microsoft. setup_guide works out the scopes of the chosen products once, hands them to the
 * step builder for the provider, and turns the resulting steps into JSON. A tenant or project the
 * connection does not have yet appears as a YOUR_... placeholder, so the guide can be shown before
 * those are saved. The same scope list feeds the permission fields inside the steps and the
 * separate scopes array, which keeps the two in agreement.
 */
#include "providers/mcp_oauth/guide.hpp"

#include <set>

#include "providers/mcp_oauth/connections.hpp"
#include "providers/mcp_oauth/providers.hpp"

namespace rez::mcp_oauth {

namespace {

// One step of the guide before it becomes JSON. The builders below fill it by position, so
// reordering these members would put texts in the wrong slot or stop the build.
struct Step {
  std::string title;
  std::vector<std::string> commands;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string note;
};

// Leaves out commands, fields and note when they are empty, so a reader of the JSON must treat
// them as optional; title is written regardless.
json::Value step_json(const Step& s) {
  json::Object o;
  o.push_back("title", json::Value(s.title));
  if (!s.commands.empty()) {
    json::Array a;
    for (const auto& c : s.commands) a.push_back(json::Value(c));
    o.push_back("commands", json::Value(std::move(a)));
  }
  if (!s.fields.empty()) {
    json::Array a;
    for (const auto& [name, value] : s.fields) {
      json::Object f;
      f.push_back("name", json::Value(name));
      f.push_back("value", json::Value(value));
      a.push_back(json::Value(std::move(f)));
    }
    o.push_back("fields", json::Value(std::move(a)));
  }
  if (!s.note.empty()) o.push_back("note", json::Value(s.note));
  return json::Value(std::move(o));
}

// Joins the scopes that pass keep with newlines, without a trailing one, and gives an empty string
// when none pass. keep is a plain function pointer, so a lambda passed here cannot capture
// anything.
std::string lines_of(const std::vector<std::string>& scopes, bool (*keep)(const std::string&)) {
  std::string out;
  for (const auto& s : scopes)
    if (keep(s)) out += (out.empty() ? "" : "\n") + s;
  return out;
}

std::vector<Step> microsoft_steps(const Connection& c, const std::vector<std::string>& scopes) {
  const std::string tenant = c.tenant.value_or("YOUR_TENANT_ID");
  return {
      {"Register an app in your Entra tenant",
       {},
       {{"Where", "entra.microsoft.com > App registrations > New registration (tenant " + tenant + ")"},
        {"Supported account types", "Accounts in this organizational directory only (single tenant)"},
        {"Redirect URI", "Zevireru \"Mobile and desktop applications\", the address shown above, without a port"},
        {"Allow public client flows", "Yes (Authentication > Advanced settings)"}},
       "Copy the Application (client) ID into the form below. A public client has no secret."},
      {"Add the permissions of the products you chose",
       {},
       {{"Delegated permissions", lines_of(scopes,
                                           [](const std::string& s) {
                                             // Tells resource permissions from plain sign-in
                                             // scopes: an app id followed by /WorkIQ.Read has a
                                             // slash and a dot and stays, while openid and
                                             // offline_access have neither and drop out.
                                             return s.find('/') != std::string::npos ||
                                                    s.find('.') != std::string::npos;
                                           })}},
       "The MCP servers' permissions need a tenant administrator's consent. Ask them to grant it for the app (API "
       "permissions > Grant admin consent)."},
      {"Allow the product in the tenant",
       {},
       {},
       "Work IQ: a Global Administrator enables it (az ad sp create --id fdcc1f02-fc51-4226-8753-f668596af7f7). The "
       "per-service Agent 365 servers need the Agent 365 licence and are legacy."},
  };
}

std::vector<Step> google_steps(const McpOauthProvider& provider, const Connection& c,
                               const std::vector<std::string>& scopes) {
  const std::string project = c.project.value_or("YOUR_PROJECT_ID");
  // The set removes repeats and fixes the order, so the same choice gives the same command.
  // Choosing docs and drive yields docs.googleapis.com, docsmcp.googleapis.com,
  // drive.googleapis.com, drivemcp.googleapis.com.
  std::set<std::string> services;
  // An id the provider does not know adds no service, just as wanted_scopes gives it no scope.
  for (const auto& [id, _] : c.products)
    if (const McpOauthProduct* p = find_product(provider, id))
      for (auto s : p->services) services.emplace(s);
  std::string enable;
  for (const auto& s : services) enable += (enable.empty() ? "" : " ") + s;
  return {
      {"Create or pick a Google Cloud project",
       {"gcloud projects create " + project, "gcloud config set project " + project},
       {},
       "Skip the first line when the project exists. A project in your own Google account or your Workspace "
       "organization."},
      {"Enable the APIs and the MCP services of the products you chose",
       {"gcloud services enable " + enable + " --project=" + project},
       {},
       ""},
      {"Set up the consent screen",
       {},
       {{"User type",
         "Internal if you are on Google Workspace and the people are in your organization; otherwise External, in "
         "Testing, with your own address as a test user (no verification is needed for yourself)"},
        {"App name", "Rez Zevireru (your own copy)"},
        {"Scopes to add", lines_of(scopes, [](const std::string& s) { return s.starts_with("https://"); })}},
       ""},
      {"Create the OAuth client",
       {},
       {{"Type", "Web application, with \"Use this client for an AI-powered agent\" ticked"},
        {"Authorized redirect URI", "the address shown above"}},
       "Copy the client id and the client secret into the form below. REZ keeps the secret in its vault."},
  };
}

}  // namespace

json::Value setup_guide(const McpOauthProvider& provider, const Connection& c) {
  const auto scopes = wanted_scopes(provider, c.access_by_product());
  const auto steps = provider.id == "google" ? google_steps(provider, c, scopes) : microsoft_steps(c, scopes);
  json::Array a;
  for (const auto& s : steps) a.push_back(step_json(s));
  json::Object o;
  o.push_back("steps", json::Value(std::move(a)));
  json::Array sc;
  for (const auto& s : scopes) sc.push_back(json::Value(s));
  o.push_back("scopes", json::Value(std::move(sc)));
  return json::Value(std::move(o));
}

}  // namespace rez::mcp_oauth
