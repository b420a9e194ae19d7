/*
 * Checks the search in-process, with no service or HTTP: a JSON body is read into a request, the
 * request becomes a plan over a temporary folder tree, and the plan is run into parsed lines that
 * the tests compare. Other tests skip the tree and hand a plan built in place to the record stage
 * or the closing line. The project list, the readers, the record find and the channel registry
 * belong to the whole process, so tests that set them clear them again, and two such tests must
 * not run at once in one process.
 */
#include "files/search_files/search_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/testing.hpp"
#include "v2/project_reads/reads.hpp"

namespace sf = rez::search_files;
namespace rg = rez::rg_search;
namespace fs = std::filesystem;
namespace json = rez::json;
using rez::testing::TempDir;
using rez::testing::write_file;

namespace {

// The projects the plan sees: p1 keeps its records in files (rez.json),
// p2 in a database, with an outside repository.
std::vector<rez::project::Meta> g_metas;
// The readers take this function by address, so it has nowhere to carry data of its own: the
// fixture hands its projects over through g_metas. The folder argument is ignored.
rez::Result<std::vector<rez::project::Meta>> test_metas(const fs::path&) { return g_metas; }

// The folder tree and project list that a plan is made from. Member order matters: tmp comes first
// because the environment override and the three paths are built from it, and it is destroyed
// last, after the override is undone. Only one may live at a time, since each one overwrites
// g_metas and the installed readers. Every file holds "needle" and a word of its own, so a hit's
// text tells which file it came from.
struct SearchWorld {
  TempDir tmp;
  rez::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "xdg").string()};
  fs::path root = tmp / "projects";
  fs::path files = tmp / "files";
  fs::path repo = tmp / "repo";
  SearchWorld() {
    write_file(root / "p1" / "rez.json", "{}");
    write_file(root / "p1" / "tasks" / "t-42.md", "needle task\n");
    write_file(root / "p1" / "tasks" / "notes" / "t-42.md", "needle note\n");
    write_file(root / "p1" / "kg" / "x.md", "needle kept\n");
    write_file(root / "p2" / "doc.md", "needle db\n");
    write_file(root / ".rez" / "state.md", "needle own\n");
    write_file(files / "n.txt", "needle file\n");
    write_file(repo / "src" / "a.ts", "needle repo\n");
    rez::project::Meta p1;
    p1.id = "p1";
    p1.title = "One";
    rez::project::Meta p2;
    p2.id = "p2";
    p2.title = "Two";
    p2.archived = true;
    p2.repo = repo.string();
    g_metas = {p1, p2};
    rez::project_reads::Readers r;
    r.list_meta = &test_metas;
    rez::project_reads::set_readers(r);
  }
  // Installs empty readers so that a later test cannot list projects whose folders are gone.
  // g_metas keeps its old content until the next world replaces it.
  ~SearchWorld() { rez::project_reads::set_readers({}); }
  sf::PlanInputs inputs(bool files_ok = true) const {
    sf::PlanInputs in;
    in.projects_root = root;
    // The path is copied into the lambda, so the inputs do not point back into this object.
    // Resolving it keeps the promise of PlanInputs that the Files root is canonical, which matters
    // where the temporary folder is reached through a symlink; it works because the constructor
    // has already created the folder.
    in.files_root = [f = files, files_ok]() -> rez::Result<std::string> {
      if (!files_ok) return std::unexpected(rez::Error{"the saved folder is gone"});
      return fs::canonical(f).string();
    };
    return in;
  }
};

// A body that cannot be read marks the test as failed and yields a default request, so the caller
// goes on without dereferencing an empty result.
sf::SearchBody search_body_of(std::string_view text) {
  auto b = json::read<sf::SearchBody>(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : sf::SearchBody{};
}

// Runs a plan to its end and returns the parsed lines, the closing one included. The flag is never
// set here, so nothing cancels the search. Capturing locals by reference is fine because
// run_search does its work before it returns.
std::vector<json::Value> run_lines(const sf::SearchPlan& plan) {
  std::vector<json::Value> out;
  bool ended = false;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  sf::run_search(plan, flag, "t", [&](std::string_view line, bool last) {
    // Must come before the checks below: the last call carries an empty line, and back() on an
    // empty view is undefined.
    if (last) {
      ended = true;
      return;
    }
    EXPECT_EQ(line.back(), '\n');
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(*v);
  });
  EXPECT_TRUE(ended);
  return out;
}

// A missing key and a value that is not a string both give an empty string, so a comparison with
// expected text fails instead of dereferencing null.
std::string text_at(const json::Value& v, std::string_view key) {
  auto* f = v.find(key);
  return f && f->get_string() ? *f->get_string() : std::string();
}

}  // namespace

TEST(SearchPlan, Refusals) {
  SearchWorld w;
  struct Case {
    std::string body;
    std::uint16_t status;
    std::string message;
  } cases[] = {
      {R"({"q":"x","mode":"Names"})", 400, "mode 'Names' must be one of: all, names, contents"},
      {R"({"q":"   "})", 400, "type something to search for"},
      {R"({"q":"x","scopes":[]})", 400, "scopes is empty: name files, projects or both"},
      {R"({"q":"x","scopes":["file"]})", 400, "scope 'file' must be one of: files, projects"},
      {R"({"q":"x","folder":"missing"})", 404, "'missing' is not a folder search can look in"},
      {R"({"q":"x","folder":"/"})", 403, "'/' is not inside the Files root or a project"},
      {R"({"q":"x","folder":")" + (w.root / "p1" / "kg").string() + R"("})", 403,
       "Rez keeps its own data there; it is not searched"},
  };
  for (const auto& c : cases) {
    auto p = sf::plan(w.inputs(), search_body_of(c.body));
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().status, c.status) << c.body;
    EXPECT_EQ(p.error().message, c.message) << c.body;
  }
  // Only the start of the sentence is compared; what follows the colon is left open.
  auto regex = sf::plan(w.inputs(), search_body_of(R"({"q":"(","regex":true})"));
  ASSERT_FALSE(regex);
  EXPECT_TRUE(regex.error().message.starts_with("that is not a pattern ripgrep understands: "));
  // The folder has to exist first, or the request would be refused as a missing folder with 404.
  // It lies inside p2's repository, so being outside every root is not the reason either.
  fs::create_directories(w.repo / ".git");
  auto git = sf::plan(w.inputs(), search_body_of(R"({"q":"x","folder":")" + (w.repo / ".git").string() + R"("})"));
  ASSERT_FALSE(git);
  EXPECT_EQ(git.error().message, "'.git' is not part of what search covers");
  // Only the Files root asked for, and it cannot be used.
  auto none = sf::plan(w.inputs(false), search_body_of(R"({"q":"x","scopes":["files"]})"));
  // With "files" as the only scope there is no other root to fall back on, so the error from
  // files_root becomes the refusal, with its text after the colon.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "The Files root could not be used: the saved folder is gone");
}

TEST(SearchPlan, RootsLimitsAndDatabaseProjects) {
  SearchWorld w;
  auto p = sf::plan(w.inputs(), search_body_of(R"({"q":"needle","limit":0})"));
  ASSERT_TRUE(p);
  // An out-of-range limit is moved to the nearest bound, not refused: 0 becomes 1 here, and 5000
  // becomes 1000 below.
  EXPECT_EQ(p->options.max_hits, 1u);
  EXPECT_EQ(p->roots.size(), 4u);  // the Files root, p1, p2, p2's repository
  EXPECT_EQ(p->db_projects, (std::vector<std::pair<std::string, std::string>>{{"p2", "Two"}}));
  EXPECT_EQ(sf::plan(w.inputs(), search_body_of(R"({"q":"x","limit":5000})"))->options.max_hits, 1000u);
  EXPECT_EQ(sf::plan(w.inputs(), search_body_of(R"({"q":"x","mode":"everything"})"))->options.mode, rg::SearchMode::All);
  // The record find works by words and cannot take a pattern, so a regex request drops the
  // database projects and leaves a note saying so, while the plan itself still succeeds.
  auto re = sf::plan(w.inputs(), search_body_of(R"({"q":"ne+dle","regex":true})"));
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->db_projects.empty());
  ASSERT_EQ(re->notes.size(), 1u);
  EXPECT_TRUE(re->notes[0].starts_with("Records of projects that keep them in a database"));
  EXPECT_TRUE(sf::plan(w.inputs(), search_body_of(R"({"q":"x","mode":"names"})"))->db_projects.empty());
}

TEST(SearchStream, HitLinesAndTheClosingLine) {
  SearchWorld w;
  auto p = sf::plan(w.inputs(), search_body_of(R"({"q":"needle","mode":"contents"})"));
  ASSERT_TRUE(p);
  auto lines = run_lines(*p);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, json::Value> by_text;
  // Stops before the closing line, which has no hit text. Writing i + 1 on the left avoids the
  // wrap-around that size() - 1 would have on an empty list. Equal texts would overwrite each
  // other, so the fixture's lines must stay distinct.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) by_text[text_at(lines[i], "text")] = lines[i];
  // A record file of a file-kept project's tasks folder carries its id.
  ASSERT_TRUE(by_text.contains("needle task"));
  EXPECT_EQ(text_at(by_text["needle task"], "kind"), "record");
  EXPECT_EQ(text_at(by_text["needle task"], "taskId"), "t-42");
  EXPECT_EQ(text_at(by_text["needle note"], "kind"), "record");
  // The file name is t-42.md here too, but it sits one folder deeper, in tasks/notes: it still
  // counts as a record yet gets no taskId.
  EXPECT_EQ(by_text["needle note"].find("taskId"), nullptr);
  // A database-kept project's .md is plain content; archived is said.
  EXPECT_EQ(text_at(by_text["needle db"], "kind"), "content");
  EXPECT_EQ(*by_text["needle db"].find("archived"), json::Value(true));
  // The outside repository's hits say where in it.
  EXPECT_EQ(text_at(by_text["needle repo"], "projectPath"), "src/a.ts");
  EXPECT_EQ(text_at(by_text["needle repo"], "projectId"), "p2");
  EXPECT_TRUE(by_text.contains("needle file"));
  // Rez's own folders are never searched.
  EXPECT_FALSE(by_text.contains("needle kept"));
  EXPECT_FALSE(by_text.contains("needle own"));
  // A content line's members, in order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *by_text["needle file"].get_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "root", "path", "line", "col", "text", "ranges"}));
  // "needle" fills positions 0 to 5 of "needle file", so the pair is [0,6] with the end exclusive,
  // and a single match gives a single pair.
  EXPECT_EQ(json::write(*by_text["needle file"].find("ranges")), "[[0,6]]");
  // The closing line last, its members in order.
  const auto& done = lines.back();
  EXPECT_EQ(text_at(done, "kind"), "done");
  keys.clear();
  for (const auto& [k, v] : *done.get_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "files", "searched", "hits", "names", "records", "recordsTimedOut",
                                            "skipped", "ms", "truncated", "truncatedBy", "cancelled", "roots",
                                            "notes"}));
  keys.clear();
  for (const auto& [k, v] : *done.find("skipped")->get_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ignored", "git", "excluded", "refused", "binary", "large", "unreadable"}));
  EXPECT_EQ(*done.find("cancelled"), json::Value(false));
}

TEST(SearchStream, ClosingLineOfAFailedWalkAndOfCaps) {
  sf::SearchPlan plan;
  sf::RecordSearchResult rec;
  rec.capped = true;
  rec.timed_out = 1;
  rg::SearchStats st;
  st.truncated_by = {"perFile", "time"};
  auto line = sf::done_line(st, rec, std::chrono::milliseconds(3), plan);
  // The walk's own reasons keep their order and "records" is added after them because the record
  // stage was capped.
  EXPECT_EQ(json::write(*line.find("truncatedBy")), R"(["perFile","time","records"])");
  EXPECT_EQ(*line.find("recordsTimedOut"), json::Value(std::uint64_t{1}));
  auto failed = sf::done_line(std::unexpected(rg::SearchError{true, "'/x' is not a folder"}), {}, {}, plan);
  // A failed walk leaves no counts to report, so the line has just its kind and the error.
  EXPECT_EQ(json::write(json::Value(failed)), R"({"kind":"done","error":"'/x' is not a folder"})");
}

TEST(SearchChannels, ANewSearchCancelsTheOneBefore) {
  EXPECT_EQ(sf::channel_name(std::nullopt), "default");
  EXPECT_EQ(sf::channel_name(std::string("   ")), "default");
  std::string sixty_four;
  // Each of these characters takes two bytes in UTF-8, so the name is 128 bytes long and still
  // accepted: the limit counts characters. One more "x" makes 65 and is refused.
  for (int i = 0; i < 64; ++i) sixty_four += "é";
  EXPECT_EQ(sf::channel_name(sixty_four), sixty_four);
  EXPECT_FALSE(sf::channel_name(sixty_four + "x"));
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  sf::claim_channel("box", first);
  sf::claim_channel("box", second);
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  // The first's release leaves the second registered: a third claim cancels it.
  sf::forget_channel("box", first);
  auto third = std::make_shared<std::atomic<bool>>(false);
  sf::claim_channel("box", third);
  EXPECT_TRUE(second->load());
  // Third is still the registered flag, so this really removes the entry and leaves nothing under
  // "box" for later tests.
  sf::forget_channel("box", third);
}

TEST(SearchBodyRecord, UnknownKeysAreDropped) {
  // Keys match by exact case, so "casesensitive" is an unknown key and the field keeps its
  // default.
  auto b = search_body_of(R"({"q":"x","casesensitive":true,"limit":3})");
  EXPECT_FALSE(b.caseSensitive);
  EXPECT_EQ(b.limit, 3u);
  // An array is read by position: its second element lands in mode.
  auto arr = search_body_of(R"(["x","names"])");
  EXPECT_EQ(arr.mode, "names");
}

TEST(SearchRecords, TheRecordStage) {
  // Each project's find: "many<N>" gives N hits, "bad" fails, "slow" answers late.
  sf::set_record_find([](const fs::path&, const std::string& id, const std::string& q,
                         std::size_t limit) -> rez::Result<std::vector<sf::RecordHit>> {
    EXPECT_EQ(q, "needle");  // trimmed
    if (id.starts_with("bad")) return std::unexpected(rez::Error{"the index is gone"});
    if (id == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::vector<sf::RecordHit> hits;
    // The number follows the four letters of "many", so "many20" gives 20 hits; an id such as
    // "slow" gives one.
    const int n = id.starts_with("many") ? std::stoi(id.substr(4)) : 1;
    for (int i = 0; i < n && hits.size() < limit; ++i)
      hits.push_back({i == 0 ? "task" : "Task", id + "-" + std::to_string(i), "T", "text", json::Value(), std::nullopt, std::nullopt});
    return hits;
  });
  // Runs the record stage alone on a hand-made plan. The query is padded with spaces so that the
  // find can check it arrives trimmed, and "/nowhere" does no harm because the find ignores its
  // folder. The lock lets lines arrive from more than one thread.
  auto run = [](std::vector<std::pair<std::string, std::string>> projects, rg::SearchMode mode = rg::SearchMode::All,
                std::chrono::milliseconds budget = std::chrono::milliseconds(5000)) {
    sf::SearchPlan plan;
    plan.options = rg::default_options("  needle ", mode);
    plan.db_projects = std::move(projects);
    std::vector<json::Value> lines;
    std::mutex mu;
    std::atomic<bool> cancel{false};
    auto r = sf::search_records(std::chrono::steady_clock::now() + budget, "/nowhere", plan,
                                [&](std::string_view l) {
                                  std::lock_guard lk(mu);
                                  lines.push_back(*json::parse(l));
                                  return true;
                                },
                                cancel);
    return std::pair{r, lines};
  };
  // The stage itself honours the mode: a database project is listed here, yet a names search
  // produces no records.
  auto [names, none] = run({{"many5", "Five"}}, rg::SearchMode::Names);
  EXPECT_EQ(names.records, 0u);
  EXPECT_TRUE(none.empty());
  // 5 × 20 = 100: all of them; one more project: still 100, capped.
  std::vector<std::pair<std::string, std::string>> five;
  for (int i = 0; i < 5; ++i) five.emplace_back("many20", "P");
  auto [full, lines] = run(five);
  EXPECT_EQ(full.records, 100u);
  // Capped means that hits were left out, not that the count reached 100, so exactly 100 is not
  // capped.
  EXPECT_FALSE(full.capped);
  EXPECT_EQ(lines.size(), 100u);
  five.emplace_back("many1", "P");
  EXPECT_TRUE(run(five).first.capped);
  EXPECT_EQ(run(five).first.records, 100u);
  // Four failing finds: the first three sentences.
  auto [bad, _] = run({{"bad1", "A"}, {"bad2", "B"}, {"bad3", "C"}, {"bad4", "D"}});
  ASSERT_EQ(bad.errors.size(), 3u);
  EXPECT_TRUE(bad.errors[0].starts_with("The records of \u201c")) << bad.errors[0];
  EXPECT_NE(bad.errors[0].find("\u201d could not be searched: the index is gone"), std::string::npos);
  // A find past the deadline counts as timed out and gives no lines.
  auto [late, late_lines] = run({{"slow", "S"}, {"many1", "One"}}, rg::SearchMode::All, std::chrono::milliseconds(150));
  // The slow find sleeps 400 ms against a budget of 150 ms. The other project still delivers its
  // one record although it is listed second, because the finds run side by side.
  EXPECT_EQ(late.timed_out, 1u);
  EXPECT_EQ(late.records, 1u);
  // The record line: "task" adds taskId, "Task" does not; no path or line keys without them.
  auto [one, one_lines] = run({{"many2", "Two"}});
  ASSERT_EQ(one_lines.size(), 2u);
  EXPECT_EQ(json::write(one_lines[0]),
            R"({"kind":"record","projectId":"many2","projectTitle":"Two","recordKind":"task","id":"many2-0","title":"T","text":"text","origin":null,"source":"find","taskId":"many2-0"})");
  EXPECT_EQ(one_lines[1].find("taskId"), nullptr);
  // Unsets the find, so later tests do not reach this lambda.
  sf::set_record_find({});
}
