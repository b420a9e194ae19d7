// Work record files in temporary folders: the text form, the writer's
// refusals and caps, the listing and look-up, the JSON the routes answer with.
#include "seats/work_record/work_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/json/write.hpp"
#include "base/testing/pattern.hpp"
#include "base/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace rez;
using namespace rez::work_record;
namespace rt = rez::testing;

namespace {

WorkRecord sample(std::string id = "work-claude-abc", std::string started = "2025-03-04T10:00:00Z") {
  WorkRecord r;
  r.id = std::move(id);
  r.agent = "claude";
  r.cli = "claude";
  r.session = "abc";
  r.started = std::move(started);
  r.ended = "2025-03-04T10:00:05Z";
  r.outcome = Outcome::Partial;
  r.stamp = "1:2";
  r.closed = true;
  r.touched = {"file:src/a.ts"};
  r.body = "Started with: add login\n\nmore";
  return r;
}

std::string header_keys(const std::string& text) {
  std::string keys;
  std::size_t at = 4;
  while (at < text.size() && text.compare(at, 3, "---") != 0) {
    const auto colon = text.find(':', at);
    keys += text.substr(at, colon - at) + ",";
    at = text.find('\n', at) + 1;
  }
  return keys;
}

}  // namespace

TEST(WorkRecord, SafeNamesAndIds) {
  EXPECT_EQ(safe_name("abc-DEF-123"), "abc-DEF-123");
  EXPECT_EQ(safe_name(std::string(64, 'a')), std::string(64, 'a'));
  for (std::string in : {std::string("a/b"), std::string("a.b"), std::string("a_b"), std::string("é"),
                         std::string(65, 'a'), std::string()}) {
    const std::string out = safe_name(in);
    EXPECT_TRUE(rt::matches(out, in.empty() ? "x-[0-9a-f]{12}" : "[A-Za-z0-9_-]{1,48}-[0-9a-f]{12}")) << in << " " << out;
    EXPECT_EQ(safe_name(in), out);
  }
  EXPECT_TRUE(safe_name("é").starts_with("_-"));  // one character, one mark
  EXPECT_EQ(safe_name(std::string(65, 'a')).substr(0, 49), std::string(48, 'a') + "-");
  EXPECT_EQ(make_id("claude", "abc"), "work-claude-abc");
  EXPECT_EQ(relative_path(sample()), fs::path("2025/03/work-claude-abc.md"));
  EXPECT_EQ(relative_path(sample("x", "yesterday")), fs::path("0000/00/x.md"));
}

TEST(WorkRecord, RenderAndParse) {
  WorkRecord r = sample();
  r.successor = Successor{std::string("lead-2"), std::nullopt};
  r.duration_ms = 5000;
  r.ended_by = "closed:stop";
  const std::string text = render(r);
  EXPECT_TRUE(text.starts_with("---\nid: \"work-claude-abc\"\ntype: \"work\"\n")) << text;
  EXPECT_EQ(header_keys(text),
            "id,type,agent,cli,session,started,ended,outcome,body,stamp,closed,endedBy,successor,durationMs,touched,");
  EXPECT_NE(text.find("\nsuccessor: {\"seat\":\"lead-2\",\"session\":null}\n"), std::string::npos);
  EXPECT_NE(text.find("\ntouched: [\"file:src/a.ts\"]\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---\nStarted with: add login\n\nmore\n"));
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);

  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } refusals[] = {
      {"", "a work record starts with a front matter fence (---)"},
      {"---\r\nid: x\n---\n", "a work record starts with a front matter fence (---)"},
      {"\xEF\xBB\xBF---\nid: x\n---\n", "a work record starts with a front matter fence (---)"},
      {"---\nid: \"x\"\nstarted: y\n", "the front matter has no closing fence"},
      {"---\nid: 12\nstarted: y\n---\n", "the front matter has no id"},
      {"---\nid: x\nstarted: \"\"\n---\n", "the front matter has no started"},
      {"---\nid: \"12\"\r\nstarted: 2025-01-01T00:00:00Z\r\n---\r\n body \r\n", ""},
  };
  for (const auto& c : refusals) {
    auto p = parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->id, "12");
      EXPECT_EQ(p->started, "2025-01-01T00:00:00Z");  // plain text, not JSON
      EXPECT_EQ(p->ended, p->started);
      EXPECT_EQ(p->body, "body");
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().message, c.error);
    }
  }

  std::string many = "[";
  for (int i = 0; i < 500; ++i) many += "\"file:" + std::to_string(i) + "\",";
  many += "\"\",\"" + std::string(301, 'x') + "\"]";
  auto loose = parse("---\nid: x\nstarted: s\noutcome: Done\nbody: agent_done\nclosed: \"true\"\nlabel: \"" +
                     std::string(1201, 'l') + "\"\ntab: t1\nsuccessor: {\"seat\":\"  \",\"session\":null}\n"
                     "durationMs: -5\ntouched: [\"\",\"" + std::string(301, 'x') + "\",\"file:a\"," + many.substr(1) +
                     "\nmentioned: 7\n---\n");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->outcome, Outcome::Exploratory);
  EXPECT_EQ(loose->body_source, BodySource::AgentDone);
  EXPECT_FALSE(loose->closed);
  EXPECT_FALSE(loose->label);
  EXPECT_EQ(loose->tab, "t1");  // not JSON: taken as plain text
  EXPECT_FALSE(loose->successor);
  EXPECT_FALSE(loose->duration_ms);
  ASSERT_EQ(loose->touched.size(), 300u);
  EXPECT_EQ(loose->touched.front(), "file:a");
  EXPECT_TRUE(loose->mentioned.empty());
}

TEST(WorkRecord, WriterRefusesLinksCapsAndScrubs) {
  rt::TempDir d;
  const fs::path scope = d / "p1";
  auto path = write(scope, sample());
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, scope / ".rez/history/2025/03/work-claude-abc.md");
  EXPECT_EQ(rt::read_file(*path), render(sample()));

  for (std::string link : {".rez", ".rez/history", ".rez/history/2025", ".rez/history/2025/03"}) {
    rt::TempDir other;
    const fs::path s = d / ("s" + std::to_string(link.size()));
    fs::create_directories((s / link).parent_path());
    fs::create_directories(other.path() / "x");
    fs::create_symlink(other.path() / "x", s / link);
    auto w = write(s, sample());
    ASSERT_FALSE(w) << link;
    EXPECT_EQ(w.error().message, (s / link).string() + " is a symbolic link: work records are not written through one");
    EXPECT_TRUE(fs::is_empty(other.path() / "x")) << link;
  }

  WorkRecord secret = sample();
  secret.body = "token ghp_" + std::string(36, 'A') + " here";
  auto w = write(scope, secret);
  ASSERT_TRUE(w);
  EXPECT_NE(rt::read_file(*w).find("token [redacted by REZ] here"), std::string::npos);

  // At the cap the file is whole; one byte over and the body is cut with the note.
  WorkRecord big = sample("work-big");
  big.body.clear();
  const std::size_t frame = render(big).size();
  big.body = std::string(kMaxFileBytes - frame, 'b');
  ASSERT_EQ(render(big).size(), kMaxFileBytes);
  auto at = write(scope, big);
  ASSERT_TRUE(at);
  EXPECT_EQ(rt::read_file(*at), render(big));
  big.body = std::string(kMaxFileBytes - frame - 1, 'b') + "\u00e9";  // the cut falls inside this character
  auto over = write(scope, big);
  ASSERT_TRUE(over);
  const std::string cut = rt::read_file(*over);
  EXPECT_TRUE(cut.ends_with("b\n(cut: the record was over 131072 bytes)\n")) << cut.substr(cut.size() - 60);
  EXPECT_LE(cut.size(), kMaxFileBytes);
  for (const auto& e : fs::recursive_directory_iterator(scope))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST(WorkRecord, ListingAndLookUp) {
  rt::TempDir d;
  const fs::path scope = d / "p";
  EXPECT_TRUE(list(scope, 5).records.empty());
  EXPECT_FALSE(list(scope, 5).more);
  for (int i = 0; i < 7; ++i) {
    WorkRecord r = sample("work-r" + std::to_string(i), i < 4 ? "2025-01-01T00:00:00Z" : "2025-02-01T00:00:00Z");
    r.body = std::string(500, 'a' + i);
    auto p = write(scope, r);
    ASSERT_TRUE(p);
    fs::last_write_time(*p, fs::file_time_type::clock::now() - std::chrono::seconds(100 - i));
  }
  // Left out: a capitalised extension, a folder, a link, a file over 256 KiB, a FIFO.
  const fs::path month = scope / ".rez/history/2025/02";
  rt::write_file(month / "upper.MD", render(sample("work-upper")));
  fs::create_directories(month / "dir.md");
  fs::create_symlink(month / "work-r5.md", month / "link.md");
  rt::write_file(month / "huge.md", render(sample("work-huge")) + std::string(300 * 1024, 'h'));
  ASSERT_EQ(::mkfifo((month / "fifo.md").c_str(), 0600), 0);
  fs::last_write_time(month / "huge.md", fs::file_time_type::clock::now() + std::chrono::seconds(100));

  auto l = list(scope, 5);
  EXPECT_TRUE(l.more);
  std::vector<std::string> ids;
  for (const auto& r : l.records) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"work-r6", "work-r5", "work-r4", "work-r3", "work-r2"}));
  EXPECT_EQ(l.records[0].body, std::string(400, 'g'));

  // A file edited in place leaves the folder times alone: the kept listing answers.
  const fs::path r6 = month / "work-r6.md";
  auto mt = fs::last_write_time(month);
  rt::write_file(r6, "---\nbroken");
  fs::last_write_time(month, mt);
  EXPECT_EQ(list(scope, 5).records.size(), 5u);
  EXPECT_EQ(list(scope, 6).records.size(), 5u);  // another limit reads again: r6 no longer parses
  EXPECT_TRUE(list(scope, 6).more);

  auto found = find(scope, "work-r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, scope / ".rez/history/2025/01/work-r1.md");
  EXPECT_EQ(found->second.body, std::string(500, 'b'));
  EXPECT_FALSE(find(scope, "work-r6"));
  EXPECT_FALSE(find(scope, "work-nope"));
  // A FIFO in a record's place is neither read nor waited on.
  EXPECT_FALSE(read_record_file(month / "fifo.md"));
  ASSERT_EQ(::mkfifo((month / "work-fifo.md").c_str(), 0600), 0);
  EXPECT_FALSE(find(scope, "work-fifo"));

  std::vector<WorkRecord> rs = {sample("b"), sample("a"), sample("c")};
  rs[2].ended = "2026-01-01T00:00:00Z";
  sort_by_end(rs, true);
  EXPECT_EQ(rs[0].id + rs[1].id + rs[2].id, "cba");
  sort_by_end(rs, false);
  EXPECT_EQ(rs[0].id + rs[1].id + rs[2].id, "abc");
}

TEST(WorkRecord, Presentation) {
  struct Case {
    std::string body, title;
  } titles[] = {
      {"Goal:  add login\nmore", "add login"},
      {"\n\n  Started with: fix it  \n", "fix it"},
      {"Started with:", "claude run"},
      {"Started with", "Started with"},
      {"Goal:", "claude run"},
      {"", "claude run"},
      {std::string(150, 'x'), std::string(100, 'x')},
  };
  for (const auto& c : titles) {
    WorkRecord r = sample();
    r.body = c.body;
    EXPECT_EQ(title(r), c.title) << c.body;
  }
  EXPECT_EQ(ended_kind("closed:stop"), "closed");
  EXPECT_EQ(ended_kind("handoff"), "handoff");

  WorkRecord r = sample();
  auto v = to_json(r, false);
  EXPECT_EQ(v.find("durationMs")->as_int(), 5000);
  EXPECT_TRUE(v.find("endedKind")->is_null());
  EXPECT_TRUE(v.find("successor")->is_null());
  EXPECT_EQ(v.find("excerpt")->as_string(), r.body);
  r.ended = "2025-03-04T09:00:00Z";
  EXPECT_TRUE(to_json(r, false).find("durationMs")->is_null());
  r.ended_by = "exited";
  r.ended = "2025-03-04T10:00:05Z";
  EXPECT_TRUE(to_json(r, true).find("durationMs")->is_null());
  const std::string js = json::write(to_json(r, true));
  EXPECT_TRUE(js.starts_with("{\"id\":\"work-claude-abc\",\"node\":\"work:work-claude-abc\",\"project\":null,")) << js;
  EXPECT_TRUE(js.ends_with("\"summary\":\"Started with: add login\\n\\nmore\",\"touched\":[\"file:src/a.ts\"],"
                           "\"mentioned\":[],\"dangling\":[]}"))
      << js;
}

namespace {

// Stands in for the graph service's client (the service is not part of this
// tree's tests): it logs every write and answers as told.
struct LoggingWriter : GraphWriter {
  std::vector<std::string> log;
  std::function<Result<json::Value, GraphError>(const json::Object&)> answer;
  Result<json::Value, GraphError> write_node(std::string_view, std::string_view, const json::Object& f) override {
    log.push_back("node " + f.find("id")->as_string());
    return answer ? answer(f) : Result<json::Value, GraphError>(json::Value(json::Object{}));
  }
  Result<json::Value, GraphError> write_link(std::string_view, std::string_view, const json::Object& f) override {
    log.push_back("link " + f.find("rel")->as_string() + " " + f.find("dst")->as_string());
    return answer ? answer(f) : Result<json::Value, GraphError>(json::Value(json::Object{}));
  }
};

}  // namespace

TEST(WorkRecord, IndexInTheGraph) {
  WorkRecord r = sample();
  r.mentioned = {"task:50.63-T09"};
  for (int i = 0; i < 400; ++i) r.touched.push_back("file:" + std::to_string(i));
  r.touched.insert(r.touched.begin(), "file:" + std::string(300, 'x'));  // too long for a link
  LoggingWriter w;
  w.answer = [](const json::Object& f) -> Result<json::Value, GraphError> {
    if (f.find("dst") && f.find("dst")->as_string() == "task:50.63-T09")
      return json::Value(json::Object{{"dangling", json::Array{"task:50.63-T09", "work:work-claude-abc"}}});
    return json::Value(json::Object{{"dangling", json::Array{"task:50.63-T09"}}});
  };
  auto rep = index_in_graph(w, "agent:rez-recorder", "p1", r, "/x/p1/.rez/history/2025/03/work-claude-abc.md");
  EXPECT_EQ(rep.nodes, 2u);
  EXPECT_EQ(rep.links, 1u + 300u + 1u);
  EXPECT_EQ(rep.dangling, (std::vector<std::string>{"task:50.63-T09"}));
  EXPECT_TRUE(rep.errors.empty());
  EXPECT_EQ(w.log[0], "node work:work-claude-abc");
  EXPECT_EQ(w.log[1], "node cli_session:abc");
  EXPECT_EQ(w.log[2], "link transcript cli_session:abc");
  EXPECT_EQ(w.log[3], "link touched file:src/a.ts");

  // A refused run node stops everything; a 503 stops at any step.
  LoggingWriter refusing;
  refusing.answer = [](const json::Object&) -> Result<json::Value, GraphError> {
    return std::unexpected(GraphError{"bad_request", 400, "no"});
  };
  rep = index_in_graph(refusing, "a", "p1", sample(), "/x");
  EXPECT_EQ(rep.errors, (std::vector<std::string>{"work:work-claude-abc: bad_request (400): no"}));
  EXPECT_FALSE(rep.unavailable);
  EXPECT_EQ(rep.nodes + rep.links, 0u);
  LoggingWriter gone;
  gone.answer = [](const json::Object& f) -> Result<json::Value, GraphError> {
    if (f.find("kind") && f.find("kind")->as_string() == "work") return json::Value(json::Object{});
    return std::unexpected(GraphError{"zavava_unavailable", 503, "down"});
  };
  rep = index_in_graph(gone, "a", "p1", sample(), "/x");
  EXPECT_TRUE(rep.unavailable);
  EXPECT_EQ(rep.nodes, 1u);
  EXPECT_EQ(gone.log.size(), 2u);  // the session node failed with 503: no links
}
