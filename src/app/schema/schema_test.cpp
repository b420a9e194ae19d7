// The catalogue document as data: its members, the vocabularies it takes
// from the block check, the screen components and the record collections,
// and its endpoint rows, counted, ordered and held to the row rules against
// the route table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/schema/schema.hpp"
#include "base/json/write.hpp"
#include "control/routes/table.hpp"

using namespace rez;

namespace {

// How many rows come from the catalogue's own tables, ahead of the modules' lists: indexes 0 to
// 1267, with /api/spaces at index 1268 as the first module row. A row added to one of those tables
// raises this number and the total of 1347, and moves the fixed places after it.
constexpr std::size_t kInline = 1268;

// Counts code points in UTF-8 text by passing over continuation bytes, whose top two bits are 10.
// The arrow → is the bytes E2 86 92; only E2 is counted, so it adds 1 and not 3.
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A path without its query template, with every parameter name dropped, so
// that the table's `:project_id` and a row's `:projectId` meet.
std::string shape(std::string_view path) {
  // Without a question mark find gives npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  std::string out;
  bool in_param = false;
  for (char c : path) {
    // The order of these steps matters. A slash ends the parameter before the skip is tested, so
    // the slash itself is kept; the marker is copied before the skip begins, so it stays too. Thus
    // /api/projects/:projectId/plan becomes /api/projects/:/plan, and *ref becomes *.
    if (c == '/') in_param = false;
    if (in_param) continue;
    out += c;
    if (c == ':' || c == '*') in_param = true;
  }
  return out;
}

}  // namespace

TEST(SchemaRows, CountsAndTheRowsAtFixedPlaces) {
  const auto rows = schema::endpoint_rows();
  // Stops the test on a wrong count, since the lookups below reach up to index 1346.
  ASSERT_EQ(rows.size(), 1347u);
  struct Place {
    std::size_t at;  // from 1
    std::string_view method, path;
  };
  // Many of these places stand where one module's list gives way to the next, such as 1268 and
  // 1269, so a source moved in the list or a row added to an earlier module shows up here.
  for (const Place& p : std::initializer_list<Place>{
           {1, "GET", "/api/health"},
           {961, "GET", "/api/schema"},
           {1262, "POST", "/api/projects/:id/bindings"},
           {1265, "GET", "/api/history/search?q=&projectId=&kinds=&limit=&agent=&subtree="},
           {1266, "GET", "/api/history/graph?projectId=&level=&expand=&limit="},
           {1268, "GET", "/api/history/neighbors/*ref?depth=&edgeKinds=&direction="},
           {1269, "GET", "/api/spaces"},
           {1290, "GET", "/api/spaces/resolve"},
           {1291, "GET", "/api/spaces/stacks"},
           {1296, "POST", "/api/projects/:id/stack-flow"},
           {1297, "GET", "/api/projects/:id/tool-windows"},
           {1304, "GET", "/api/plans"},
           {1308, "POST", "/api/plans/:project/convert"},
           {1313, "GET", "/api/projects/:id/plan/drift"},
           {1318, "GET", "/api/plans/:project/export"},
           {1320, "GET", "/api/graphify"},
           {1341, "POST", "/api/projects/:id/graphify/export"},
           {1342, "GET", "/api/system/check?refresh="},
           {1344, "GET", "/api/vault/import/dadiravov"},
           {1345, "POST", "/api/vault/import/dadiravov"},
           {1346, "PUT", "/api/history/layout"},
           {1347, "POST", "/api/history/commits"},
       }) {
    SCOPED_TRACE(p.at);
    // Places count from 1 and the vector from 0, hence the minus one.
    EXPECT_EQ(rows[p.at - 1].method, p.method);
    EXPECT_EQ(rows[p.at - 1].path, p.path);
  }
  EXPECT_EQ(rows[960].desc, "this document");
  // The drift module lists its automation rows before the acknowledgement.
  EXPECT_EQ(rows[1314].path, "/api/projects/:id/plan/automation");
  EXPECT_EQ(rows[1315].path, "/api/projects/:id/plan/automation");
  EXPECT_EQ(rows[1316].path, "/api/projects/:id/plan/ack");
  // A query template stands in the path text, and one route may carry it on
  // one method and not on another.
  EXPECT_EQ(rows[32].path, "/api/remote/sign?path=&exp=");
  EXPECT_EQ(rows[98].path, "/api/projects/:id/mdx/run-examples?path=");
  EXPECT_EQ(rows[99].path, "/api/projects/:id/mdx/run-examples");
  EXPECT_EQ(rows[102].path, "/api/projects/:id/mdx/answers/wait?path=&artifact=&s=&after=");

  std::map<std::string_view, int> methods;
  // The five expected counts add up to the inline total: 78 + 530 + 25 + 566 + 69 = 1268.
  // Comparing the whole map also fails on a method outside those five.
  for (std::size_t i = 0; i < kInline; ++i) ++methods[rows[i].method];
  EXPECT_EQ(methods, (std::map<std::string_view, int>{{"DELETE", 78}, {"GET", 530}, {"PATCH", 25}, {"POST", 566}, {"PUT", 69}}));
}

TEST(SchemaRows, EveryRowKeepsTheRowRules) {
  const std::set<std::string_view> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::map<std::pair<std::string_view, std::string_view>, int> twice;
  const auto rows = schema::endpoint_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The trace names the row by its place from 1, like the table in the test above, together with
    // its method and path.
    SCOPED_TRACE(std::to_string(i + 1) + " " + std::string(r.method) + " " + std::string(r.path));
    EXPECT_TRUE(methods.contains(r.method));
    EXPECT_TRUE(r.path.starts_with("/api/"));
    EXPECT_EQ(r.path.find(' '), std::string_view::npos);
    EXPECT_EQ(r.desc.find_first_of("\n\t\r"), std::string_view::npos);
    // Lengths are measured in code points, so an arrow or a dash in a description weighs as one
    // character. A longer description than the upper bound needs that bound raised.
    EXPECT_GE(scalars(r.desc), 6u);
    EXPECT_LE(scalars(r.desc), 4869u);
    // Cuts the text after its last character that is not a blank and expects no change. For a text
    // of blanks alone, npos + 1 wraps to 0, the cut text is empty and the comparison fails.
    EXPECT_EQ(r.desc, std::string_view(r.desc).substr(0, r.desc.find_last_not_of(' ') + 1)) << "no trailing blank";
    // Pairs are counted among the inline rows alone; the modules' rows are held to the other rules
    // but stay out of this count.
    if (i < kInline) ++twice[{r.method, r.path}];
  }
  // Eight pairs stand in two rows each, with different descriptions; both stay.
  int doubled = 0;
  // The comparison adds 1 for a pair that stands exactly twice. A third row for one of the eight
  // would bring the sum down to 7.
  for (const auto& [pair, n] : twice) doubled += n == 2;
  EXPECT_EQ(doubled, 8);
  // The index operator adds a missing pair with a count of 0, so a lost row fails here, and these
  // lookups have to come after the sum. The extra parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ((twice[{"GET", "/api/automation/health"}]), 2);
  EXPECT_EQ((twice[{"GET", "/api/podcasts/engines"}]), 2);
  // These are places 320 and 1254: one path in two rows whose descriptions must differ.
  EXPECT_NE(rows[319].desc, rows[1253].desc);
  EXPECT_EQ(rows[319].path, rows[1253].path);
}

// Every method the route table serves has a row (parameter names aside),
// but for the few routes the catalogue does not describe yet; the routes
// that take any method are answered by the gate and stand in no row.
TEST(SchemaRows, EveryServedMethodHasARow) {
  // Entries are spelled as the route table spells them, method first and parameter names included,
  // because they are compared before the path is reduced by shape.
  const std::set<std::string> undescribed = {
      "GET /api/projects/:id/mcp-approvals", "PUT /api/projects/:id/mcp-approvals",
      "POST /api/projects/:id/cicd/setup",   "GET /api/projects/:id/cicd/status",
      "POST /api/projects/:id/cicd/branch",  "POST /api/projects/:id/cicd/trigger",
      "GET /api/machine/roror",             "GET /api/machine/roror/update",
      "POST /api/machine/roror/update",     "GET /api/history/trace/*ref",
      "GET /api/history/commits-for-ref",
  };
  std::set<std::pair<std::string, std::string>> listed;
  // Both sides go through shape, so query templates and parameter names do not count. Rows that
  // differ only in those, or in their description, fall together in the set.
  for (const auto& r : schema::endpoint_rows()) listed.insert({std::string(r.method), shape(r.path)});
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const auto& row : routes::all()) {
    for (std::uint8_t bit : {routes::M_GET, routes::M_POST, routes::M_PUT, routes::M_PATCH, routes::M_DELETE}) {
      // One table row may serve several methods as bits of a mask; each is looked up by itself, so
      // a path with a GET row still fails for a POST that has none.
      if (!(row.methods & bit)) continue;
      const std::string m(routes::method_name(bit));
      const std::string route = m + " " + std::string(row.path);
      if (undescribed.contains(route)) {
        // Noted so that the comparison at the end can tell when an exempted route has left the
        // table and its entry here must go.
        seen.insert(route);
        continue;
      }
      if (!listed.contains({m, shape(row.path)})) missing.push_back(route);
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " without a row, first: " << (missing.empty() ? "" : missing[0]);
  EXPECT_EQ(seen, undescribed) << "a route left out here is no longer in the table";
}

TEST(SchemaDocument, MembersAndVocabularies) {
  // Works on a freshly built document turned into a JSON value, so no server is needed and the
  // kept text is not involved.
  const json::Value doc = json::to_value(schema::catalogue_document());
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collections", "blockTypes", "widgets", "blockProps", "blockPropsNote",
                                            "verifyModes", "endpoints"}));
  EXPECT_EQ(json::write(*doc.as_object().find("blockTypes")),
            R"(["heading","text","list","callout","table","image","svg","divider","checklist","slot","code","command","sketch","expect","check","knowledge","task"])");
  // Comparing the written text fixes the order of the types, the order of the properties within
  // each, and the empty lists of image and divider.
  EXPECT_EQ(json::write(*doc.as_object().find("blockProps")),
            R"({"heading":["text"],"text":["text"],"list":["items"],"callout":["text"],"table":["headers","rows"],"image":[],"svg":["content"],"divider":[],"checklist":["items"],"slot":["name"],"code":["content"],"command":["run"],"sketch":["artifactPath","fqbn"],"expect":["contains"],"check":["text"],"knowledge":["title","body"],"task":["text"]})");
  EXPECT_EQ(json::write(*doc.as_object().find("verifyModes")), R"(["human","serial","compile","photo"])");
  EXPECT_EQ(doc.as_object().find("blockPropsNote")->as_string(),
            "Unconditional requirements only. A few types also have either/or rules — a command needs `label` or "
            "`explain` besides `run` — and those report themselves on POST with the fix in the message.");

  std::vector<std::string> ids;
  // The ids are gathered in document order, so a collection that moves fails the test as one that
  // is missing would.
  for (const auto& c : doc.as_object().find("collections")->as_array()) ids.push_back(c.as_object().find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"technology", "tasks", "scope", "prd", "outline_edges", "brainstorm"}));

  // The widgets leave the retired components out; the atomic ones come first.
  const auto& widgets = doc.as_object().find("widgets")->as_array();
  EXPECT_EQ(widgets.size(), 76u);
  bool atomic = true;
  for (const auto& w : widgets) {
    const auto& o = w.as_object();
    std::vector<std::string> wk;
    for (const auto& [k, v] : o) wk.push_back(k);
    // Each widget must carry these six members in this order.
    EXPECT_EQ(wk, (std::vector<std::string>{"component", "placement", "summary", "props", "propsSchema", "atomic"}));
    EXPECT_FALSE(o.find("summary")->as_string().starts_with("Removed in REZ")) << o.find("component")->as_string();
    if (!o.find("atomic")->as_bool()) atomic = false;
    EXPECT_TRUE(o.find("atomic")->as_bool() || !atomic) << "atomic after others: " << o.find("component")->as_string();
  }
  EXPECT_EQ(widgets.front().as_object().find("component")->as_string(), "records");

  const auto& endpoints = doc.as_object().find("endpoints")->as_array();
  // Checked with ASSERT because index 960 is read next.
  ASSERT_EQ(endpoints.size(), 1347u);
  EXPECT_EQ(json::write(endpoints[960]), R"({"method":"GET","path":"/api/schema","desc":"this document"})");
}

TEST(SchemaDocument, TheServedTextIsTheDocumentAndNeverChanges) {
  const std::string& text = schema::catalogue_text();
  // The kept text is compared with a new document written by way of a JSON value, and below with
  // one written directly, so the two ways of writing must agree byte for byte.
  EXPECT_EQ(text, json::write(json::to_value(schema::catalogue_document())));
  // Equal addresses show that the second call returned the same string and did not build another.
  EXPECT_EQ(&text, &schema::catalogue_text());
  EXPECT_EQ(json::to_json(schema::catalogue_document()), text);
  // A line break inside a string is written in JSON as an escape, so a raw one could only come
  // from indented output.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("→"), std::string::npos) << "non-ASCII stays UTF-8, not escapes";
  EXPECT_EQ(text.find("\\u2192"), std::string::npos);
}
