/*
 * Holds the fixed table of the two account providers with their endpoints, scopes and products,
 * and answers questions about it. The table is built on the first call of provider_catalogue and
 * stays unchanged afterwards; the lookups hand out pointers into it. wanted_scopes combines a
 * provider's base scopes with those of the chosen products into the list to ask for at sign-in.
 * The remaining functions turn a product, or one of the servers that need no connected account
 * here, into JSON for display.
 */
#include "providers/mcp_oauth/providers.hpp"

#include <set>

namespace rez::mcp_oauth {

namespace {

std::string google_scope_providers(std::string_view name) {
  return "https://www.googleapis.com/auth/" + std::string(name);
}
std::vector<std::string> google_providers(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (auto n : names) out.push_back(google_scope_providers(n));
  return out;
}
// Both ids serve as the part before the slash in Microsoft scope names; on_app_providers joins
// them.
constexpr std::string_view kAgent365App = "ea9ffc3e-8a23-4a7d-836d-234d7c7565c1";
// The same id is also written out by hand in the Work IQ product note below and in the Microsoft
// steps of the setup guide, so a change here has to be made there too.
constexpr std::string_view kWorkIqApp = "fdcc1f02-fc51-4226-8753-f668596af7f7";
// Qualifies permission names with the app they belong to: kWorkIqApp with WorkIQ.Read gives the
// app id, a slash, then WorkIQ.Read. Without the prefix the two apps' permissions could not be
// told apart in one scope list.
std::vector<std::string> on_app_providers(std::string_view app, std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (auto n : names) out.push_back(std::string(app) + "/" + std::string(n));
  return out;
}

// Shared by the products made with agent365_product, so the wording is kept in one place.
constexpr std::string_view kLegacyNote =
    "The vendor calls the per-service Agent 365 servers legacy and preview: they may change or go, and a tenant "
    "administrator has to allow them. Work IQ is the vendor's current path.";

// Fills the product by member position, with legacy fixed to false. The string_view arguments are
// stored as views, not copies, so they must point at text that lives as long as the catalogue, as
// string literals do. A caller that wants verified to be false has to pass a note first, as the
// classroom entry does.
McpOauthProduct google_product(std::string_view id, std::string_view label, std::string_view summary,
                               std::string_view url, std::vector<std::string> read, std::vector<std::string> write,
                               std::vector<std::string_view> services, std::optional<std::string_view> note = {},
                               bool verified = true) {
  return McpOauthProduct{id,   label, summary, url, std::move(read), std::move(write), std::move(services),
                         note, false, verified};
}

// Puts the single scope under read_scopes and leaves write_scopes empty. has_write() is therefore
// false for these products, and choosing "write" for one adds nothing to what "read" already
// requests. They are also marked legacy, with scopes_verified false.
McpOauthProduct agent365_product(std::string_view id, std::string_view label, std::string_view summary,
                                 std::string_view url, std::string_view scope) {
  return McpOauthProduct{id, label, summary,     url,  on_app_providers(kAgent365App, {scope}),
                         {}, {},    kLegacyNote, true, false};
}

}  // namespace

// Prefixing the provider keeps ids apart when both providers have a product of the same name:
// calendar becomes google-calendar or microsoft-calendar. The unit test checks that these ids are
// unique over the whole catalogue.
std::string McpOauthProduct::entry_id(std::string_view provider) const {
  return std::string(provider) + "-" + std::string(id);
}

const std::vector<McpOauthProvider>& provider_catalogue() {
  // A function-local static is initialized once, on first use, even when several threads arrive
  // together. Because the vector is const and lives until the program ends, pointers into it from
  // find_provider and find_product stay valid.
  static const std::vector<McpOauthProvider> providers = [] {
    McpOauthProvider g;
    g.id = "google";
    g.label = "Google Workspace";
    g.authorize_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
    g.token_endpoint = "https://oauth2.googleapis.com/token";
    g.revoke_endpoint = "https://oauth2.googleapis.com/revoke";
    g.base_scopes = {"openid", "email"};
    // Google issues a refresh token for offline access, and prompt=consent makes it do so again
    // for an account that agreed before. Without these two a connection could end when its first
    // access token expires.
    g.extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
    // The numeric loopback address, where Microsoft below uses the name localhost. Google compares
    // redirect addresses literally, so the two spellings are not interchangeable.
    g.redirect_host = "127.0.0.1";
    g.redirect_note =
        "A Web application client: register this address exactly, port included (Google matches it exactly). Google "
        "accepts plain http only for localhost addresses, and this is one.";
    // The guide has the person create a Web application client, which comes with a secret.
    g.needs_secret = true;
    // The unit test expects ten products here and finds people at index 7, so adding, removing or
    // reordering entries means changing the test as well. Several products share scopes, such as
    // drive.readonly in drive, docs, sheets, slides and search; wanted_scopes merges the repeats.
    g.products = {
        google_product("gmail", "Gmail",
                       "Search and read mail and threads; with write access, create drafts (the compose scope, which "
                       "Google also lets send: whether the server has a send tool is not settled by its pages).",
                       "https://gmailmcp.googleapis.com/mcp/v1", google_providers({"gmail.readonly"}),
                       google_providers({"gmail.compose"}), {"gmailmcp.googleapis.com", "gmail.googleapis.com"},
                       "Labelling a thread needs gmail.modify, which REZ does not ask for."),
        google_product("drive", "Google Drive",
                       "Search, read and download files; create a file with write access (only files REZ's client "
                       "creates or opens).",
                       "https://drivemcp.googleapis.com/mcp/v1", google_providers({"drive.readonly"}),
                       google_providers({"drive.file"}), {"drivemcp.googleapis.com", "drive.googleapis.com"}),
        google_product(
            "docs", "Google Docs", "Read a document; edit it with write access.",
            "https://docsmcp.googleapis.com/mcp/v1", google_providers({"drive.readonly", "documents.readonly"}),
            google_providers({"drive.file", "documents"}), {"docsmcp.googleapis.com", "docs.googleapis.com"}),
        google_product(
            "sheets", "Google Sheets", "Read values and structure; update cells and formulas with write access.",
            "https://sheetsmcp.googleapis.com/mcp/v1", google_providers({"drive.readonly", "spreadsheets.readonly"}),
            google_providers({"drive.file", "spreadsheets"}), {"sheetsmcp.googleapis.com", "sheets.googleapis.com"}),
        google_product(
            "slides", "Google Slides", "Read a presentation and its pages; update it with write access.",
            "https://slidesmcp.googleapis.com/mcp/v1", google_providers({"drive.readonly", "presentations.readonly"}),
            google_providers({"drive.file", "presentations"}), {"slidesmcp.googleapis.com", "slides.googleapis.com"}),
        google_product(
            "calendar", "Google Calendar",
            "List calendars and events, free and busy; create, change, delete and answer events with write "
            "access.",
            "https://calendarmcp.googleapis.com/mcp/v1",
            google_providers(
                {"calendar.calendarlist.readonly", "calendar.events.freebusy", "calendar.events.readonly"}),
            google_providers({"calendar.events"}), {"calendarmcp.googleapis.com", "calendar-json.googleapis.com"},
            "Google's setup page lists only the read scopes; the write scope is the one its create_event and "
            "delete_event pages name."),
        google_product(
            "chat", "Google Chat", "Search conversations and messages; send a message with write access.",
            "https://chatmcp.googleapis.com/mcp/v1",
            google_providers({"chat.spaces.readonly", "chat.memberships.readonly", "chat.messages.readonly"}),
            google_providers({"chat.messages.create"}), {"chatmcp.googleapis.com", "chat.googleapis.com"},
            "Google's setup page says writing needs a Chat app configured in the project; its send_message "
            "page says only cards do."),
        google_product("people", "People (contacts and directory)",
                       "Your profile, contacts and the organisation's directory. Read only.",
                       "https://peoplemcp.googleapis.com/mcp/v1",
                       google_providers({"directory.readonly", "userinfo.profile", "contacts.readonly"}), {},
                       {"people.googleapis.com"}),
        google_product(
            "classroom", "Google Classroom", "Courses, rosters, work and submissions; announcements with write access.",
            "https://classroommcp.googleapis.com/mcp/v1", google_providers({"classroom.courses.readonly"}),
            google_providers({"classroom.announcements"}), {"classroommcp.googleapis.com", "classroom.googleapis.com"},
            "Google's pages disagree on the full scope list for Classroom: a tool may ask for a scope REZ did "
            "not request.",
            false),
        google_product(
            "search", "Universal search (mail, Drive, Calendar, Chat)",
            "One search across the products whose read scopes were granted. Read only.",
            "https://searchmcp.googleapis.com/mcp/v1",
            google_providers({"gmail.readonly", "drive.readonly", "calendar.readonly", "chat.messages.readonly"}), {},
            {"searchmcp.googleapis.com"}),
    };
    // revoke_endpoint stays unset and needs_secret stays false for this provider: the guide
    // registers a public client, which has no secret.
    McpOauthProvider m;
    m.id = "microsoft";
    m.label = "Microsoft 365";
    // {tenant} is a literal placeholder that has to be replaced with the person's tenant before
    // the address can be used. The Agent 365 product addresses below carry the same one.
    m.authorize_endpoint = "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/authorize";
    m.token_endpoint = "https://login.microsoftonline.com/{tenant}/oauth2/v2.0/token";
    // offline_access is how Microsoft is asked for a refresh token; it plays the part that
    // access_type=offline plays for Google.
    m.base_scopes = {"openid", "profile", "email", "offline_access"};
    // Shows the account picker even when the browser already has a Microsoft session, so a person
    // with several accounts can choose which one to connect.
    m.extra_params = {{"prompt", "select_account"}};
    m.redirect_host = "localhost";
    m.redirect_note =
        "Register it under \"Mobile and desktop applications\" (a public client), without a port: Microsoft documents "
        "that a localhost redirect ignores the port. Not yet tried against a tenant (50.76-T100).";
    m.needs_tenant = true;
    // Microsoft issues an access token for one resource at a time, and the products below belong
    // to two different apps, so one token cannot serve them all.
    m.token_per_resource = true;
    // Work IQ is built directly because it differs from the Agent 365 entries: it has separate
    // read and write scopes, its own note, and is not legacy. Its services list is empty, since
    // that field is for Google Cloud.
    m.products = {
        McpOauthProduct{
            "work-iq",
            "Work IQ (mail, calendar, Teams, files: the vendor's current path)",
            "One server over the person's Microsoft 365 data: search and read across mail, calendar, chats "
            "and files, and do actions. Needs a tenant administrator's consent and Work IQ's billing.",
            "https://workiq.svc.cloud.microsoft/mcp",
            on_app_providers(kWorkIqApp, {"WorkIQ.Read", "WorkIQAgent.Ask"}),
            on_app_providers(kWorkIqApp, {"WorkIQ.Act"}),
            {},
            "A Global Administrator has to enable Work IQ for the tenant first (az ad sp create --id "
            "fdcc1f02-fc51-4226-8753-f668596af7f7) and consent to its permissions (Microsoft documents "
            "WorkIQ.Read, WorkIQ.Act and WorkIQAgent.Ask; its pages disagree on whether there is a fourth, and "
            "on which tool needs which).",
            false,
            true},
        agent365_product("mail", "Mail (Outlook)", "Search, read and draft mail; send and reply are write tools.",
                         "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_MailTools",
                         "McpServers.Mail.All"),
        agent365_product("calendar", "Calendar", "Events, schedule, meeting times.",
                         "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_CalendarTools",
                         "McpServers.Calendar.All"),
        agent365_product("teams", "Teams (chats and channels)",
                         "Read chats and channels; posting a message is a write tool.",
                         "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_TeamsServer",
                         "McpServers.Teams.All"),
        agent365_product(
            "onedrive", "OneDrive", "Find and read files in the person's OneDrive.",
            "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_OneDriveRemoteServer",
            "McpServers.OneDriveSharepoint.All"),
        agent365_product("word", "Word", "Read a Word document's content.",
                         "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_WordServer",
                         "McpServers.Word.All"),
        agent365_product("user", "User (profile, manager, reports)", "Who a person is and who they work for.",
                         "https://agent365.svc.cloud.microsoft/agents/tenants/{tenant}/servers/mcp_MeServer",
                         "McpServers.Me.All"),
    };
    // The order counts: the unit test reads google at index 0 and the Microsoft products at index
    // 1.
    return std::vector<McpOauthProvider>{std::move(g), std::move(m)};
  }();
  return providers;
}

// Returns a pointer into the static catalogue, so the caller must not free it and has to check for
// null.
const McpOauthProvider* find_provider(std::string_view id) {
  for (const auto& p : provider_catalogue())
    if (p.id == id) return &p;
  return nullptr;
}

// The pointer aims into the provider passed in. It lasts as long as that object, which for a
// catalogue entry is the rest of the program, but a copied provider takes its products with it
// when it goes.
const McpOauthProduct* find_product(const McpOauthProvider& provider, std::string_view id) {
  for (const auto& p : provider.products)
    if (p.id == id) return &p;
  return nullptr;
}

// Example for Google with docs on "write" and drive on "read": the result is email, documents,
// documents.readonly, drive.file, drive.readonly, openid, the middle four with their full https
// prefix. Both products ask for drive.readonly, yet it appears once.
std::vector<std::string> wanted_scopes(const McpOauthProvider& provider,
                                       const std::map<std::string, std::string>& access_by_product) {
  // The set does both the sorting and the removal of repeats, so the result does not depend on the
  // order of scopes in the catalogue.
  std::set<std::string> out;
  for (auto s : provider.base_scopes) out.emplace(s);
  for (const auto& [id, access] : access_by_product) {
    const McpOauthProduct* product = find_product(provider, id);
    // A saved product id that the catalogue does not hold is passed over, so the remaining choices
    // still get their scopes.
    if (!product) continue;
    // Read scopes go in whatever the access text says, even if it is empty. Switching a product
    // off therefore means leaving its id out of the map.
    out.insert(product->read_scopes.begin(), product->read_scopes.end());
    if (access == "write") out.insert(product->write_scopes.begin(), product->write_scopes.end());
  }
  return {out.begin(), out.end()};
}

namespace {
// An empty list becomes an empty array, so readScopes and writeScopes are arrays in the product
// view even for a read-only product such as people.
json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}
// Describes a program that the person runs on their own machine. The command is fixed to npx, so
// args has to begin with npx's own options or the package name.
json::Value local_server(std::string_view id, std::string_view label, std::initializer_list<std::string_view> args,
                         std::string_view note) {
  json::Object o;
  o.push_back("id", json::Value(std::string(id)));
  o.push_back("label", json::Value(std::string(label)));
  o.push_back("command", json::Value(std::string("npx")));
  json::Array a;
  for (auto s : args) a.push_back(json::Value(std::string(s)));
  o.push_back("args", json::Value(std::move(a)));
  o.push_back("note", json::Value(std::string(note)));
  return json::Value(std::move(o));
}
}  // namespace

// Copies the product as the catalogue has it: a {tenant} placeholder in the url is not filled in
// here, and the services list is left out.
json::Value product_view(const McpOauthProvider& provider, const McpOauthProduct& product) {
  json::Object o;
  o.push_back("id", json::Value(std::string(product.id)));
  o.push_back("label", json::Value(std::string(product.label)));
  o.push_back("summary", json::Value(std::string(product.summary)));
  o.push_back("url", json::Value(std::string(product.url)));
  o.push_back("legacy", json::Value(product.legacy));
  o.push_back("scopesVerified", json::Value(product.scopes_verified));
  o.push_back("readScopes", texts(product.read_scopes));
  o.push_back("writeScopes", texts(product.write_scopes));
  o.push_back("hasWrite", json::Value(product.has_write()));
  // The provider is needed for this id alone, because a product does not know which provider it
  // belongs to.
  o.push_back("entryId", json::Value(product.entry_id(provider.id)));
  // A product without a note gives an empty string, so the key is present either way.
  o.push_back("note", json::Value(std::string(product.note.value_or(""))));
  return json::Value(std::move(o));
}

// Stands apart from the catalogue because it needs no sign-in: it has no scopes, no entryId and no
// provider.
json::Value learn_server() {
  json::Object o;
  o.push_back("id", json::Value(std::string("microsoft-learn")));
  o.push_back("url", json::Value(std::string("https://learn.microsoft.com/api/mcp")));
  o.push_back("transport", json::Value(std::string("http")));
  o.push_back("summary",
              json::Value(std::string("Microsoft's public documentation, searched by an agent. No sign-in.")));
  return json::Value(std::move(o));
}

// The -y among the arguments lets npx install a package without asking, which matters when no one
// is at a terminal to answer.
json::Value local_servers() {
  json::Array a;
  a.push_back(local_server("azure", "Azure", {"-y", "@azure/mcp@latest", "server", "start"},
                           "Needs `az login` on this machine."));
  a.push_back(
      local_server("playwright", "Playwright (browser automation)", {"@playwright/mcp@latest"}, "Runs a browser."));
  // The last argument is a placeholder for the person to replace, so this entry cannot be used as
  // it stands.
  a.push_back(local_server("azure-devops", "Azure DevOps", {"-y", "@azure-devops/mcp", "<your organization>"},
                           "Replace the last argument with your organization's name."));
  a.push_back(local_server("fabric", "Microsoft Fabric (local)",
                           {"-y", "@microsoft/fabric-mcp@latest", "server", "start", "--mode", "all"}, ""));
  a.push_back(local_server("devbox", "Dev Box", {"-y", "@microsoft/devbox-mcp@latest"}, ""));
  return json::Value(std::move(a));
}

}  // namespace rez::mcp_oauth
