// rezdev collections run as a child process: the contract of the built-in
// collections and the checks of a list of declarations.
#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "base/testing/need.hpp"

namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::rezdev;

namespace {

// The tests run the real command and compare exit code, output and error text with literals, so a
// change of wording or key order shows up here. SetUp runs the check for rezdev before each test.
// The contract test parses the output, walks its collections and fields, then returns to the raw
// text for what parsing would hide. The validation test passes declarations as a JSON list and
// expects 0 with an ok line, or 1 with a message on the error stream.
class CollectionsCli : public ::testing::Test {
 protected:
  void SetUp() override {
    REZ_NEED_REZDEV();
  }
};

// Keeps the order in which the object yields its keys, so an equality check covers order as well
// as presence.
std::vector<std::string> keys_cli(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.as_object()) out.push_back(k);
  return out;
}

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) out.push_back(e.as_string());
  return out;
}

}  // namespace

TEST_F(CollectionsCli, ContractOfTheBuiltinCollections) {
  const auto ran = rezdev("collections contract");
  ASSERT_EQ(ran.code, 0) << ran.err;
  auto v = json::parse(ran.out);
  ASSERT_TRUE(v) << ran.out;
  const auto& arr = v->as_array();
  std::vector<std::string> ids;
  int required_on_create = 0;
  for (const auto& e : arr) {
    const std::string id = e.find("id")->as_string();
    ids.push_back(id);
    // outline_edges is the one collection without a move, matching its order by creation.
    const bool edges = id == "outline_edges";
    const std::vector<std::string> ops = texts(*e.find("ops"));
    const std::vector<std::string> routes = keys_cli(*e.find("routes"));
    // ops and routes hold the same names in different orders: get precedes create in ops and
    // follows it in routes.
    EXPECT_EQ(ops, edges ? (std::vector<std::string>{"list", "get", "create", "patch", "delete"})
                         : (std::vector<std::string>{"list", "get", "create", "patch", "delete", "move"}));
    EXPECT_EQ(routes, edges ? (std::vector<std::string>{"list", "create", "get", "patch", "delete"})
                            : (std::vector<std::string>{"list", "create", "get", "patch", "delete", "move"}));
    std::vector<std::string> top = keys_cli(e);
    const std::vector<std::string> base = {"id", "recordKind", "title", "fields", "ops", "routes"};
    std::vector<std::string> want = base;
    // The last key varies: tasks ends in related, technology stops after the six base keys, the
    // others end in notes.
    if (id == "tasks") want.push_back("related");
    else if (id != "technology") want.push_back("notes");
    EXPECT_EQ(top, want) << id;
    for (const auto& f : e.find("fields")->as_array()) {
      // The key is left out of optional fields; where it does appear it must be true.
      if (const json::Value* r = f.find("requiredOnCreate")) {
        EXPECT_EQ(*r, json::Value(true));
        ++required_on_create;
      }
      const std::string name = f.find("name")->as_string();
      if (id == "tasks" && name == "review") EXPECT_EQ(keys_cli(f), (std::vector<std::string>{"name", "type", "note", "approval"}));
      if ((id == "technology" || id == "prd") && name == "status")
        EXPECT_EQ(keys_cli(f), (std::vector<std::string>{"name", "type", "approval"}));
      // Exact key lists, so a note or approval added to one of these fields fails the test.
      if (id == "tasks" && (name == "priority" || name == "labels" || name == "due"))
        EXPECT_EQ(keys_cli(f), (std::vector<std::string>{"name", "type"}));
      if (id == "scope" && name == "facet")
        EXPECT_EQ(f.find("type")->as_string(), "business | design | technology | ux | content | other");
      // priority has no default and its type admits null; facet, which has one, lists its values
      // alone.
      if (id == "prd" && name == "priority") EXPECT_EQ(f.find("type")->as_string(), "must | should | could | null");
    }
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"technology", "tasks", "scope", "prd", "outline_edges", "brainstorm"}));
  // The four fields that builtins.cpp wraps in required: layer, from, to and round.
  EXPECT_EQ(required_on_create, 4);
  // The em dash, ellipsis and arrow come out as themselves.
  EXPECT_NE(ran.out.find("'<from> → <to>'"), std::string::npos);
  // Searched in the raw output, because parsing would turn an escaped character into the same text
  // and hide the difference.
  EXPECT_NE(ran.out.find("{title, fields:{layer, …}}"), std::string::npos);
  EXPECT_NE(ran.out.find("the chosen thing itself — for technology"), std::string::npos);
  // Index 1 is tasks, by the order of ids compared above.
  EXPECT_EQ(arr[1].find("routes")->find("patch")->as_string(),
            "PATCH /api/projects/:id/c/tasks/:rid {title?, body?, fields{…}?, baseUpdatedAt?}");
  // A second run must give the same bytes.
  EXPECT_EQ(rezdev("collections contract").out, ran.out);
}

TEST_F(CollectionsCli, ValidateDeclarations) {
  const auto ok = rezdev("collections validate", R"([{"id":"risks","label":"Risks","item":"risk","order":"created"}])");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":true}\n");
  const auto builtin = rezdev("collections validate", R"([{"id":"tasks","label":"T","item":"t"}])");
  EXPECT_EQ(builtin.code, 1);
  // The whole message is compared, including the final newline and the names in the contract's
  // order.
  EXPECT_EQ(builtin.err,
            "collection id 'tasks' is a builtin the record layer already serves — pick another id (builtins: "
            "technology, tasks, scope, prd, outline_edges, brainstorm)\n");
  // Without item the declaration cannot be read at all, so the message names the missing field;
  // just that part is compared.
  const auto unreadable = rezdev("collections validate", R"([{"id":"risks","label":"R"}])");
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_NE(unreadable.err.find("missing field `item`"), std::string::npos) << unreadable.err;
}
