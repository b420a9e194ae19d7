// The pipeline's Git-server routes through the real kivd against a
// loopback stand-in of the machine's Git server: its API in Python, real
// bare repositories behind git's own HTTP back end, every request logged.
// The connection (repository made, remote added, push with the token only
// in git's environment), the runs list, and the CI read-back into the
// release records with the manual-test session it opens.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/testing/testing.hpp"
#include "fixture.hpp"
#include "fake_sdk_test.hpp"
#include "proc/launch/spawn.hpp"
#include "store/digest/digest.hpp"

namespace rez {
namespace {

using namespace kivd_fixture;
namespace fs = std::filesystem;

// The server takes its state folder as its argument, binds a free port and prints the number as
// its first line. Each request is logged before its token is checked, so refused calls show up in
// the log too. The JSON files are read anew on every request, which lets a test change the answers
// while the server runs. Git traffic goes to git http-backend over the bare repositories, and a
// repository exists for the API exactly when its folder does. The "py" delimiter keeps brackets
// and quotes in the script from ending the string.
constexpr const char* kStub = R"py(import http.server, json, os, subprocess, sys, urllib.parse

STATE = sys.argv[1]
TOKEN = "token forge-secret-1"
LOG = os.path.join(STATE, "log.jsonl")

def load(name, default):
    try:
        with open(os.path.join(STATE, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def note(self, body):
        with open(LOG, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "auth": self.headers.get("Authorization") or "",
                                "body": body.decode("utf-8", "replace")}) + "\n")

    def git(self, path, query, body):
        if self.headers.get("Authorization") != TOKEN:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        env = dict(os.environ, GIT_PROJECT_ROOT=os.path.join(STATE, "repos"), GIT_HTTP_EXPORT_ALL="1",
                   PATH_INFO=path, QUERY_STRING=query, REQUEST_METHOD=self.command,
                   CONTENT_TYPE=self.headers.get("Content-Type") or "", CONTENT_LENGTH=str(len(body)),
                   REMOTE_USER="me", REMOTE_ADDR="127.0.0.1")
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers.get("Git-Protocol")
        out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
        sep = out.find(b"\r\n\r\n")
        head, rest = (out[:sep], out[sep + 4:]) if sep >= 0 else out.split(b"\n\n", 1)
        status, headers = 200, []
        for line in head.decode().splitlines():
            k, _, v = line.partition(":")
            if k.lower() == "status":
                status = int(v.strip().split()[0])
            elif k:
                headers.append((k, v.strip()))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(rest)))
        self.end_headers()
        self.wfile.write(rest)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        path, body = url.path, self.body()
        self.note(body)
        if not path.startswith("/api/v1/") and ".git/" in path:
            return self.git(path, url.query, body)
        if path.startswith("/assets/"):
            f = os.path.join(STATE, "assets", os.path.basename(path))
            if os.path.isfile(f):
                return self.answer(200, open(f, "rb").read(), "application/octet-stream")
            return self.answer(404, {"message": "no such asset"})
        if self.headers.get("Authorization") != TOKEN:
            return self.answer(401, {"message": "token is required"})
        parts = path[len("/api/v1"):].strip("/").split("/")
        if parts == ["user"]:
            return self.answer(200, {"login": "me"})
        if parts == ["user", "repos"] and self.command == "POST":
            req = json.loads(body)
            repo = os.path.join(STATE, "repos", "me", req["name"] + ".git")
            subprocess.run(["git", "init", "-q", "--bare", repo], check=True)
            subprocess.run(["git", "-C", repo, "config", "http.receivepack", "true"], check=True)
            return self.answer(201, {"name": req["name"], "owner": {"login": "me"}, "private": req["private"]})
        if len(parts) == 3 and parts[0] == "repos":
            if os.path.isdir(os.path.join(STATE, "repos", parts[1], parts[2] + ".git")):
                return self.answer(200, {"name": parts[2], "owner": {"login": parts[1]}})
            return self.answer(404, {"message": "The target couldn't be found."})
        if parts[0] == "repos" and parts[3:5] == ["actions", "runs"]:
            runs = load("runs.json", [])
            limit = int(urllib.parse.parse_qs(url.query).get("limit", ["50"])[0])
            return self.answer(200, {"workflow_runs": runs[:limit], "total_count": len(runs)})
        if parts[0] == "repos" and parts[3:5] == ["actions", "runners"]:
            runners = load("runners.json", None)
            if runners is None:
                return self.answer(404, {"message": "not found"})
            return self.answer(200, {"runners": runners})
        if parts[0] == "repos" and parts[3:5] == ["releases", "tags"]:
            releases = load("releases.json", {})
            tag = urllib.parse.unquote(parts[5])
            if tag in releases:
                return self.answer(200, releases[tag])
            return self.answer(404, {"message": "release not found"})
        if parts[0] == "repos" and parts[-1] == "dispatches":
            return self.answer(200, {"id": 17})
        return self.answer(404, {"message": "not here"})

    do_GET = do_POST = do_PATCH = do_DELETE = handle_any

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

// The stand-in Git server: started in a job of its own, its state folder
// holding runs.json, releases.json, assets/ and the bare repositories.
struct GitServerStub {
  // Declared before child, so it is destroyed after it and the folder outlives the handle of the
  // process that uses it.
  testing::TempDir state;
  std::optional<launch::Spawned> child;
  // Stays empty when the server did not start; Shop::ready tests for that.
  std::string base;
  // A constructor can't fail a test with ASSERT, so each problem returns early and leaves base
  // empty.
  GitServerStub() {
    testing::write_file(state / "stub.py", kStub);
    fs::create_directories(state / "repos");
    launch::Command cmd("python3", {(state / "stub.py").string(), state.path().string()});
    cmd.err = launch::Stdio::Null;
    auto started = launch::spawn_in_job_blocking(cmd);
    if (!started) return;
    child.emplace(std::move(*started));
    std::string port;
    // Reads the port one byte at a time up to the newline, waiting at most 10 seconds for each
    // byte. The script prints it only after binding, so once "41873" and the newline have arrived,
    // connections to that port are accepted.
    for (char c = 0; c != '\n';) {
      pollfd p{child->child.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1 || ::read(p.fd, &c, 1) != 1) return;
      if (c != '\n') port.push_back(c);
    }
    base = "http://127.0.0.1:" + port;
  }
  // Read from disk on each call, so it shows the requests up to now. A missing file gives an empty
  // list, and a line that does not parse is skipped.
  std::vector<json::Value> log() const {
    std::vector<json::Value> out;
    std::ifstream in(state / "log.jsonl");
    for (std::string line; std::getline(in, line);)
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    return out;
  }
  // Takes effect with the next request. Until it is called, the server lists no runs.
  void runs(const std::string& json) const { testing::write_file(state / "runs.json", json); }
  void releases(const std::string& json) const { testing::write_file(state / "releases.json", json); }
  void asset(const std::string& name, const std::string& bytes) const { testing::write_file(state / "assets" / name, bytes); }
};

std::string run_json(int id, int index, const std::string& workflow, const std::string& ref, const std::string& status,
                     const std::string& event = "push") {
  return R"({"id":)" + std::to_string(id) + R"(,"index_in_repo":)" + std::to_string(index) + R"(,"workflow_id":")" +
         workflow + R"(","title":"t","event":")" + event + R"(","prettyref":")" + ref +
         R"(","commit_sha":"0123456789abcdef0123456789abcdef01234567","status":")" + status +
         R"(","html_url":"http://forge.example:3000/me/shop/actions/runs/)" + std::to_string(index) +
         R"(","created":"2027-01-02T10:00:00Z"})";
}

// The order of the members matters: the Git server must be up before the service starts, because
// its address goes into the service's environment.
struct Shop {
  GitServerStub forge;
  std::optional<Served> svc;
  testing::TempDir dir;
  fs::path repo;
  // env may carry further settings for the service. emplace does not replace, so a server address
  // or token given by the caller stands.
  explicit Shop(std::map<std::string, std::string> env = {}) {
    env.emplace("FORGEJO_URL", forge.base);
    env.emplace("FORGEJO_ACCESS_TOKEN", "forge-secret-1");
    svc.emplace(std::move(env));
    repo = new_repo(dir / "shop");
    // The name "shop" and the version 1.2.3 are the ones the tests' tags and manifests use, as in
    // shop-v1.2.3.
    testing::write_file(repo / "package.json",
                        R"({"name":"shop","version":"1.2.3","scripts":{"build":"tsc","test":"vitest"}})");
    testing::write_file(repo / "pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    git_at(repo, {"add", "-A"});
    git_at(repo, {"commit", "-qm", "first"});
  }
  // The calls run from left to right and stop at the first failure: the project has to exist
  // before its meta can point at the repository.
  bool ready() {
    return !forge.base.empty() && svc->healthy &&
           svc->call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status == 200 &&
           svc->call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status == 200;
  }
  // Sends the request as the "ui" caller. A call that gets no reply gives a default Answer, so the
  // caller's status check fails instead of an empty optional being read.
  Answer window(const std::string& method, const std::string& tail, const std::string& body = "") const {
    auto a = call(svc->port, method, "/api/projects/p1/pipeline" + tail, body, "ui");
    return a ? *a : Answer{};
  }
  // Set up from its template with the manual test on (one step), and
  // connected to the server.
  bool with_manual_test() {
    // The order is needed: init writes the document that the PATCH then changes. The connection
    // comes last, and since "{}" names no push, it pushes the branch as well.
    return window("POST", "/init", "{}").status == 200 &&
           window("PATCH", "", R"({"stages":{"manual-test":{"enabled":true,"checklist":["Open the app"]}}})").status == 200 &&
           window("POST", "/connect", "{}").status == 200;
  }
};

// Compares the raw bytes of each regular file below dir, so git's config, logs and refs are
// searched as the text they are.
bool tree_holds(const fs::path& dir, const std::string& needle) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(needle) != std::string::npos) return true;
    }
  return false;
}

// Follows one project from having no remote, through a first and a repeated connect, to a list of
// runs.
TEST(PipelineGitServerOverHttp, ConnectThenRuns) {
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  const std::string not_connected =
      "this project's repository has no remote on the machine's Git server — add one (the `rez-os` remote) and push";
  // Having no remote is an ordinary state: the route answers 200 with an empty list and the
  // reason, not an error.
  Answer none = s.window("GET", "/runs");
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(none.body, R"({"repo":null,"runs":[],"notConnected":")" + not_connected + R"("})");

  Answer first = s.window("POST", "/connect", "{}");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value c = first.json();
  EXPECT_EQ(str(c, "repo"), "me/p1");
  EXPECT_EQ(str(c, "remote"), "rez-os");
  EXPECT_EQ(str(c, "remoteUrl"), s.forge.base + "/me/p1.git");
  EXPECT_EQ(json::write(member(c, "createdRepo")), "true");
  EXPECT_EQ(json::write(member(c, "addedRemote")), "true");
  // The key's presence is what counts: "pushed" appears only when a push was made, and a failed
  // one would show as "pushError".
  EXPECT_NE(c.find("pushed"), nullptr) << first.body;
  EXPECT_EQ(c.find("pushError"), nullptr) << first.body;
  const std::string head = git_at(s.repo, {"rev-parse", "HEAD"});
  EXPECT_EQ(str(c, "head"), head);
  // The server's copy holds the branch; the token went only in the header.
  EXPECT_EQ(git_at(s.forge.state / "repos/me/p1.git", {"rev-parse", str(c, "branch")}), head);
  // Both flags start false, so the test also fails if the request in question never reached the
  // server.
  bool created_private = false, pushed_with_token = false;
  for (const json::Value& seen : s.forge.log()) {
    if (str(seen, "method") == "POST" && str(seen, "path") == "/api/v1/user/repos") {
      auto body = json::parse(str(seen, "body"));
      created_private = body && json::write(member(*body, "private")) == "true";
    }
    // Git first asks for the refs with a GET that names git-receive-pack too; the method check
    // picks the POST that carries the push itself.
    if (str(seen, "path").find("git-receive-pack") != std::string::npos && str(seen, "method") == "POST")
      pushed_with_token = str(seen, "auth") == "token forge-secret-1";
    // Checked for every logged request: the token must not travel in an address, where logs would
    // keep it.
    EXPECT_EQ(str(seen, "path").find("forge-secret-1"), std::string::npos);
  }
  EXPECT_TRUE(created_private);
  EXPECT_TRUE(pushed_with_token);
  // The remote was added and pushed to, yet neither git's config nor any other file there may hold
  // the token.
  EXPECT_FALSE(tree_holds(s.repo / ".git", "forge-secret-1"));
  // The connection is also recorded by its event name in the project's folder under the service's
  // home.
  EXPECT_TRUE(tree_holds(s.svc->home.root() / "p1", R"("pipeline_connect")"));

  // Connecting twice is harmless: the repository and the remote are found, not made again. With
  // push set to false the answer has no "pushed" key at all.
  Answer again = s.window("POST", "/connect", R"({"push":false})");
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(json::write(member(again.json(), "createdRepo")), "false");
  EXPECT_EQ(json::write(member(again.json(), "addedRemote")), "false");
  EXPECT_EQ(again.json().find("pushed"), nullptr);
  // A string is not taken for a boolean, even one that reads like a yes.
  EXPECT_EQ(str(s.window("POST", "/connect", R"({"push":"yes"})").json(), "error"), "push must be true or false");

  std::string runs = "[";
  // Builds 35 runs, newest first, from index 35 with id 135 down to index 1 with id 101. The last
  // round closes the array instead of adding a comma.
  for (int i = 35; i >= 1; --i) runs += run_json(100 + i, i, "rez-ci.yml", "main", "success") + (i > 1 ? "," : "]");
  s.forge.runs(runs);
  Answer listed = s.window("GET", "/runs");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(str(listed.json(), "repo"), "me/p1");
  const json::Value page = listed.json();
  const json::Array& rows = member(page, "runs").as_array();
  // 35 runs exist but one page holds 30, and it starts with the newest.
  ASSERT_EQ(rows.size(), 30u) << listed.body.substr(0, 600);
  EXPECT_EQ(num(rows[0], "index"), 35);
  for (const json::Value& r : rows) EXPECT_EQ(str(r, "url").rfind(s.forge.base + "/me/shop/actions/runs/", 0), 0u) << str(r, "url");
}

// The cases share one checkout and build on each other: each sets the remotes for the next, so
// their order can't be changed freely.
TEST(PipelineGitServerOverHttp, ConnectRefusals) {
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  // A remote of that name that points elsewhere is never repointed.
  git_at(s.repo, {"remote", "add", "rez-os", "https://elsewhere.example/o/r.git"});
  Answer taken = s.window("POST", "/connect", "");
  EXPECT_EQ(taken.status, 400u) << taken.body;
  EXPECT_NE(str(taken.json(), "error").find("rez-os"), std::string::npos) << taken.body;
  // An origin already on the server is the one used.
  git_at(s.repo, {"remote", "remove", "rez-os"});
  fs::create_directories(s.forge.state / "repos/team");
  git_at(s.forge.state / "repos", {"init", "-q", "--bare", "team/shop.git"});
  git_at(s.repo, {"remote", "add", "origin", s.forge.base + "/team/shop.git"});
  Answer reused = s.window("POST", "/connect", R"({"push":false})");
  ASSERT_EQ(reused.status, 200u) << reused.body;
  // The name of the remote is not what decides: origin is used as it already points at the server,
  // and no rez-os remote is added.
  EXPECT_EQ(str(reused.json(), "remote"), "origin");
  EXPECT_EQ(str(reused.json(), "repo"), "team/shop");
  EXPECT_EQ(json::write(member(reused.json(), "addedRemote")), "false");
  // Another owner's missing repository is not made.
  git_at(s.repo, {"remote", "set-url", "origin", s.forge.base + "/team/gone.git"});
  // The token belongs to "me", so a missing repository of "team" ends in a refusal that names both
  // the repository and the owner.
  EXPECT_EQ(str(s.window("POST", "/connect", "{}").json(), "error"),
            "the Git server has no repository team/gone and this token cannot make one for team");
  // A repository without a commit.
  const fs::path empty = new_repo(s.dir / "empty");
  // Points the same project at another checkout, one that has been set up but holds no commit to
  // push.
  ASSERT_EQ(s.svc->call("POST", "/api/projects/p1/meta", R"({"repo":")" + empty.string() + R"("})").status, 200u);
  EXPECT_EQ(str(s.window("POST", "/connect", "{}").json(), "error"),
            "this repository has no commit yet: commit something first");
}

TEST(PipelineGitServerOverHttp, ReadBackIntoReleaseRecords) {
  // An Android SDK whose adb lists one emulator and logs what it is asked.
  testing::TempDir fake;
  // fake is declared before the shop, so the SDK folder is still there while the service shuts
  // down.
  Shop s({{"ANDROID_HOME", pipeline_routes::testing_sdk::write_fake_sdk(fake.path()).string()}});
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  // Without a pipeline document the read-back does nothing and says why. It still answers 200,
  // with every list present and empty.
  Answer unset = s.window("POST", "/sync");
  ASSERT_EQ(unset.status, 200u) << unset.body;
  EXPECT_EQ(unset.body,
            R"({"configured":false,"reason":"this project has no .rez/pipeline.yaml yet","runs":[],"releases":[],"opened":[],"decided":[],"errors":[]})");
  ASSERT_EQ(s.window("POST", "/init", "{}").status, 200u);
  Answer on = s.window("PATCH", "", R"({"stages":{"manual-test":{"enabled":true,"checklist":["Open the app"]}}})");
  ASSERT_EQ(on.status, 200u) << on.body;
  ASSERT_EQ(s.window("POST", "/connect", "{}").status, 200u);

  // The package is just text of 19 bytes. Its length and digest go into the manifest below, so the
  // downloaded file passes the checks against it.
  const std::string apk = "the android package";
  const std::string apk_sum = store::digest::sha256_hex(apk);
  s.forge.asset("app.apk", apk);
  s.forge.asset("manifest.json", R"({"version":"1.2.3","app":"shop","artifacts":[{"name":"app.apk","kind":"apk","size":)" +
                                     std::to_string(apk.size()) + R"(,"sha256":")" + apk_sum + R"("}]})");
  s.forge.asset("run-report.json", R"({"stage":"build","jobs":{"checks":"success","build":"success"}})");
  // The digest is well formed with its 64 characters, so the path in the file name is the only
  // thing left to refuse.
  s.forge.asset("bad.json", R"({"app":"shop","version":"1.2.5","artifacts":[{"name":"../latest.json","kind":"json","size":1,"sha256":")" +
                                std::string(64, 'a') + R"("}]})");
  const auto release = [&](const std::string& tag, bool draft, const std::string& manifest) {
    return "\"" + tag + R"(":{"id":5,"tag_name":")" + tag + R"(","body":"What changed","draft":)" + (draft ? "true" : "false") +
           R"(,"html_url":"http://forge.example:3000/me/p1/releases/tag/)" + tag + R"(","assets":[)" +
           R"({"id":1,"name":"manifest.json","size":1,"browser_download_url":"http://forge.example:3000/assets/)" + manifest + R"("},)" +
           R"({"id":2,"name":"run-report.json","size":1,"browser_download_url":"http://x/assets/run-report.json"},)" +
           R"({"id":3,"name":"app.apk","size":)" + std::to_string(apk.size()) +
           R"(,"browser_download_url":"http://x/assets/app.apk"}]})";
  };
  // Each run is a case of its own. shop-v1.2.5 succeeded but has the bad manifest, shop-v1.2.4
  // failed and has no release, and shop-v1.2.3 is the good one. shop-v1.2 lacks the third number,
  // other-v1.0.0 belongs to another app, and the last is a pull request's run, whose failure must
  // not count against 1.2.3.
  s.forge.runs("[" + run_json(50, 9, "rez-ci.yml", "shop-v1.2.5", "success") + "," +
               run_json(41, 7, "rez-ci.yml", "shop-v1.2.4", "failure") + "," +
               run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "," +
               run_json(39, 5, "rez-ci.yml", "shop-v1.2", "success") + "," +
               run_json(38, 4, "rez-ci.yml", "other-v1.0.0", "success") + "," +
               run_json(37, 3, "rez-ci.yml", "shop-v1.2.3", "failure", "pull_request") + "]");
  s.forge.releases("{" + release("shop-v1.2.3", true, "manifest.json") + "," + release("shop-v1.2.5", true, "bad.json") + "}");

  Answer first = s.window("POST", "/sync");
  ASSERT_EQ(first.status, 200u) << first.body;
  const json::Value r1 = first.json();
  EXPECT_EQ(json::write(member(r1, "configured")), "true");
  // The bad manifest leaves 1.2.5 out of the records and shows up among the errors, without
  // stopping the other tags.
  EXPECT_EQ(json::write(member(r1, "releases")), R"(["1.2.3","1.2.4"])") << first.body;
  EXPECT_EQ(json::write(member(r1, "opened")), R"(["mt_001"])");
  EXPECT_EQ(json::write(member(r1, "errors")),
            R"x(["shop-v1.2.5: manifest.json: '../latest.json' is not a file name this reads (letters, digits and . _ - + @, no path)"])x");
  // All six runs are listed, including those that make no release record.
  EXPECT_EQ(member(r1, "runs").as_array().size(), 6u);
  // Nothing has changed on the server, so a second read-back must not open a second session for
  // the same tag.
  Answer again = s.window("POST", "/sync");
  EXPECT_EQ(json::write(member(again.json(), "opened")), "[]") << again.body;

  const json::Value session = s.window("GET", "/sessions/mt_001").json();
  EXPECT_EQ(str(session, "status"), "open");
  EXPECT_EQ(json::write(member(session, "counts")), R"({"fail":0,"pass":0,"skip":0,"todo":1})");
  EXPECT_EQ(str(session, "tag"), "shop-v1.2.3");
  // Its build was fetched from the release, checked, and put on the emulator.
  const json::Value device = member(session, "device");
  EXPECT_EQ(str(device, "state"), "installed") << json::write(device);
  EXPECT_EQ(str(device, "serial"), "emulator-5554");
  EXPECT_EQ(str(device, "detail"), "app.apk installed");
  // The build lies in a folder named after its sha256, and adb must have been given exactly that
  // path.
  EXPECT_NE(testing::read_file(fake / "adb.log")
                .find("adb -s emulator-5554 install -r " +
                      (s.svc->home.root() / "p1/pipeline/builds" / apk_sum / "app.apk").string()),
            std::string::npos)
      << testing::read_file(fake / "adb.log");
  EXPECT_EQ(testing::read_file(s.svc->home.root() / "p1/pipeline/builds" / apk_sum / "app.apk"), apk);

  // Finds the fields of the release record with this version and returns a null value when there
  // is none. It asks the service each time, so it can be used again after a later sync.
  const auto record = [&](const std::string& version) {
    const json::Value all = s.svc->call("GET", "/api/projects/p1/c/releases").json();
    const json::Value* list = all.find("records");
    if (list && list->is_array())
      for (const json::Value& r : list->as_array())
        if (str(member(r, "fields"), "version") == version) return member(r, "fields");
    return json::Value();
  };
  const json::Value f3 = record("1.2.3");
  EXPECT_EQ(str(f3, "tag"), "shop-v1.2.3");
  EXPECT_EQ(str(f3, "stage"), "manual-test");
  EXPECT_EQ(str(f3, "notes"), "What changed");
  // The release was listed under forge.example:3000; the record holds the configured server's
  // address with the same path.
  EXPECT_EQ(str(f3, "url"), s.forge.base + "/me/p1/releases/tag/shop-v1.2.3");
  const json::Array& reports = member(f3, "reports").as_array();
  // Two runs name this tag, but the pull request's gives no report.
  ASSERT_EQ(reports.size(), 1u) << json::write(f3);
  EXPECT_EQ(str(reports[0], "name"), "rez-ci.yml #6");
  // Reports carry the run's index, 6, and not its id, 40. The summary is put together from the
  // jobs in run-report.json.
  EXPECT_EQ(str(reports[0], "summary"), "checks success, build success");
  const json::Value& row = member(f3, "artifacts").as_array().at(0);
  EXPECT_EQ(str(row, "sha256"), apk_sum);
  EXPECT_EQ(str(member(row, "hostedAt").as_array().at(0), "url"), s.forge.base + "/assets/app.apk");
  const json::Value f4 = record("1.2.4");
  // This tag has no release, so its record comes from the failed run alone.
  EXPECT_EQ(str(f4, "status"), "failed");
  EXPECT_EQ(str(f4, "smoke"), "rez-ci.yml #7 failure");

  // Published, the release is checked file by file against its manifest.
  s.forge.releases("{" + release("shop-v1.2.3", false, "manifest.json") + "}");
  // The second round. Run 41 keeps its id but now has the index 8 and succeeded, as after a new
  // attempt, and a release workflow has run for 1.2.3.
  s.forge.runs("[" + run_json(60, 10, "rez-release.yml", "shop-v1.2.3", "success") + "," +
               run_json(41, 8, "rez-ci.yml", "shop-v1.2.4", "success") + "," +
               run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "]");
  Answer published = s.window("POST", "/sync");
  ASSERT_EQ(published.status, 200u) << published.body;
  EXPECT_EQ(json::write(member(published.json(), "errors")), "[]") << published.body;
  const json::Value v3 = record("1.2.3");
  // The draft became a published release, so the record moves from the manual test to the release
  // stage. The manifest lists one file, which is why the sentence counts 1.
  EXPECT_EQ(str(v3, "status"), "verified") << json::write(v3);
  EXPECT_EQ(str(v3, "smoke"), "1 files on the Forgejo release shop-v1.2.3, sha256 verified");
  EXPECT_EQ(str(v3, "stage"), "release");
  EXPECT_EQ(str(member(v3, "channels").as_array().at(0), "channel"), "local");
  EXPECT_EQ(testing::read_file(s.svc->home.root() / "p1/pipeline/builds" / apk_sum / "app.apk"), apk);
  // The failed run's tag returns to cut once its runs pass.
  EXPECT_EQ(str(record("1.2.4"), "status"), "cut");
  // The failure text of run 7 must go together with the failed status.
  EXPECT_EQ(str(record("1.2.4"), "smoke"), "");
}

// The session's Inbox question: a "pass" counts only when the gate verified
// the answering caller as the person at the window, whatever an agent's
// grant or the terminal credential says of itself.
TEST(PipelineGitServerOverHttp, AnInboxPassCountsOnlyFromThePerson) {
  // The same pass is answered twice, first with the terminal's credential and then as the person,
  // with a sync after each to see whether it counts.
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  ASSERT_TRUE(s.with_manual_test());
  // Its three bytes match the size of 3 written in the manifest.
  const std::string apk = "apk";
  s.forge.asset("app.apk", apk);
  s.forge.asset("manifest.json", R"({"app":"shop","version":"1.2.3","artifacts":[{"name":"app.apk","kind":"apk","size":3,"sha256":")" +
                                     store::digest::sha256_hex(apk) + R"("}]})");
  s.forge.releases(R"({"shop-v1.2.3":{"id":5,"tag_name":"shop-v1.2.3","draft":true,"assets":[)"
                   R"({"id":1,"name":"manifest.json","size":1,"browser_download_url":"http://x/assets/manifest.json"}]}})");
  s.forge.runs("[" + run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "]");
  Answer opened = s.window("POST", "/sync");
  ASSERT_EQ(json::write(member(opened.json(), "opened")), R"(["mt_001"])") << opened.body;
  const json::Value listed = s.svc->call("GET", "/api/projects/p1/questions").json();
  std::string qid;
  // Takes the list from under "questions" or from the reply itself, whichever is an array. Only
  // one session is open, so the first question is its own.
  for (const json::Value* list : {listed.find("questions"), &listed})
    if (list && list->is_array() && !list->as_array().empty()) qid = str(list->as_array()[0], "id");
  ASSERT_FALSE(qid.empty()) << json::write(listed);
  const std::string answer_path = "/api/projects/p1/questions/" + qid + "/answer";
  const std::string pass = R"({"optionId":"pass","via":"inbox"})";

  // The grant covers this very project, so the refusal below is not for lack of access to p1.
  const std::string grant = s.svc->grant_token("a1", R"(["planning"])", R"(["p1"])");
  ASSERT_FALSE(grant.empty());
  // A grant may not answer the Inbox at all; the terminal credential may,
  // and says it is the window, yet its pass is kept as the terminal's.
  Answer by_grant = call_as(s.svc->port, grant, "POST", answer_path, pass, "ui");
  EXPECT_EQ(by_grant.status, 403u) << by_grant.body;
  const std::string terminal = s.svc->terminal_credential();
  ASSERT_FALSE(terminal.empty());
  Answer said = call_as(s.svc->port, terminal, "POST", answer_path, pass, "ui");
  ASSERT_EQ(said.status, 200u) << said.body;
  // The answered question may come wrapped in "question" or bare, so both forms are read.
  // "terminal" is the service's own finding about the caller, although the request claimed to be
  // the window.
  EXPECT_EQ(str(member(member(said.json(), "question").is_null() ? said.json() : member(said.json(), "question"), "answer"),
                "verified"),
            "terminal")
      << said.body;
  Answer read = s.window("POST", "/sync");
  // The answer was stored, but the read-back must not turn it into a verdict, and the session
  // stays open.
  EXPECT_EQ(json::write(member(read.json(), "decided")), "[]") << read.body;
  EXPECT_EQ(str(s.window("GET", "/sessions/mt_001").json(), "status"), "open");
  // The terminal's answer stands on the question, so it is opened again before the person gives
  // theirs.
  auto reopened = call(s.svc->port, "POST", "/api/projects/p1/questions/" + qid + "/reopen", "", "ui");
  ASSERT_TRUE(reopened && reopened->status == 200u) << (reopened ? reopened->body : "");
  // Sends the same path and body as the terminal did; only the credential behind the call differs.
  auto person = call(s.svc->port, "POST", answer_path, pass, "ui");
  ASSERT_TRUE(person && person->status == 200u) << (person ? person->body : "");
  Answer decided = s.window("POST", "/sync");
  // The verdict is taken at the next sync, not at the moment of the answer.
  EXPECT_EQ(json::write(member(decided.json(), "decided")), R"(["mt_001"])") << decided.body;
  const json::Value session = s.window("GET", "/sessions/mt_001").json();
  EXPECT_EQ(str(session, "status"), "passed");
  EXPECT_EQ(str(session, "decidedBy"), "human (Inbox)");
  bool dispatched = false;
  // Once true the flag stays true, so one matching request anywhere in the log is enough. The
  // passed session has to start the release workflow on the server.
  for (const json::Value& seen : s.forge.log())
    dispatched = dispatched || str(seen, "path").ends_with("/actions/workflows/rez-release.yml/dispatches");
  EXPECT_TRUE(dispatched);
}

// A session decided or cancelled settles its Inbox question too: answered
// with the verdict in the decider's name, or dismissed.
TEST(PipelineGitServerOverHttp, ADecidedSessionClosesItsInboxQuestion) {
  // Two sessions are needed, as one is finished and the other cancelled, and neither can be
  // settled twice.
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  ASSERT_TRUE(s.with_manual_test());
  const std::string apk = "apk";
  // The two manifests differ only in the version, 1.2.3 and 1.2.4, which is enough to give each
  // tag a session of its own.
  for (const char* v : {"3", "4"})
    s.forge.asset(std::string("manifest-") + v + ".json",
                  std::string(R"({"app":"shop","version":"1.2.)") + v + R"(","artifacts":[{"name":"app.apk","kind":"apk","size":3,"sha256":")" +
                      store::digest::sha256_hex(apk) + R"("}]})");
  const auto release = [](const std::string& v) {
    return R"("shop-v1.2.)" + v + R"(":{"id":)" + v + R"(,"tag_name":"shop-v1.2.)" + v + R"(","draft":true,"assets":[)" +
           R"({"id":1,"name":"manifest.json","size":1,"browser_download_url":"http://x/assets/manifest-)" + v + R"(.json"}]})";
  };
  s.forge.releases("{" + release("3") + "," + release("4") + "}");
  s.forge.runs("[" + run_json(41, 7, "rez-ci.yml", "shop-v1.2.4", "success") + "," +
               run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "]");
  Answer opened = s.window("POST", "/sync");
  // The number must be right before the test goes on, because mt_001 and mt_002 are used by name
  // below.
  ASSERT_EQ(member(opened.json(), "opened").as_array().size(), 2u) << opened.body;

  // Goes from the session to its question through the session's "ask" field and fetches it anew on
  // each call, so it shows the state at that moment.
  const auto question = [&](const std::string& sid) {
    const std::string qid = str(s.window("GET", "/sessions/" + sid).json(), "ask");
    EXPECT_FALSE(qid.empty()) << sid;
    const json::Value got = s.svc->call("GET", "/api/projects/p1/questions/" + qid).json();
    return member(got, "question").is_null() ? got : member(got, "question");
  };
  ASSERT_EQ(str(question("mt_001"), "status"), "open");
  // The only step is marked first, so that the session is finished as passed with nothing left to
  // do.
  ASSERT_EQ(s.window("POST", "/sessions/mt_001/mark", R"({"item":"it_1","status":"pass"})").status, 200u);
  Answer passed = s.window("POST", "/sessions/mt_001/finish", R"({"verdict":"pass"})");
  ASSERT_EQ(passed.status, 200u) << passed.body;
  const json::Value answered = question("mt_001");
  EXPECT_EQ(str(answered, "status"), "answered") << json::write(answered);
  EXPECT_EQ(json::write(member(member(answered, "answer"), "optionIds")), R"(["pass"])");
  // Compares the two records with each other and not with a fixed name: the question must be
  // answered by whoever decided the session.
  EXPECT_EQ(str(member(answered, "answer"), "answeredBy"),
            str(s.window("GET", "/sessions/mt_001").json(), "decidedBy"));

  // Cancelling gives no verdict, so the question is dismissed and not answered.
  Answer cancelled = s.window("POST", "/sessions/mt_002/cancel");
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(str(question("mt_002"), "status"), "dismissed");
  // A session already settled leaves its question as it is.
  EXPECT_EQ(s.window("POST", "/sessions/mt_002/cancel").status, 400u);
  EXPECT_EQ(str(question("mt_002"), "status"), "dismissed");
}

// The background loop reads every project back on its own, every 20 s.
TEST(PipelineGitServerOverHttp, TheWatcherReadsBackWithoutBeingAsked) {
  // No request to /sync is made anywhere in this test; a session can only come from the background
  // loop.
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  ASSERT_EQ(s.window("POST", "/init", "{}").status, 200u);
  ASSERT_EQ(s.window("PATCH", "", R"({"stages":{"manual-test":{"enabled":true,"checklist":["Open the app"]}}})").status, 200u);
  ASSERT_EQ(s.window("POST", "/connect", R"({"push":false})").status, 200u);
  // The digest is made up and no app.apk is put on the server. The session must open even though
  // its build can't be fetched.
  s.forge.asset("manifest.json", R"({"app":"shop","version":"1.2.3","artifacts":[{"name":"app.apk","kind":"apk","size":3,"sha256":")" +
                                     std::string(64, 'c') + R"("}]})");
  s.forge.releases(R"({"shop-v1.2.3":{"id":5,"tag_name":"shop-v1.2.3","draft":true,"assets":[)"
                   R"({"id":1,"name":"manifest.json","size":1,"browser_download_url":"http://x/assets/manifest.json"}]}})");
  // Written last, because the loop may read at any moment: once it sees the successful run, the
  // release and its manifest are already in place.
  s.forge.runs("[" + run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "]");
  // The 30 seconds leave room for one full 20-second interval and the read-back itself.
  const json::Value listed = s.svc->poll(
      "/api/projects/p1/pipeline/sessions",
      [](const json::Value& v) {
        const json::Value* list = v.find("sessions");
        return list && list->is_array() && !list->as_array().empty();
      },
      std::chrono::seconds(30));
  ASSERT_EQ(member(listed, "sessions").as_array().size(), 1u) << json::write(listed);
  EXPECT_EQ(str(member(listed, "sessions").as_array()[0], "tag"), "shop-v1.2.3");
}

// A Git server that takes the connection and never answers: the route gives
// up at its 30 s limit with the reason, and the service stays quick meanwhile.
TEST(PipelineGitServerOverHttp, AServerThatNeverAnswers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // never accepted: the kernel holds the connections
  // The address was bound with port 0, so the kernel chose the port and it has to be read back
  // before it can go into the service's environment.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Served svc({{"FORGEJO_URL", base}, {"FORGEJO_ACCESS_TOKEN", "forge-secret-1"}});
  ASSERT_TRUE(svc.healthy) << svc.k.err();
  testing::TempDir dir;
  const fs::path repo = new_repo(dir / "shop");
  testing::write_file(repo / "a.txt", "a");
  git_at(repo, {"add", "-A"});
  git_at(repo, {"commit", "-qm", "first"});
  // The remote is added with git itself, because the connect route would need answers from the
  // server.
  git_at(repo, {"remote", "add", "rez-os", base + "/me/shop.git"});
  ASSERT_EQ(svc.call("POST", "/api/projects", R"({"id":"p1","title":"P1","typeId":"coding"})").status, 200u);
  ASSERT_EQ(svc.call("POST", "/api/projects/p1/meta", R"({"repo":")" + repo.string() + R"("})").status, 200u);
  std::optional<Answer> runs;
  const auto started = std::chrono::steady_clock::now();
  // Asked on its own thread so that the main one can watch the service meanwhile. The 45 seconds
  // are longer than the route's own limit, so the test sees the route's answer and not its own
  // timeout.
  std::thread asking([&] { runs = call_within(std::chrono::seconds(45), svc.port, "GET", "/api/projects/p1/pipeline/runs"); });
  std::int64_t slowest = 0;
  // Twenty rounds of half a second take at least 10 seconds, well inside the route's wait of 30.
  // The slowest of these health calls is kept.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    auto health = get(svc.port, "/api/health");
    slowest = std::max<std::int64_t>(
        slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(health && health->status == 200u);
  }
  // runs is written by the other thread, so it may be read only after this.
  asking.join();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->status, 400u) << runs->body;
  // Only the start is compared; the cause that follows the address is left open.
  EXPECT_EQ(str(runs->json(), "error").rfind("could not reach the Git server at " + base + "/api/v1/repos/me/shop/actions/runs", 0), 0u)
      << runs->body;
  // Leaves 10 seconds above the route's limit for starting up and for a busy machine.
  EXPECT_LE(took, 40);
  // Milliseconds. A service held up by the waiting route would go far over this.
  EXPECT_LT(slowest, 100);
}

// Read-backs at once (the route beside the loop) make one record and one
// session for a tag.
TEST(PipelineGitServerOverHttp, ReadBacksAtOnceMakeOneRecord) {
  // The pipeline is prepared before the run is published, so the requests sent at once compete for
  // a tag that none has been asked about before.
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  ASSERT_EQ(s.window("POST", "/init", "{}").status, 200u);
  ASSERT_EQ(s.window("PATCH", "", R"({"stages":{"manual-test":{"enabled":true,"checklist":["Open the app"]}}})").status, 200u);
  ASSERT_EQ(s.window("POST", "/connect", R"({"push":false})").status, 200u);
  s.forge.asset("manifest.json", R"({"app":"shop","version":"1.2.3","artifacts":[{"name":"app.apk","kind":"apk","size":3,"sha256":")" +
                                     std::string(64, 'c') + R"("}]})");
  s.forge.releases(R"({"shop-v1.2.3":{"id":5,"tag_name":"shop-v1.2.3","draft":true,"assets":[)"
                   R"({"id":1,"name":"manifest.json","size":1,"browser_download_url":"http://x/assets/manifest.json"}]}})");
  s.forge.runs("[" + run_json(40, 6, "rez-ci.yml", "shop-v1.2.3", "success") + "]");
  std::vector<std::thread> all;
  // Sized before the threads start, so each one writes an element of its own and no lock is
  // needed.
  std::vector<unsigned> statuses(6);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    all.emplace_back([&, i] { statuses[i] = s.window("POST", "/sync").status; });
  for (auto& t : all) t.join();
  // Every request has to succeed; being late is no error.
  EXPECT_EQ(statuses, std::vector<unsigned>(6, 200u));
  const json::Value records = s.svc->call("GET", "/api/projects/p1/c/releases").json();
  std::size_t of_version = 0;
  // Adds 1 for each record of this version, so a duplicate would give 2. The sessions are counted
  // in the same way below.
  for (const json::Value& r : member(records, "records").as_array())
    of_version += str(member(r, "fields"), "version") == "1.2.3";
  EXPECT_EQ(of_version, 1u) << json::write(records);
  const json::Value sessions = s.window("GET", "/sessions").json();
  EXPECT_EQ(member(sessions, "sessions").as_array().size(), 1u) << json::write(sessions);
}

// Whether the repository's runners carry the labels of the stages that run
// on this machine, as the Git server lists them.
TEST(PipelineGitServerOverHttp, TheRunnerReportAsksTheServer) {
  // The same report is asked for again and again while the connection and the list of runners
  // change around it.
  Shop s;
  ASSERT_TRUE(s.ready()) << s.svc->k.err();
  // Written by hand instead of through init, to get two stages with different labels, host and
  // android.
  testing::write_file(s.repo / ".rez/pipeline.yaml",
                      "version: 1\ntype: library\napp: shop\n"
                      "stages:\n  build:\n    enabled: true\n    run: [pnpm build]\n    runs-on: host\n"
                      "  tests:\n    enabled: true\n    run: [pnpm e2e]\n    runs-on: android\n");
  // Reads only the "hostJobs" part and asks the service afresh each time.
  const auto report = [&] { return json::write(member(s.window("GET", "").json(), "hostJobs")); };
  const std::string stages = R"("stages":[{"stage":"build","label":"host"},{"stage":"tests","label":"android"}])";
  // Before the connection there is no repository to ask about, so both "allowed" and the command
  // are null.
  EXPECT_EQ(report(), R"({"needed":true,)" + stages + R"(,"allowed":null,"command":null})");
  ASSERT_EQ(s.window("POST", "/connect", R"({"push":false})").status, 200u);
  struct Case {
    const char* runners;  // nullptr: the server lists none
    const char* allowed;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {"[]", "false"},
      {R"([{"labels":[{"name":"host:host"}]}])", "false"},
      {R"([{"labels":[{"name":"host:host"}]},{"labels":["android:docker://runner","host"]}])", "true"},
  };
  for (const Case& c : cases) {
    // The case without a list must come first: it writes nothing, and a file from an earlier case
    // would still be there.
    if (c.runners) testing::write_file(s.forge.state / "runners.json", c.runners);
    // The command names the connected repository, me/p1, and is given in every case, even when the
    // runners already fit.
    EXPECT_EQ(report(), R"({"needed":true,)" + stages + R"(,"allowed":)" + c.allowed +
                            R"(,"command":"rez-os ci host add me/p1"})")
        << (c.runners ? c.runners : "none");
  }
}

}  // namespace
}  // namespace rez
