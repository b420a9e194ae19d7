// The curated n8n templates built into the program, their import into a
// running fake n8n (no author's credentials, only allowed settings, never
// active), and n8n's public template library behind a loopback stub.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "automations/n8n/test_secrets.hpp"
#include "automations/n8n_templates/templates.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/script_stand_in.hpp"

namespace {

namespace t = rez::n8n_templates;
namespace json = rez::json;
using rez::n8n::testing::MemorySecrets;
using rez::testing::HttpStub;
using rez::testing::ScopedEnv;
using rez::testing::ScriptStandIn;

// Takes the listing first, then checks each catalogue entry three ways: its preview, its built-in
// file and the workflow parsed from that file.
TEST(N8nTemplates, TheTenCuratedTemplatesAreListedWithTheirWorkflows) {
  const json::Value list = t::curated_list();
  std::vector<std::string> ids;
  for (const auto& e : list.find("templates")->as_array()) {
    // Stored before the checks so that ids.back() names the template when one of them fails.
    ids.push_back(e.find("id")->as_string());
    EXPECT_FALSE(e.find("nodes")->as_array().empty()) << ids.back();
    EXPECT_EQ(e.find("file"), nullptr) << "the file name is not shown";
    for (const auto& n : e.find("nodes")->as_array()) EXPECT_NE(n.find("type")->as_string(), "stickyNote");
  }
  // Comparing the whole vector pins the order and the count as well as the ids; adding or moving a
  // template means changing this list.
  EXPECT_EQ(ids, (std::vector<std::string>{"lead-to-contact", "form-to-crm", "new-user-welcome", "order-paid-invoice-email",
                                           "abandoned-cart-reminder", "order-shipped-notice", "refund-issued-notice",
                                           "inbound-email-to-ticket", "daily-sales-digest", "error-alert"}));
  // Ten templates give six categories, so repeated ones appear once, and the expected text has
  // them in alphabetical order.
  EXPECT_EQ(json::write(*list.find("categories")), R"(["crm","email","ops","reports","shop","support"])");
  for (const auto& e : t::catalogue()) {
    auto p = t::preview("curated", e.id);
    ASSERT_TRUE(p) << e.id;
    EXPECT_EQ(p->find("title")->as_string(), e.title);
    // The names must match exactly. The assertion after the search stops the test before
    // file->text could be read through the end iterator.
    const auto file = std::find_if(t::builtin_files().begin(), t::builtin_files().end(),
                                   [&](const auto& f) { return f.name == e.file; });
    ASSERT_NE(file, t::builtin_files().end()) << e.file;
    const auto workflow = rez::json::parse(file->text);
    ASSERT_TRUE(workflow) << e.file;
    // The workflow's own name carries a prefix that the catalogue title lacks; an import with no
    // usable name falls back to this longer form.
    EXPECT_EQ(workflow->find("name")->as_string(), "Mossgate · " + e.title);
  }
  // Node 0 is a trigger and node 1 is not, so both values of the flag are covered.
  const auto& first_nodes = list.find("templates")->as_array()[0].find("nodes")->as_array();
  EXPECT_EQ(json::write(first_nodes[0]), R"({"name":"Webhook","type":"webhook","trigger":true})");
  EXPECT_FALSE(first_nodes[1].find("trigger")->as_bool());
  // Of the three records only the first stays: the second has another kind, and the third is a
  // bare string, not an object, although its text is "webhook".
  EXPECT_EQ(json::write(json::Value(t::keep_webhook_templates(
                json::Array{json::Value(json::Object{{"kind", "webhook"}}), json::Value(json::Object{{"kind", "schedule"}}),
                            json::Value("webhook")}))),
            R"([{"kind":"webhook"}])");
  // The type is matched with case: "SMTP" is not found among the held {"smtp"}, so configured is
  // false. The new key is written after the existing ones.
  EXPECT_EQ(json::write(t::mark_configured(json::Value(json::Object{{"type", "SMTP"}, {"nodes", json::Array{}}}), {"smtp"})),
            R"({"type":"SMTP","nodes":[],"configured":false})");
  // An unknown id is reported as status 404, while an unknown source fails with a message naming
  // the two accepted sources.
  auto missing = t::preview("curated", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), rez::n8n::N8nError::bad_status("no curated template 'nope'", 404));
  auto source = t::preview("elsewhere", "x");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "source 'elsewhere' is not curated or library");
}

// Replaces the first match only, and returns the text unchanged when there is none. A `from` that
// no longer occurs in the entry would leave it valid, and the error case built on it would then
// fail because the catalogue reads.
std::string swap_text(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(N8nTemplates, StickyNotesAreLeftOutOfNodeSummaries) {
  // Only an object with a text type ending in "stickyNote" is dropped. A longer ending, a numeric
  // or absent type, a bare string and an array all count as ordinary nodes.
  struct Case {
    const char* node;
    bool kept;
  } cases[] = {{R"({"type":"n8n-nodes-base.stickyNote"})", false},
               {R"({"type":"stickyNote"})", false},
               {R"({"type":"n8n-nodes-base.stickyNotes"})", true},
               {R"({"type":"n8n-nodes-base.webhook"})", true},
               {R"({"type":7})", true},
               {R"({"name":"x"})", true},
               {R"("stickyNote")", true},
               {"[]", true}};
  // The same nodes are joined into one workflow, and the expected count is summed from the table:
  // six of the eight stay, so even nodes that are not objects get a summary.
  std::string nodes;
  std::size_t kept = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(t::not_sticky_note(*json::parse(c.node)), c.kept) << c.node;
    nodes += (nodes.empty() ? "" : ",") + std::string(c.node);
    kept += c.kept;
  }
  auto workflow = json::parse("{\"nodes\":[" + nodes + "]}");
  ASSERT_TRUE(workflow.has_value());
  EXPECT_EQ(t::node_summaries(*workflow).size(), kept);
}

TEST(N8nTemplates, TheCatalogueReaderNamesWhatIsMissingOrWrong) {
  // A complete entry with all nine fields, used as the base from which the broken variants are
  // cut. Its only null is the value of needs, which the swap further down relies on.
  const std::string entry =
      R"({"id":"a","title":"A","summary":"s","category":"c","blocks":["x"],"trigger":"webhook","file":"a.json","needs":null,"related":[]})";
  // Besides templates the text holds version and $comment, and neither stops the reading.
  auto ok = t::read_catalog(R"({"version":2,"$comment":"x","templates":[)" + entry + "]}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->front().needs.is_null());
  // `has` is only a part of the message. Positions count from 1 and point at the closing mark: in
  // {"templates":[{"id":"a"}]} the entry's brace is column 24. The cases built from the long entry
  // leave the position out.
  struct Case {
    std::string text, has;
  } cases[] = {
      {"{}", "missing field `templates` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Catalog with 1 element at line 1 column 2"},
      {R"({"templates":[{"id":"a"}]})", "missing field `title` at line 1 column 24"},
      {R"({"templates":[["a"]]})", "invalid length 1, expected struct Entry with 9 elements at line 1 column 19"},
      {R"({"templates":[)" + swap_text(entry, R"(,"related":[])", "") + "]}", "missing field `related`"},
      {R"({"templates":[)" + swap_text(entry, R"(["x"])", "[1]") + "]}", "invalid type: integer `1`, expected a string"},
      {R"({"templates":null})", "invalid type: null, expected a sequence"},
      {R"({"templates":7})", "invalid type: integer `7`, expected a sequence"},
      {R"({"templates":["x"]})", "invalid type: string \"x\", expected struct Entry"},
  };
  for (const auto& c : cases) {
    auto r = t::read_catalog(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.has), std::string::npos) << r.error().message;
  }
  // An entry in the array form, its fields in order; needs of any form kept.
  auto array_form = t::read_catalog(
      R"({"templates":[["a","A","s","c",["x"],"webhook","a.json",{"k":1},[{"id":1}]]],"version":2})");
  // The row is matched by position: its seventh value becomes file and its eighth needs. Here
  // version comes after templates, so the order of the outer keys does not matter.
  ASSERT_TRUE(array_form) << array_form.error().message;
  EXPECT_EQ(array_form->front().file, "a.json");
  EXPECT_EQ(json::write(array_form->front().needs), R"({"k":1})");
  // With the null above and the object in the array form, these cover text and an empty object;
  // each must be written back exactly as it was read.
  for (const char* needs : {R"("text")", "{}"}) {
    auto r = t::read_catalog(R"({"templates":[)" + swap_text(entry, "null", needs) + "]}");
    ASSERT_TRUE(r) << needs << ": " << r.error().message;
    EXPECT_EQ(json::write(r->front().needs), needs);
  }
}

TEST(N8nTemplates, AnImportCarriesNoCredentialsAndOnlyAllowedSettings) {
  // The seed file holds the same raw key that MemorySecrets carries below as api_key; change both
  // together.
  ScriptStandIn n8n(rez::n8n::testing::fake_n8n_script(), {}, [](const std::filesystem::path& dir) {
    std::ofstream(dir / "seed.json") << R"({"keys":[{"id":"k1","label":"x","raw":"key-1"}]})";
  });
  ScopedEnv url("REZ_N8N_URL", n8n.base());
  MemorySecrets secrets({{"api_key", "key-1"}});
  // Three spaces stand for a blank name, which is treated like no name at all.
  auto got = t::import(secrets, "curated", "error-alert", std::string("   "));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->find("workflow")->find("active")->as_bool());
  EXPECT_EQ(got->find("workflow")->find("name")->as_string(), "Mossgate · Workflow failed → alert")
      << "a blank name keeps the template's";
  EXPECT_NE(got->find("next")->as_string().find("n8n runs an error workflow only while it is active"), std::string::npos);
  // The need is still reported with its type and the node using it, although the node itself is
  // sent without credentials.
  EXPECT_EQ(json::write(*got->find("credentials")),
            R"([{"type":"smtp","nodes":["Alert the team"],"configured":false}])");
  int posted = 0;
  for (const auto& e : n8n.log()) {
    if (e.find("path")->as_string() != "/api/v1/workflows" || e.find("method")->as_string() != "POST") continue;
    ++posted;
    const json::Value& body = *e.find("body");
    for (const auto& node : body.find("nodes")->as_array()) EXPECT_EQ(node.find("credentials"), nullptr);
    // Compared as exact text, so a single extra setting would fail here.
    EXPECT_EQ(json::write(*body.find("settings")), R"({"executionOrder":"v1"})");
    // Leaving active out and sending false are both accepted; only true is wrong.
    EXPECT_TRUE(!body.find("active") || !body.find("active")->as_bool());
  }
  // Also proves that the loop's checks ran at all. The log is read before the second import, so
  // the count covers the first one alone.
  EXPECT_EQ(posted, 1);

  auto lead = t::import(secrets, "curated", "lead-to-contact", std::string("Leads in"));
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->find("workflow")->find("name")->as_string(), "Leads in");
  EXPECT_EQ(lead->find("next")->as_string(), "Open the workflow, connect the credentials, edit the Config node, then turn it on.");
  // The address is the n8n base, then /webhook/, then the node's path, with the HTTP method in
  // front.
  EXPECT_EQ(json::write(*lead->find("webhooks")),
            R"([{"kind":"webhook","node":"Webhook","detail":"POST )" + n8n.base() + R"(/webhook/mossgate-lead"}])");

  auto keyless = t::import(MemorySecrets(), "curated", "lead-to-contact", std::nullopt);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().kind, rez::n8n::N8nError::Kind::NotConnected);
}

TEST(N8nTemplates, TheLibraryIsAskedOnlyForWellFormedIdsAndReadAsItAnswers) {
  // Search is matched by prefix because its query varies; the other targets must match in full.
  // Anything else gets a 500, so a wrongly built address shows up as an error.
  HttpStub library([](const HttpStub::Seen& s) -> HttpStub::Reply {
    if (s.target.rfind("/api/templates/search?", 0) == 0)
      return {200, "application/json",
              R"({"totalWorkflows":1,"workflows":[{"id":1234,"name":"Leads","totalViews":9,"description":"## **Adds** `leads`",
                  "user":{"name":"ann","verified":true},"nodes":[{"displayName":"Webhook"},{}]}]})"};
    if (s.target == "/api/templates/categories") return {200, "application/json", R"({"categories":[{"name":"Sales"},{}]})"};
    if (s.target == "/api/templates/workflows/77")
      return {200, "application/json",
              R"({"workflow":{"name":"Lib","description":"d","workflow":{"name":"Lib","nodes":[{"name":"A","type":"x.webhook","credentials":{"smtp":{}}}],"settings":{"saveExecutionProgress":true,"odd":1}}}})"};
    if (s.target == "/api/templates/workflows/78") return {404, "application/json", "{}", "Not Found"};
    return {500, "text/plain", "no"};
  });
  // The trailing slash is deliberate: the stub still has to see /api/templates/search with a
  // single slash.
  ScopedEnv lib("REZ_N8N_LIBRARY_URL", "http://127.0.0.1:" + std::to_string(library.port()) + "/api/templates/");
  ScopedEnv site("REZ_N8N_SITE_URL", "http://site.example");
  // Ten digits are refused just like a letter or an empty id, and with the same message.
  for (std::string bad : {"1234567890", "12a", ""}) {
    auto r = t::preview("library", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "'" + bad + "' is not an n8n library template id (digits)");
  }
  // Has to stay ahead of the first search: it shows that the refused ids caused no request.
  EXPECT_TRUE(library.seen().empty());
  // Page 0 is asked for as page 1, the space is sent as %20, and without a category the query has
  // no such parameter.
  auto found = t::library_search("new leads", std::nullopt, 0);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(library.seen().back().target, "/api/templates/search?rows=20&page=1&search=new%20leads");
  // Fields the library left out, createdAt and the second node's displayName, come back as null.
  // The description loses its Markdown marks: "## **Adds** `leads`" becomes "Adds leads".
  EXPECT_EQ(json::write(*found),
            R"({"total":1,"page":1,"results":[{"id":1234,"name":"Leads","createdAt":null,"description":"Adds leads",)"
            R"("views":9,"author":"ann","verified":true,"nodes":["Webhook",null],"url":"http://site.example/workflows/1234"}]})");
  auto cats = t::library_categories();
  ASSERT_TRUE(cats);
  EXPECT_EQ(json::write(*cats), R"({"categories":["Sales",null]})");
  // The need is read from the node's credentials object, whose key is the type. Unlike an
  // import's, it has no configured flag.
  auto p = t::preview("library", "77");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::write(*p->find("credentials")), R"([{"type":"smtp","nodes":["A"]}])");
  // The stubbed reply carries no id, so the link is built from the one asked for.
  EXPECT_EQ(p->find("url")->as_string(), "http://site.example/workflows/77");
  auto gone = t::preview("library", "78");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), rez::n8n::N8nError::bad_status("n8n's template library answered 404 Not Found", 404));
  // The ellipsis comes on top of the 260 characters kept.
  EXPECT_EQ(t::short_description(std::string(300, 'x')), std::string(260, 'x') + "…");
}

}  // namespace
