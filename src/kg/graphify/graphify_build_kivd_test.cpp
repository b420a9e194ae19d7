// Builds, cancel, jobs and the reading routes on the real kivd, with a fake
// graphify (python3) in the Graphify home's venv: it logs argv, cwd and
// environment, writes the files a build writes, prints NODE lines, and
// exits with the code in its control folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/http_stub.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "base/testing/pattern.hpp"

namespace {

// The script the served copy starts its head with: the page's stored-theme
// lookup sees the chosen theme.
std::string theme_script_graphify_build(const std::string& theme) {
  return "<script id=\"rez-theme\">try{var t='" + theme +
         "';Object.defineProperty(window,'localStorage',{configurable:true,value:{getItem:function(k){return "
         "k==='graphify-theme'?t:null},setItem:function(){},removeItem:function(){}}})}catch(e){}</script>";
}

namespace fs = std::filesystem;
namespace kf = rez::kivd_fixture;
using kf::Served;

// Finds its control folder two levels above its own, so gh/venv/bin leads to gh/fake. The call is
// logged before the sleep, so a run that is cancelled while hanging still leaves a line but writes
// no graph. The exit code is applied last, after the output, so a run can print NODE lines and
// still end with 3 or 7. The "big" output is 300 lines of 100 bytes, 30000 in all, which is past
// the 24 KB limit of the query route.
constexpr const char* kFakeGraphify = R"(#!/usr/bin/env python3
import json, os, sys, time
fake = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'fake')
def ctl(name):
    p = os.path.join(fake, name)
    return open(p).read().strip() if os.path.exists(p) else None
with open(os.path.join(fake, 'calls.jsonl'), 'a') as f:
    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'env': dict(os.environ)}) + '\n')
verb = sys.argv[1]
if ctl('sleep'):
    time.sleep(float(ctl('sleep')))
out = os.environ.get('GRAPHIFY_OUT', '.')
if verb in ('extract', 'update'):
    g = {'nodes': [{'id': 'a', 'community': 0}, {'id': 'b', 'community': 0}, {'id': 'c', 'community': 1}],
         'links': [{'source': 'a', 'target': 'b', 'confidence': 'EXTRACTED'},
                   {'source': 'b', 'target': 'c', 'confidence': 'INFERRED'}]}
    json.dump(g, open(os.path.join(out, 'graph.json'), 'w'))
    open(os.path.join(out, 'GRAPH_REPORT.md'), 'w').write('# Report\n\n## Suggested questions\n- who calls login?\n')
    open(os.path.join(out, 'graph.html'), 'w').write('<html><body>graph</body></html>')
    print('AST extraction done')
elif verb == 'god-nodes':
    print(json.dumps([{'id': 'a', 'label': 'a', 'degree': 2}]))
elif ctl('query_out'):
    print(ctl('query_out'))
elif ctl('big'):
    sys.stdout.write(('x' * 99 + '\n') * 300)
else:
    print('NODE `login` [src=a.ts]')
    print('NODE signup')
    print('NODE login')
    print('last words')
sys.exit(int(ctl('exit') or 0))
)";

// The viewer library's stand-in: "abc", whose SHA-384 a page can name.
constexpr const char* kLibraryBytes = "abc";
// Belongs to the bytes above: change one and the page check that compares them fails unless the
// other follows.
constexpr const char* kLibrarySri = "sha384-ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn";

// A running kivd with its own Graphify home, ports and library address. Member order matters: gh
// is built from dir, and the server's environment needs gh and the stub's port, so dir, gh and
// library must be declared before s. It also means the server is torn down before the stub and the
// temporary folder it uses. The constructor body writes the fake venv only after s has been
// constructed.
struct BuildServed {
  rez::testing::TempDir dir;
  fs::path gh = dir / "gh";
  fs::path fake = gh / "fake";
  rez::testing::HttpStub library{[](const rez::testing::HttpStub::Seen&) {
    return rez::testing::HttpStub::Reply{200, "text/javascript", kLibraryBytes};
  }};
  Served s{std::map<std::string, std::string>{
      {"DOZ_IRODAZ", "off"}, {"REZ_GRAPHIFY_HOME", gh.string()}, {"REZ_GRAPHIFY_PORT", std::to_string(kf::free_port())},
      {"REZ_GATEWAY_PORT", std::to_string(kf::free_port())},
      {"REZ_GRAPHIFY_LIBRARY_URL", "http://127.0.0.1:" + std::to_string(library.port()) + "/vis.js"}}};
  BuildServed() {
    rez::testing::write_file(gh / "venv/bin/graphify", kFakeGraphify);
    ::chmod((gh / "venv/bin/graphify").c_str(), 0755);
    // The folder name spells the version 0.9.100, the same figure the journal check below expects
    // as graphifyPin.
    rez::testing::write_file(gh / "venv/lib/python3.12/site-packages/graphifyy-0.9.100.dist-info/METADATA",
                             "License-Expression: Apache-2.0\n");
    fs::create_directories(fake);
  }
  // A control file stays in force for each later run of the fake until clear removes it, so a step
  // that sets one has to take it away again.
  void control(const std::string& name, const std::string& value) const { rez::testing::write_file(fake / name, value); }
  void clear(const std::string& name) const { fs::remove(fake / name); }
  // Reads the whole log afresh on each call. A line that does not parse is dropped, so indexes
  // count readable calls in the order the fake was started.
  std::vector<rez::json::Value> calls() const {
    std::vector<rez::json::Value> out;
    for (const auto& line : rez::testing::read_lines(fake / "calls.jsonl")) {
      if (auto v = rez::json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // Waits up to 20 seconds for a last job that is no longer running; while "last" is not an object
  // the poll goes on. Any ending satisfies it, cancelled or failed included, so the caller has to
  // check the state.
  rez::json::Value wait_job_end() const {
    return s.poll("/api/projects/web/graphify/jobs", [](const rez::json::Value& v) {
      const auto& last = kf::member(v, "last");
      return last.is_object() && kf::str(last, "state") != "running";
    }, std::chrono::seconds(20));
  }
};

std::vector<std::string> argv_of(const rez::json::Value& call) {
  std::vector<std::string> out;
  for (const auto& a : kf::member(call, "argv").as_array()) out.push_back(a.as_string());
  return out;
}

// One server and one application carry the whole test, and later steps lean on earlier ones: the
// reads use the first build's graph, the call counts build on each other, and the listener checks
// reuse the token and key taken from the page address. Moving a step usually means adjusting the
// counts after it.
TEST(GraphifyBuildKivd, BuildCancelJobsAndReads) {
  BuildServed b;
  auto& s = b.s;
  ASSERT_TRUE(s.healthy);
  // web is an application and p1 is a plain project, which gives the build route a known project
  // without an application to refuse.
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"web","title":"Web","kind":"application","repo":true})").status, 200u);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"p1","title":"P1","repo":false})").status, 200u);
  auto no_app = s.call("POST", "/api/projects/p1/graphify/build", "{}");
  EXPECT_EQ(no_app.status, 404u);
  EXPECT_TRUE(kf::str(no_app.json(), "error").starts_with("no such application: 'p1' is ")) << no_app.body;

  // The application exists but Graphify is still off for it, so the build is refused with the
  // request that would switch it on.
  auto off = s.call("POST", "/api/projects/web/graphify/build", "{}");
  EXPECT_EQ(off.status, 400u);
  EXPECT_EQ(kf::str(off.json(), "error"),
            "Graphify is not switched on for application 'web' (PUT /api/projects/web/graphify {enabled: true} first)");
  ASSERT_EQ(s.call("PUT", "/api/projects/web/graphify", R"({"enabled":true})").status, 200u);
  auto full = s.call("POST", "/api/projects/web/graphify/build", R"({"mode":"full"})");
  EXPECT_EQ(full.status, 400u);
  EXPECT_EQ(kf::str(full.json(), "error"), "mode is code-only, update or semantic");
  // A body that does not read starts nothing; neither does a switch with a
  // key it does not have.
  auto wrong = s.call("POST", "/api/projects/web/graphify/build", R"({"mode":"update","confirm":"yes"})");
  EXPECT_EQ(wrong.status, 422u) << wrong.body;
  EXPECT_NE(wrong.body.find("invalid type: string \\\"yes\\\", expected a boolean"), std::string::npos) << wrong.body;
  auto extra = s.call("PUT", "/api/projects/web/graphify", R"({"enabled":true,"zz":1})");
  EXPECT_EQ(extra.status, 422u) << extra.body;
  EXPECT_NE(extra.body.find("unknown field `zz`, expected `enabled`"), std::string::npos) << extra.body;

  // An empty body picks the default code-only mode: the answer comes at once as 202 with a job id,
  // and the estimate is null because this mode costs nothing.
  auto started = s.call("POST", "/api/projects/web/graphify/build", "{}");
  ASSERT_EQ(started.status, 202u) << started.body;
  EXPECT_TRUE(rez::testing::matches(kf::str(kf::member(started.json(), "job"), "id"), "gfj_[0-9a-f]{12}"));
  EXPECT_TRUE(kf::member(started.json(), "estimate").is_null());
  auto ended = b.wait_job_end();
  ASSERT_EQ(kf::str(kf::member(ended, "last"), "state"), "done") << rez::json::write(ended);
  // The indexes 0 and 1 hold only because nothing ran before: the refused builds above must not
  // have started the fake. A code-only build is two runs, extract and then update.
  auto calls = b.calls();
  ASSERT_GE(calls.size(), 2u);
  const auto extract = argv_of(calls[0]);
  // Guards the fixed positions read next; position 1 is not compared with anything.
  ASSERT_GE(extract.size(), 5u);
  EXPECT_EQ(extract[0], "extract");
  EXPECT_EQ(extract[2], "--code-only");
  EXPECT_EQ(extract[3], "--max-workers");
  EXPECT_EQ(argv_of(calls[1])[0], "update");
  const auto& env = kf::member(calls[0], "env");
  // The child gets a home inside the Graphify folder and no model backend, and the server's own
  // tokens are not handed down. The fake logs its full environment, so a variable that is passed
  // on would show here.
  EXPECT_EQ(kf::str(env, "HOME"), (b.gh / "home").string());
  EXPECT_EQ(kf::str(env, "GRAPHIFY_BACKEND"), "none");
  EXPECT_TRUE(kf::member(env, "MACHINE_TOKEN").is_null());
  EXPECT_TRUE(kf::member(env, "REZ_API_TOKEN").is_null());
  // The trailing slash matters: the run has to sit in a folder below the application's, not in
  // that folder itself or in a sibling whose name starts the same.
  EXPECT_TRUE(kf::str(calls[0], "cwd").starts_with((b.gh / "web").string() + "/")) << kf::str(calls[0], "cwd");
  const auto journal = kf::member(ended, "journal");
  ASSERT_TRUE(journal.is_array());
  ASSERT_FALSE(journal.as_array().empty());
  EXPECT_EQ(kf::str(journal.as_array()[0], "graphifyPin"), "0.9.100");

  // A second build while the first hangs; cancel ends it and its child.
  b.control("sleep", "60");
  // The fake now sleeps 60 seconds, so this job is still running when the next request arrives and
  // the refusal does not depend on timing.
  ASSERT_EQ(s.call("POST", "/api/projects/web/graphify/build", "{}").status, 202u);
  auto busy = s.call("POST", "/api/projects/web/graphify/build", "{}");
  EXPECT_EQ(busy.status, 400u);
  EXPECT_EQ(kf::str(busy.json(), "error"), "a Graphify job of web is already running (wait for it, or cancel it)");
  auto cancelled = s.call("POST", "/api/projects/web/graphify/cancel");
  EXPECT_EQ(cancelled.body, R"({"applicationId":"web","cancelled":true})");
  auto after = b.wait_job_end();
  // wait_job_end would also return for a job that failed or was done, so the state itself has to
  // be compared.
  EXPECT_EQ(kf::str(kf::member(after, "last"), "state"), "cancelled");
  b.clear("sleep");
  // Gives the killed child a moment to leave the process table before it is counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The script is started through its env line, so its command line reads "python3" followed by
  // the script's path; that is the text searched for.
  EXPECT_EQ(rez::testing::processes_running("python3 " + (b.gh / "venv/bin/graphify").string()), 0);
  // Cancelling with nothing running is no error, it just answers false.
  EXPECT_EQ(s.call("POST", "/api/projects/web/graphify/cancel").body, R"({"applicationId":"web","cancelled":false})");

  // Reading what the first build wrote.
  auto stats = s.call("GET", "/api/projects/web/graphify/stats");
  // The cancelled build was stopped in its sleep, before the fake writes files, so these are the
  // first build's 3 nodes and 2 links.
  ASSERT_EQ(stats.status, 200u) << stats.body;
  EXPECT_EQ(kf::num(kf::member(stats.json(), "stats"), "nodes"), 3);
  EXPECT_EQ(kf::num(kf::member(stats.json(), "stats"), "edges"), 2);
  // The base for the counts below: each request that is refused before Graphify runs must leave
  // the number where it was.
  const std::size_t before_top = b.calls().size();
  auto gods = s.call("GET", "/api/projects/web/graphify/god-nodes?top=0");
  ASSERT_EQ(gods.status, 200u) << gods.body;
  const auto god_argv = argv_of(b.calls().back());
  ASSERT_GE(god_argv.size(), 6u);
  // A top of 0 is raised to 1 rather than refused. Only the last three arguments are compared, so
  // what stands before them may change freely.
  EXPECT_EQ(std::vector<std::string>(god_argv.end() - 3, god_argv.end()), (std::vector<std::string>{"--top", "1", "--json"}));
  // `top` is a whole number of the routes' query record: anything else is
  // refused before Graphify runs; a count above 50 is the most there is.
  const std::pair<const char*, const char*> refused[] = {{"?top=abc", "invalid digit found in string"},
                                                         {"?top=-1", "invalid digit found in string"},
                                                         {"?top=", "cannot parse integer from empty string"},
                                                         {"?top=1&top=1", "duplicate field `top`"}};
  for (const auto& [q, why] : refused)
    EXPECT_EQ(kf::query_refusal(s.call("GET", std::string("/api/projects/web/graphify/god-nodes") + q)), why) << q;
  EXPECT_EQ(b.calls().size(), before_top + 1);  // the refused ones ran nothing
  // Too large for 32 bits, yet it is a whole number, so it is read and brought down to 50 instead
  // of being refused like the four above.
  ASSERT_EQ(s.call("GET", "/api/projects/web/graphify/god-nodes?top=99999999999").status, 200u);
  const auto most = argv_of(b.calls().back());
  EXPECT_EQ(std::vector<std::string>(most.end() - 3, most.end()), (std::vector<std::string>{"--top", "50", "--json"}));

  auto dash = s.call("POST", "/api/projects/web/graphify/query", R"({"question":"-rf"})");
  EXPECT_EQ(dash.status, 400u);
  EXPECT_EQ(kf::str(dash.json(), "error"), "a name or question may not start with '-' (it would be read as an option)");
  // The two runs since the base are the god-nodes calls with top=0 and with the huge number; the
  // question starting with a dash started nothing.
  EXPECT_EQ(b.calls().size(), before_top + 2);
  // The budget of 50 is under the lower limit and is raised, as the "100" checked below shows.
  auto plain = s.call("POST", "/api/projects/web/graphify/query", R"({"question":"who calls login?","budget":50})");
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(kf::str(plain.json(), "verdict"), "answer");
  // The names come from the NODE lines in printed order, without the trailing [src=...]. Backticks
  // are kept, so `login` and login stay two entries.
  EXPECT_EQ(rez::json::write(kf::member(plain.json(), "nodes")), R"(["`login`","signup","login"])");
  const auto q_argv = argv_of(b.calls().back());
  const auto budget = std::find(q_argv.begin(), q_argv.end(), "--budget");
  // Both checks come before the dereference: the option must be there and must have a value after
  // it.
  ASSERT_NE(budget, q_argv.end());
  ASSERT_NE(budget + 1, q_argv.end());
  EXPECT_EQ(*(budget + 1), "100");
  // The output is the same as before; the exit code alone turns the verdict from answer into
  // ambiguous.
  b.control("exit", "3");
  EXPECT_EQ(kf::str(s.call("POST", "/api/projects/web/graphify/query", R"({"question":"q"})").json(), "verdict"), "ambiguous");
  // 7 is not one of the codes with a verdict, so the request fails, and the message takes the last
  // line the fake printed.
  b.control("exit", "7");
  auto seven = s.call("POST", "/api/projects/web/graphify/query", R"({"question":"q"})");
  EXPECT_EQ(seven.status, 400u);
  EXPECT_EQ(kf::str(seven.json(), "error"), "graphify exited with 7: last words");
  b.clear("exit");
  // The fake looks for "big" only when query_out is absent, and this test never sets that one.
  b.control("big", "1");
  auto big = s.call("POST", "/api/projects/web/graphify/query", R"({"question":"q"})");
  b.clear("big");
  ASSERT_EQ(big.status, 200u);
  EXPECT_EQ(rez::json::write(kf::member(big.json(), "truncated")), "true");
  EXPECT_TRUE(kf::str(big.json(), "text").ends_with("\n... (cut at 24 KB: narrow the question or name a source)"));

  // Three steps through the name check: no name at all, a name that is not markdown, and the
  // report the first build wrote.
  auto no_rel = s.call("GET", "/api/projects/web/graphify/knowledge/file");
  EXPECT_EQ(no_rel.status, 400u);
  EXPECT_EQ(kf::str(no_rel.json(), "error"), "rel is the file's name in the knowledge list");
  auto txt = s.call("GET", "/api/projects/web/graphify/knowledge/file?rel=x.txt");
  EXPECT_EQ(kf::str(txt.json(), "error"), "only the report and the wiki's markdown files are read");
  auto report = s.call("GET", "/api/projects/web/graphify/knowledge/file?rel=GRAPH_REPORT.md");
  ASSERT_EQ(report.status, 200u) << report.body;
  EXPECT_TRUE(kf::str(report.json(), "text").starts_with("# Report"));
  auto list = s.call("GET", "/api/projects/web/graphify/knowledge");
  // Taken from the list under "Suggested questions" in the fake's report, with the leading dash
  // removed.
  EXPECT_EQ(rez::json::write(kf::member(list.json(), "suggestedQuestions")), R"(["who calls login?"])");
  auto html = s.call("POST", "/api/projects/web/graphify/export", R"({"kind":"html"})");
  EXPECT_EQ(html.status, 400u);
  EXPECT_EQ(kf::str(html.json(), "error"), "kind is wiki, tree or callflow");
  // The queries above went to the query route and leave nothing in the Ask box's history.
  auto history = s.call("GET", "/api/projects/web/graphify/ask");
  EXPECT_EQ(history.body, R"({"applicationId":"web","history":[],"askBox":true})");

  // The first page request keeps the viewer library a built page names,
  // fetched from the library's address and checked against that page.
  fs::path built;
  // The source's folder name is not known yet at this point, so the folder is found by the page
  // the build left in it.
  for (const auto& e : fs::directory_iterator(b.gh / "web")) {
    if (fs::exists(e.path() / "graph.html")) built = e.path() / "graph.html";
  }
  ASSERT_FALSE(built.empty());
  // Kept so that the plain page can be put back after the library check; the next section expects
  // a page without a head tag.
  const std::string fake_page = rez::testing::read_file(built);
  // The integrity value belongs to the bytes the stub serves, so the fetched library passes the
  // check and is kept.
  rez::testing::write_file(built, std::string("<html><head><script src=\"https://unpkg.com/vis-network@9.1.6/standalone/umd/"
                                              "vis-network.min.js\" integrity=\"") + kLibrarySri + "\"></script></head></html>");
  auto first_page = s.call("GET", "/api/projects/web/graphify/page");
  ASSERT_EQ(first_page.status, 200u) << first_page.body;
  EXPECT_EQ(rez::json::write(kf::member(first_page.json(), "libraryLocal")), "true");
  EXPECT_EQ(rez::testing::read_file(b.gh / "vendor/vis-network@9.1.6.min.js"), kLibraryBytes);
  // One request only, and to the stub's path rather than to the address written in the page.
  ASSERT_EQ(b.library.seen().size(), 1u);
  EXPECT_EQ(b.library.seen()[0].target, "/vis.js");
  // The page and the vendor folder go back to how the build left them; a library left behind would
  // change the state the next checks start from.
  rez::testing::write_file(built, fake_page);
  fs::remove(b.gh / "vendor/vis-network@9.1.6.min.js");

  // The page on its own listener, behind its token.
  auto page = s.call("GET", "/api/projects/web/graphify/page");
  ASSERT_EQ(page.status, 200u) << page.body;
  const std::string url = kf::str(page.json(), "url");
  // The groups count from 0: the port, the path without its query, the 48-digit token and the
  // source's key. With no query given, the address defaults to the dark theme and small=0.
  const auto m = rez::testing::groups(
      url, R"(http://127\.0\.0\.1:(\d+)(/g/([0-9a-f]{48})/web/([^/]+)/graph\.html)\?theme=dark&small=0)");
  ASSERT_TRUE(m.has_value()) << url;
  EXPECT_EQ(kf::str(page.json(), "sandbox"), "allow-scripts");
  const auto gp = static_cast<std::uint16_t>(std::stoi((*m)[0]));
  const std::string target = (*m)[1], token = (*m)[2], key = (*m)[3];
  const std::string host = "127.0.0.1:" + std::to_string(gp);
  // Goes straight to the listener's port with the Host header given by hand, because the listener
  // checks that header too.
  auto served = kf::request(gp, "GET", target, host);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200u);
  // A page without a head tag gets the theme script at its very start.
  EXPECT_EQ(served->body, theme_script_graphify_build("dark") + "<html><body>graph</body></html>");
  EXPECT_EQ(served->header("x-graphify-presentation"), "theme=dark");
  EXPECT_EQ(served->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(served->header("cache-control"), "no-store");
  EXPECT_EQ(served->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(served->header("referrer-policy"), "no-referrer");
  // The whole policy is compared as one string, so adding or reordering a directive on the server
  // has to be repeated here. The listener's own address is listed as a script source, which is
  // what lets a page load the kept library.
  EXPECT_EQ(served->header("content-security-policy"),
            "default-src 'none'; script-src 'unsafe-inline' https://unpkg.com http://127.0.0.1:" + std::to_string(gp) +
                "; style-src 'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; base-uri 'none'; "
                "form-action 'none'; frame-src 'none'; object-src 'none'; sandbox allow-scripts");
  const std::string other = "/g/" + std::string(48, 'a') + "/web/" + key + "/graph.html";
  // A token of the right length but the wrong value, a host in capitals and a file name in the
  // wrong case. All three get the same 404 and body, so the answer does not tell which part was
  // wrong. Lower-case localhost is accepted further down, so it is the capitals that fail here.
  for (const auto& [t, h] : std::vector<std::pair<std::string, std::string>>{
           {other, host}, {target, "LOCALHOST:" + std::to_string(gp)}, {"/g/" + token + "/web/" + key + "/Graph.html", host}}) {
    auto refused = kf::request(gp, "GET", t, h);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 404u) << t << " " << h;
    EXPECT_EQ(refused->body, "not found");
  }
  auto bad_file = s.call("GET", "/api/projects/web/graphify/page?file=Graph.html");
  EXPECT_EQ(bad_file.status, 400u);
  EXPECT_EQ(kf::str(bad_file.json(), "error"), "file is graph.html, GRAPH_TREE.html or callflow.html");
  // Read before the light request so that the comparison afterwards shows the theme was put into
  // the served copy alone.
  const std::string on_disk = rez::testing::read_file(b.gh / "web" / key / "graph.html");
  auto light = kf::request(gp, "GET", target + "?theme=light", host);
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(light->status, 200u);
  EXPECT_NE(light->body, served->body);
  EXPECT_EQ(rez::testing::read_file(b.gh / "web" / key / "graph.html"), on_disk);  // the file is never changed

  // The small view and the kept viewer library, over the listener, for a page
  // with a head: each change the served copy makes is named in the header.
  const std::string cdn = "https://unpkg.com/vis-network@9.1.6/standalone/umd/vis-network.min.js";
  // The case named as matching pairs this value with the library bytes the loop writes; if those
  // bytes change, this value has to change with them.
  const std::string kept_sri = "sha384-4M4jrT1g9ARTfnRP4sXlZlkzwU6Z+I7e8iXQYKbntXCnDijl316x62bEyxkw9GcN";
  const std::string local = "http://127.0.0.1:" + std::to_string(gp) + "/g/" + token + "/vendor/vis-network.min.js";
  const std::string small_style =
      "<style id=\"rez-small\">@media (max-width: 760px){#sidebar{display:none !important}}</style>";
  const std::string small_note = "smaller layout (the sidebar is hidden below 760 px)";
  // The head tag carries an attribute on purpose: code that looks for the plain text "<head>"
  // would not find it.
  const auto page_with = [&](const std::string& integrity) {
    return "<html><head lang=\"en\"><script src=\"" + cdn + "\" integrity=\"" + integrity +
           "\" crossorigin=\"anonymous\"></script></head><body><div id=\"sidebar\"></div></body></html>";
  };
  // Builds the expected body independently of the server: the script goes right after the '>' that
  // closes the opening head tag, the style right before "</head>". The second position is searched
  // after the first insertion, so the shift it causes is already accounted for.
  const auto served_of = [&](const std::string& html, const std::string& script, const std::string& style) {
    auto out = html;
    out.insert(out.find('>', out.find("<head")) + 1, script);
    out.insert(out.find("</head>"), style);
    return out;
  };
  // One state of disk and settings with the answer expected from it. small_setting is the stored
  // switch and query the asked one; kept says whether the library file is present; body and notes
  // are the served page and its header.
  struct PageCase {
    const char* what;
    std::string on_disk, query;
    bool small_setting, kept;
    std::string body, notes;
  };
  // 64 characters is the right length for a SHA-384 value in base64, so the foreign page fails on
  // the value and not on the form.
  const std::string matching = page_with(kept_sri), foreign = page_with("sha384-" + std::string(64, 'A'));
  std::string local_page = matching;
  // Only the address is exchanged; the integrity attribute stays as it was in the served copy.
  local_page.replace(local_page.find(cdn), cdn.size(), local);
  // The small style needs both the switch and exactly small=1. A value that is not recognised,
  // such as "yes" or "Light", falls back to the full layout and the dark theme. The library
  // address is replaced only when the kept file fits the page's integrity value; otherwise the
  // page keeps the public address. The notes follow the order library, theme, layout.
  const std::vector<PageCase> cases = {
      {"small view, switch on", matching, "?small=1&theme=light", true, false,
       served_of(matching, theme_script_graphify_build("light"), small_style), "theme=light; " + small_note},
      {"small view, switch off", matching, "?small=1", false, false, served_of(matching, theme_script_graphify_build("dark"), ""),
       "theme=dark"},
      {"small other than 1", matching, "?small=yes&theme=Light", true, false,
       served_of(matching, theme_script_graphify_build("dark"), ""), "theme=dark"},
      {"kept library matching the page", matching, "?small=1", true, true,
       served_of(local_page, theme_script_graphify_build("dark"), small_style), "library from the local copy; theme=dark; " + small_note},
      {"kept library of another hash", foreign, "", true, true, served_of(foreign, theme_script_graphify_build("dark"), ""), "theme=dark"},
  };
  for (const auto& c : cases) {
    // The page is written straight to disk without a build, so a case passes only if the listener
    // reads the file and the setting anew for each request.
    rez::testing::write_file(b.gh / "web" / key / "graph.html", c.on_disk);
    if (c.kept) rez::testing::write_file(b.gh / "vendor/vis-network@9.1.6.min.js", "window.vis={kept:1};");
    else fs::remove(b.gh / "vendor/vis-network@9.1.6.min.js");
    ASSERT_EQ(s.call("PUT", "/api/graphify/settings",
                     std::string(R"({"smallViewPresentation":)") + (c.small_setting ? "true}" : "false}")).status,
              200u);
    auto got = kf::request(gp, "GET", target + c.query, host);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->status, 200u) << c.what;
    EXPECT_EQ(got->body, c.body) << c.what;
    EXPECT_EQ(got->header("x-graphify-presentation"), c.notes) << c.what;
    // Checked in each case, since this is where a served change written back to the file would
    // show.
    EXPECT_EQ(rez::testing::read_file(b.gh / "web" / key / "graph.html"), c.on_disk) << c.what;
  }
  // The page route's answer: its address carries the asked switch, its
  // smallLayout the switch and the setting together.
  for (const bool setting : {true, false}) {
    ASSERT_EQ(s.call("PUT", "/api/graphify/settings",
                     std::string(R"({"smallViewPresentation":)") + (setting ? "true}" : "false}")).status,
              200u);
    auto asked = s.call("GET", "/api/projects/web/graphify/page?small=1&theme=light");
    ASSERT_EQ(asked.status, 200u) << asked.body;
    // The address repeats what was asked even while the setting is off; only smallLayout takes the
    // setting into account.
    EXPECT_TRUE(kf::str(asked.json(), "url").ends_with("/graph.html?theme=light&small=1")) << asked.body;
    EXPECT_EQ(rez::json::write(kf::member(asked.json(), "smallLayout")), setting ? "true" : "false");
    // The last case left a page of another hash on disk beside a kept library, so this field tells
    // that the file is kept, not that the page will use it.
    EXPECT_EQ(rez::json::write(kf::member(asked.json(), "libraryLocal")), "true");
  }
  // The loop ended with the switch off; this puts it back on for what follows.
  ASSERT_EQ(s.call("PUT", "/api/graphify/settings", R"({"smallViewPresentation":true})").status, 200u);
  // The kept library itself, under the token only.
  auto lib = kf::request(gp, "GET", "/g/" + token + "/vendor/vis-network.min.js", host);
  ASSERT_TRUE(lib.has_value());
  EXPECT_EQ(lib->status, 200u);
  EXPECT_EQ(lib->body, "window.vis={kept:1};");
  EXPECT_EQ(lib->header("content-type"), "text/javascript; charset=utf-8");
  // The sandboxed frame has an opaque origin and the page asks for the script with
  // crossorigin="anonymous", so the browser would refuse the library without this header.
  EXPECT_EQ(lib->header("access-control-allow-origin"), "*");
  EXPECT_EQ(lib->header("cache-control"), "max-age=3600");
  EXPECT_EQ(lib->header("x-content-type-options"), "nosniff");
  auto lib_localhost = kf::request(gp, "GET", "/g/" + token + "/vendor/vis-network.min.js", "localhost:" + std::to_string(gp));
  ASSERT_TRUE(lib_localhost.has_value());
  EXPECT_EQ(lib_localhost->status, 200u);
  for (const auto& h : {std::string("127.0.0.1:1"), std::string("example.com:") + std::to_string(gp)}) {
    auto foreign_host = kf::request(gp, "GET", "/g/" + token + "/vendor/vis-network.min.js", h);
    ASSERT_TRUE(foreign_host.has_value());
    EXPECT_EQ(foreign_host->status, 404u) << h;
    EXPECT_EQ(foreign_host->body, "not found") << h;
  }
  // 47 of the 48 digits: a matching beginning is not enough.
  auto lib_prefix = kf::request(gp, "GET", "/g/" + token.substr(0, 47) + "/vendor/vis-network.min.js", host);
  ASSERT_TRUE(lib_prefix.has_value());
  EXPECT_EQ(lib_prefix->body, "not found");
  fs::remove(b.gh / "vendor/vis-network@9.1.6.min.js");
  auto lib_gone = kf::request(gp, "GET", "/g/" + token + "/vendor/vis-network.min.js", host);
  ASSERT_TRUE(lib_gone.has_value());
  // With the right token the body names the missing library, unlike the plain "not found" for a
  // wrong token. The no-store header keeps a browser from remembering the miss once the library is
  // there.
  EXPECT_EQ(lib_gone->status, 404u);
  EXPECT_EQ(lib_gone->body, "the library is not kept");
  EXPECT_EQ(lib_gone->header("cache-control"), "no-store");
  auto lib_other = kf::request(gp, "GET", "/g/" + std::string(48, 'b') + "/vendor/vis-network.min.js", host);
  ASSERT_TRUE(lib_other.has_value());
  EXPECT_EQ(lib_other->status, 404u);

  // A semantic pass runs on the local gateway: its Anthropic route and a token of the run's own.
  rez::testing::write_file(s.home.config() / "rez-zevireru/providers.json", R"({"active":{"ai_gateway":"builtin"}})");
  // The provider file above makes the built-in gateway the active one, without which gateway_grant
  // refuses the pass. The count taken here is the index of the first call the semantic build
  // makes.
  const std::size_t before_semantic = b.calls().size();
  auto semantic = s.call("POST", "/api/projects/web/graphify/build", R"({"mode":"semantic"})");
  ASSERT_EQ(semantic.status, 202u) << semantic.body;
  // The new project holds few documents, so the cost stays within the 2 dollar limit and no
  // confirmation is asked for.
  EXPECT_EQ(kf::str(kf::member(semantic.json(), "estimate"), "decision"), "run");
  EXPECT_EQ(kf::str(kf::member(b.wait_job_end(), "last"), "state"), "done");
  const auto all = b.calls();
  ASSERT_GT(all.size(), before_semantic);
  const auto& sem = all[before_semantic];
  EXPECT_EQ(argv_of(sem)[0], "extract");
  const auto& senv = kf::member(sem, "env");
  EXPECT_TRUE(kf::str(senv, "ANTHROPIC_BASE_URL").starts_with("http://127.0.0.1:")) << kf::str(senv, "ANTHROPIC_BASE_URL");
  // The key handed to Graphify is the token minted for this run, known by its prefix, and the base
  // address points at the local gateway.
  EXPECT_TRUE(kf::str(senv, "ANTHROPIC_API_KEY").starts_with("kgw_"));
  EXPECT_FALSE(kf::str(senv, "ANTHROPIC_MODEL").empty());
  // The code-only build set this variable to "none"; here it has to be absent.
  EXPECT_TRUE(kf::member(senv, "GRAPHIFY_BACKEND").is_null());
}

// Logs into its own folder before it looks at the exit code, so a failing call is counted too. Its
// fixed answer names a, b and zz on the Nodes line, one of them in backticks and one that the
// subgraph does not hold.
constexpr const char* kFakeClaude = R"(#!/usr/bin/env python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
prompt = sys.stdin.read()
with open(os.path.join(here, 'claude-calls.jsonl'), 'a') as f:
    f.write(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'prompt': prompt, 'env': dict(os.environ)}) + '\n')
code = open(os.path.join(here, 'claude-exit')).read().strip() if os.path.exists(os.path.join(here, 'claude-exit')) else '0'
if code != '0':
    print('claude broke', file=sys.stderr)
    sys.exit(int(code))
print(json.dumps({'type': 'result', 'is_error': False, 'result': 'It is X.\nNodes: `a`; b; zz', 'total_cost_usd': 0.002}))
)";

// Follows one application through refused questions, an answer, a failing model call and the box
// switched off, and counts the model calls throughout. No build is run: the state a build would
// leave is written to disk directly.
TEST(GraphifyBuildKivd, AskBoxAnswersKeepsAndRefuses) {
  rez::testing::TempDir bin;
  rez::testing::write_file(bin / "claude", kFakeClaude);
  ::chmod((bin / "claude").c_str(), 0755);
  rez::testing::TempDir dir;
  const fs::path gh = dir / "gh";
  rez::testing::write_file(gh / "venv/bin/graphify", kFakeGraphify);
  ::chmod((gh / "venv/bin/graphify").c_str(), 0755);
  fs::create_directories(gh / "fake");
  // The fake's folder comes first so that it is found before an installed claude; the rest of the
  // path stays because both fakes need python3 from it.
  const std::string path = bin.path().string() + ":" + rez::env::given("PATH").value_or("/usr/bin:/bin");
  Served s{std::map<std::string, std::string>{{"DOZ_IRODAZ", "off"}, {"REZ_GRAPHIFY_HOME", gh.string()}, {"PATH", path}}};
  ASSERT_TRUE(s.healthy);
  ASSERT_EQ(s.call("POST", "/api/projects", R"({"id":"web","title":"Web","kind":"application","repo":true})").status, 200u);
  // Written after the application is made: the marker switches Graphify on and records a last
  // build for the source p-web, whose graph file follows. That graph is empty, as the nodes come
  // from the fake's query output.
  rez::testing::write_file(gh / "web/graphify.json", "{\"enabled\":true,\"sources\":{\"p-web\":{\"lastBuild\":\"t\"}}}");
  rez::testing::write_file(gh / "web/p-web/graph.json", "{\"nodes\":[],\"links\":[]}");
  // Gives the subgraph exactly the nodes a, b and c, which decides which names in the model's
  // answer are kept.
  rez::testing::write_file(gh / "fake/query_out", "NODE a [src=x.ts]\nNODE b\nNODE c");

  // A question of blanks counts as empty, and 601 characters is one over the limit.
  struct Refused {
    std::string body, error;
  } refused[] = {
      {R"({"question":"   "})", "the question is empty"},
      {"{\"question\":\"" + std::string(601, 'q') + "\"}", "the question is at most 600 characters"},
  };
  for (const auto& r : refused) {
    auto got = s.call("POST", "/api/projects/web/graphify/ask", r.body);
    EXPECT_EQ(got.status, 400u);
    EXPECT_EQ(kf::str(got.json(), "error"), r.error);
  }
  auto asked = s.call("POST", "/api/projects/web/graphify/ask", R"({"question":"what is X?"})");
  ASSERT_EQ(asked.status, 200u) << asked.body;
  // The text before the Nodes line is the answer. From that line a loses its backticks, b stays
  // and zz is dropped because the subgraph does not hold it; c was in the subgraph but not named,
  // so it is not listed.
  EXPECT_EQ(kf::str(asked.json(), "answer"), "It is X.");
  EXPECT_EQ(rez::json::write(kf::member(asked.json(), "nodes")), R"(["a","b"])");
  EXPECT_EQ(kf::str(asked.json(), "verdict"), "answer");
  EXPECT_EQ(rez::json::write(kf::member(asked.json(), "wrote")), "true");
  const auto calls = rez::testing::read_lines(bin / "claude-calls.jsonl");
  // One line in the log also shows that the two refused questions never reached the model.
  ASSERT_EQ(calls.size(), 1u);
  auto call = rez::json::parse(calls[0]).value();
  std::vector<std::string> argv;
  for (const auto& a : kf::member(call, "argv").as_array()) argv.push_back(a.as_string());
  const auto tools = std::find(argv.begin(), argv.end(), "--tools");
  ASSERT_NE(tools, argv.end());
  ASSERT_NE(tools + 1, argv.end());
  EXPECT_EQ(*(tools + 1), "");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--strict-mcp-config"), argv.end());
  EXPECT_TRUE(kf::member(kf::member(call, "env"), "MACHINE_TOKEN").is_null());
  // The question is fed through standard input, which is what the fake records as the prompt.
  EXPECT_NE(kf::str(call, "prompt").find("Question: what is X?\n"), std::string::npos);

  auto history = s.call("GET", "/api/projects/web/graphify/ask").json();
  ASSERT_EQ(kf::member(history, "history").as_array().size(), 1u);
  EXPECT_EQ(kf::str(kf::member(history, "history").as_array()[0], "answer"), "It is X.");

  // From here on the fake fails after logging, so the model is called but gives no answer.
  rez::testing::write_file(bin / "claude-exit", "1");
  auto broke = s.call("POST", "/api/projects/web/graphify/ask", R"({"question":"again?"})");
  EXPECT_EQ(broke.status, 400u);
  EXPECT_TRUE(kf::str(broke.json(), "error").starts_with("the model call failed: ")) << broke.body;
  // A question whose model call failed is not kept: the history still holds just the first one.
  EXPECT_EQ(kf::member(s.call("GET", "/api/projects/web/graphify/ask").json(), "history").as_array().size(), 1u);

  ASSERT_EQ(s.call("PUT", "/api/graphify/settings", R"({"askBox":false})").status, 200u);
  auto off = s.call("POST", "/api/projects/web/graphify/ask", R"({"question":"off?"})");
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_EQ(kf::str(off.json(), "verdict"), "off");
  // The two calls are the answered question and the failed one. The exit file is still in place,
  // so a call made while the box is off would also have turned the 200 above into an error.
  EXPECT_EQ(rez::testing::read_lines(bin / "claude-calls.jsonl").size(), 2u);  // no call while the box is off
}

}  // namespace
