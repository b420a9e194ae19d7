// The system's own MCP server as an agent's program drives it: node running
// tools/mcp/server.mjs as a real child, MCP messages on its standard input,
// its answers read from its standard output, and every tool call made over
// real HTTP to the real kivd with an agent grant the owner minted. The agent
// programs cannot run here, so the test sends what they would send.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"

namespace kf = rez::kivd_fixture;
namespace json = rez::json;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  static const json::Value null;
  const json::Value* cur = &v;
  for (auto k : keys) {
    cur = cur->find(k);
    if (!cur) return null;
  }
  return *cur;
}

std::string text_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value& x = at(v, keys);
  return x.is_string() ? x.as_string() : "<" + json::write(x) + ">";
}

std::int64_t int_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  std::int64_t n = 0;
  return at(v, keys).get_i64(n) ? n : 0;
}

std::size_t size_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value& x = at(v, keys);
  return x.is_array() ? x.as_array().size() : 999;
}

// One session: the messages, one a line, then the end of input. The answers
// by their id; those without a number for an id under -1.
struct Session {
  std::map<std::int64_t, json::Value> by_id;
  std::string out, err;
  int code = -1;
  const json::Value& operator[](std::int64_t id) const {
    static const json::Value null;
    auto it = by_id.find(id);
    return it == by_id.end() ? null : it->second;
  }
};

Session mcp(const Env& env, const std::vector<std::string>& messages) {
  // The test's own environment may carry a session's variables: only the
  // ones given reach the server.
  std::string cmd = "env -u REZ_API -u REZ_API_TOKEN -u REZ_PROJECT -u REZ_ACTOR -u REZ_TOOLSETS";
  for (const auto& [k, v] : env) cmd += " " + k + "=" + quoted(v);
  cmd += " node " + quoted((rez::testing::source_dir() / "tools/mcp/server.mjs").string());
  std::string input;
  for (const auto& m : messages) input += m + "\n";
  auto ran = rez::testing::run_shell(cmd, input);
  Session s{{}, ran.out, ran.err, ran.code};
  std::size_t start = 0;
  while (start < ran.out.size()) {
    std::size_t end = ran.out.find('\n', start);
    if (end == std::string::npos) end = ran.out.size();
    auto v = json::parse(ran.out.substr(start, end - start));
    start = end + 1;
    if (!v) {
      ADD_FAILURE() << "an answer that is not JSON: " << ran.out;
      continue;
    }
    std::int64_t id = -1;
    if (const json::Value* i = v->find("id"); !i || !i->get_i64(id)) id = -1 - static_cast<std::int64_t>(s.by_id.size());
    s.by_id.emplace(id, std::move(*v));
  }
  return s;
}

std::string request(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}
std::string call(int id, const std::string& tool, const std::string& args) {
  return request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + args + "}");
}
const std::string kInitialize =
    request(1, "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t"}})");
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// A tool's answer: its text and whether it is a refusal.
struct ToolAnswer {
  std::string text;
  bool refused = false;
};
ToolAnswer tool_answer(const json::Value& answer) {
  ToolAnswer t;
  const json::Value& content = at(answer, {"result", "content"});
  if (!content.is_array() || content.as_array().size() != 1) {
    t.text = "<no content: " + json::write(answer) + ">";
    return t;
  }
  t.text = text_at(content.as_array()[0], {"text"});
  const json::Value& e = at(answer, {"result", "isError"});
  t.refused = e.is_bool() && e.as_bool();
  return t;
}

// kivd with plain project folders and p1 over a fresh git repository.
struct Plane {
  kf::Served s{{{"REZ_STORE_FORMAT", "1"}}};
  rez::testing::TempDir code;
  fs::path repo = code / "p1";

  Plane() {
    EXPECT_TRUE(s.healthy);
    fs::create_directories(repo);
    EXPECT_EQ(rez::testing::run_shell("git init -q " + quoted(repo.string())).code, 0);
    auto made = s.call("POST", "/api/projects",
                       R"({"id":"p1","title":"","projectType":"coding","folder":")" + repo.string() + R"("})");
    EXPECT_EQ(made.status, 200u) << made.body;
  }
  // The token of a grant for `agent` held to p1 and the tool sets given.
  std::string mint(const std::string& agent, const std::string& toolsets) const {
    auto a = s.call("POST", "/api/agent-grants",
                    R"({"agent":")" + agent + R"(","toolsets":)" + toolsets +
                        R"(,"projects":["p1"],"ttlSecs":3600,"standingOrder":"open"})");
    EXPECT_EQ(a.status, 200u) << a.body;
    return text_at(a.json(), {"token"});
  }
  Env session(const std::string& token) const {
    return {{"REZ_API", "http://127.0.0.1:" + std::to_string(s.port) + "/api"},
            {"REZ_API_TOKEN", token},
            {"REZ_PROJECT", "p1"}};
  }
  std::string targets_file() const {
    const fs::path f = repo / ".rez/targets.json";
    return fs::exists(f) ? rez::testing::read_file(f) : "<none>";
  }
  json::Value last_log() const {
    auto lines = rez::testing::read_lines(s.home.root() / "p1/changelog.jsonl");
    if (lines.empty()) return {};
    auto v = json::parse(lines.back());
    return v ? *v : json::Value();
  }
};

TEST(McpServerOnKivd, AnAgentReadsAndChangesTargetsThroughTheTools) {
  Plane p;
  ASSERT_TRUE(p.s.healthy);
  const std::string token = p.mint("builder", R"(["run"])");
  Env env = p.session(token);
  env["REZ_ACTOR"] = "agent:builder";

  auto first = mcp(env, {kInitialize, kInitialized, request(2, "tools/list"),
                         call(3, "rez_target_set", R"({"app":"web","folder":"./apps/web/"})")});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(text_at(first[1], {"result", "serverInfo", "name"}), "rez-zevireru");
  EXPECT_EQ(text_at(first[1], {"result", "protocolVersion"}), "2025-06-18");
  EXPECT_TRUE(at(first[1], {"result", "capabilities", "tools"}).is_object()) << first.out;
  EXPECT_EQ(first.by_id.size(), 3u) << "the notification is not answered: " << first.out;

  std::map<std::string, std::string> listed;  // name -> schema type
  ASSERT_EQ(size_at(first[2], {"result", "tools"}), 2u) << first.out;
  for (const auto& t : at(first[2], {"result", "tools"}).as_array())
    listed[text_at(t, {"name"})] = text_at(t, {"inputSchema", "type"});
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"rez_target_set", "object"}, {"rez_targets", "object"}}));

  // The change is the route's: the sentence, the file, the mark and the log
  // entry all name the agent of the grant.
  const ToolAnswer set = tool_answer(first[3]);
  ASSERT_FALSE(set.refused) << set.text;
  auto changed = json::parse(set.text);
  ASSERT_TRUE(changed) << set.text;
  EXPECT_EQ(json::write(at(*changed, {"changes"})), R"x(["added application 'web' in apps/web (file)"])x");
  auto doc = json::parse(rez::testing::read_file(p.s.home.root() / "p1/project.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(text_at(*doc, {"meta", "targets", "marks", "web", "by"}), "agent:builder");
  EXPECT_EQ(text_at(*doc, {"meta", "targets", "marks", "web", "how"}), "set");
  EXPECT_EQ(p.targets_file(),
            "{\n  \"version\": 1,\n  \"apps\": [\n    {\n      \"id\": \"web\",\n      \"folder\": \"apps/web\"\n    "
            "}\n  ]\n}\n");
  const json::Value log = p.last_log();
  EXPECT_EQ(text_at(log, {"tool"}), "target_set");
  EXPECT_EQ(text_at(log, {"actor"}), "agent:builder");
  EXPECT_EQ(text_at(log, {"args", "by"}), "agent:builder");
  EXPECT_EQ(text_at(log, {"args", "change"}), "added application 'web' in apps/web (file)");
  EXPECT_EQ(text_at(log, {"args", "store"}), "file");

  // rez_targets reads what GET answers the same agent; refusals are the
  // routes' and the grant's own sentences, and change nothing.
  auto second = mcp(env, {kInitialize, call(4, "rez_targets", "{}"), call(5, "rez_targets", R"({"app":"web"})"),
                          call(6, "rez_target_set", R"({"app":"web","command":"dev","ref":null})"),
                          call(7, "rez_target_set", R"({"store":"file"})"),
                          call(8, "rez_targets", R"({"project":"p2"})"),
                          call(9, "rez_target_set", R"({"app":"web","colour":"red"})")});
  ASSERT_EQ(second.code, 0) << second.err;
  auto get = kf::request(p.s.port, "GET", "/api/projects/p1/targets", "127.0.0.1",
                         {{"x-rez-token", token}, {"x-rez-client", "mcp"}});
  ASSERT_TRUE(get && get->status == 200) << (get ? get->body : "no answer");
  const ToolAnswer read = tool_answer(second[4]);
  EXPECT_FALSE(read.refused);
  auto read_v = json::parse(read.text);
  ASSERT_TRUE(read_v) << read.text;
  EXPECT_EQ(json::write(*read_v), json::write(get->json()));
  EXPECT_FALSE(tool_answer(second[5]).refused) << tool_answer(second[5]).text;

  const std::string file_before = p.targets_file();
  struct Refusal {
    std::int64_t id;
    std::string sentence;
    bool prefix;
  } refusals[] = {
      {6, "'dev' is not a command REZ runs — one of run, build, test, lint, typecheck, style", false},
      {7, "nothing to change — ", true},
      {8, "project 'p2' is outside this agent's projects (p1)", false},
      {9, "the change is not one Rez reads: colour: unknown field `colour`, expected one of ", true},
  };
  for (const auto& r : refusals) {
    const ToolAnswer a = tool_answer(second[r.id]);
    EXPECT_TRUE(a.refused) << r.id << " " << a.text;
    if (r.prefix)
      EXPECT_TRUE(a.text.starts_with(r.sentence)) << r.id << " " << a.text;
    else
      EXPECT_EQ(a.text, r.sentence) << r.id;
  }
  EXPECT_EQ(p.targets_file(), file_before);
  EXPECT_EQ(text_at(p.last_log(), {"args", "change"}), "added application 'web' in apps/web (file)");
}

TEST(McpServerOnKivd, TheToolsFollowTheGrantsToolSetsAndTheServersOwn) {
  Plane p;
  ASSERT_TRUE(p.s.healthy);

  // A grant without the run set reaches neither targets route.
  const std::string reader = p.mint("reader", R"(["knowledge"])");
  auto held = mcp(p.session(reader), {kInitialize, call(2, "rez_target_set", R"({"app":"web","folder":"web"})"),
                                      call(3, "rez_targets", "{}")});
  ASSERT_EQ(held.code, 0) << held.err;
  const ToolAnswer set = tool_answer(held[2]);
  EXPECT_TRUE(set.refused);
  EXPECT_EQ(set.text,
            "PATCH /api/projects/:id/targets is outside this agent's tool sets (core, knowledge); the owner can mint "
            "it a wider grant");
  EXPECT_TRUE(tool_answer(held[3]).refused) << tool_answer(held[3]).text;
  EXPECT_EQ(p.targets_file(), "<none>");

  // REZ_TOOLSETS narrows what the server offers ("core" is always on).
  const std::string runner = p.mint("runner", R"(["run"])");
  struct Narrowed {
    std::string toolsets;
    std::size_t listed;
  } narrowed[] = {{"core", 0}, {"git, run", 2}, {" ", 2}};
  for (const auto& n : narrowed) {
    Env env = p.session(runner);
    env["REZ_TOOLSETS"] = n.toolsets;
    auto s = mcp(env, {request(2, "tools/list"), call(3, "rez_targets", "{}")});
    EXPECT_EQ(size_at(s[2], {"result", "tools"}), n.listed) << n.toolsets;
    if (n.listed == 0)
      EXPECT_EQ(int_at(s[3], {"error", "code"}), -32602) << s.out;
    else
      EXPECT_FALSE(tool_answer(s[3]).refused) << n.toolsets << " " << tool_answer(s[3]).text;
  }

  // A session started outside a project names one, or is told to.
  Env outside = p.session(runner);
  outside.erase("REZ_PROJECT");
  auto named = mcp(outside, {call(2, "rez_targets", "{}"), call(3, "rez_targets", R"({"project":"p1"})")});
  EXPECT_EQ(tool_answer(named[2]).text, "name the project (project): this session was not started in one");
  EXPECT_TRUE(tool_answer(named[2]).refused);
  EXPECT_FALSE(tool_answer(named[3]).refused) << tool_answer(named[3]).text;

  // What is not a request gets JSON-RPC's own errors; nothing stops the
  // session, and the call after them is answered.
  auto odd = mcp(p.session(runner), {"not json", "[]", request(4, "resources/list"), request(5, "ping"),
                                     R"({"jsonrpc":"2.0","id":6,"result":{}})", call(7, "rez_nope", "{}"),
                                     call(8, "rez_targets", "{}")});
  ASSERT_EQ(odd.code, 0) << odd.err;
  EXPECT_EQ(int_at(odd[-1], {"error", "code"}), -32700) << odd.out;
  EXPECT_EQ(int_at(odd[-2], {"error", "code"}), -32600) << odd.out;
  EXPECT_EQ(int_at(odd[4], {"error", "code"}), -32601);
  EXPECT_EQ(json::write(at(odd[5], {"result"})), "{}");
  EXPECT_FALSE(odd.by_id.contains(6)) << "an answer to nothing is not answered";
  EXPECT_EQ(text_at(odd[7], {"error", "message"}), "Unknown tool: rez_nope");
  EXPECT_FALSE(tool_answer(odd[8]).refused) << tool_answer(odd[8]).text;
}

}  // namespace
