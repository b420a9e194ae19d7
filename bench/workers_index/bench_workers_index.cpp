// The Workers index (every project's Worker folders joined to the account's
// scripts) over 200 projects of two Worker folders each, against its floor:
// `find -name 'wrangler.*'` over the same repositories, reading and parsing
// each file it names, and one fetch of the account's Workers list through
// the same client. The account is the loopback stand-in for Cloudflare's
// API the tests use. Aim: at most 2x.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/relaxed.hpp"
#include "base/testing/testing.hpp"
#include "providers/cloudflare/client.hpp"
#include "providers/cloudflare_workers/workers.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

constexpr int kProjects = 200;

// The stand-in as a child process; its port, or 0.
struct Stand {
  // Stays -1 when the pipe fails, and the destructor acts only on a positive pid: kill with -1
  // would signal every process the user may signal.
  pid_t pid = -1;
  int port = 0;
  // The child's standard output is the pipe, and its first line is read as the port. The parent
  // closes its own write end before reading, so a child that dies early ends the read with an
  // empty line and port 0 instead of blocking.
  explicit Stand(const fs::path& state) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string script = (testing::source_dir() / "src/providers/cloudflare/testdata/cloudflare_stub.py").string();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), state.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = line.empty() ? 0 : std::atoi(line.c_str());
  }
  // Waiting after the signal reaps the child, so no zombie is left.
  ~Stand() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A file that can't be opened gives an empty string, which the floor does not count as a
// configuration.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir t;
  // Project records and repositories are separate trees: the index is given only root and the
  // floor searches only repos. The repo field of each project.json links the two.
  const fs::path root = t / "projects", repos = t / "repos", state = t / "stand";
  fs::create_directories(state);
  for (int i = 0; i < kProjects; ++i) {
    const std::string id = "p" + std::to_string(i);
    const fs::path repo = repos / id;
    // The comment and the trailing comma are not strict JSON, so reading this file takes the
    // relaxed parser.
    testing::write_file(repo / "apps/api/wrangler.jsonc",
                        "{ // the api\n \"name\": \"api-" + id + "\", \"main\": \"src/index.ts\",\n"
                        " \"d1_databases\": [{\"binding\": \"DB\", \"database_id\": \"db1\"}], }\n");
    testing::write_file(repo / "apps/web/wrangler.toml", "name = \"web-" + id + "\"\nmain = \"src/index.ts\"\n");
    testing::write_file(repo / "apps/web/src/index.ts", "export default {}\n");
    testing::write_file(repo / "README.md", "# " + id + "\n");
    testing::write_file(root / id / "project.json", "{\"meta\":{\"id\":\"" + id + "\",\"title\":\"P" + std::to_string(i) +
                                                        "\",\"domain\":\"coding\",\"repo\":\"" + repo.string() + "\"}}");
  }
  // Declared after t, so it is destroyed first and the child is gone before the temporary folder's
  // object is.
  Stand stand(state);
  if (!aims.holds("the stand-in for Cloudflare's API starts", stand.port != 0)) return aims.exit_code();
  const std::string base = "http://127.0.0.1:" + std::to_string(stand.port);
  // The process environment is changed before the credentials and the client are made, so the
  // token, the account and the loopback address are in place for them.
  env::set_process("CLOUDFLARE_API_TOKEN", "bench-token");
  env::set_process("CLOUDFLARE_ACCOUNT_ID", "acct1");
  env::set_process("REZ_CLOUDFLARE_API_BASE", base);
  env::set_process("XDG_DATA_HOME", (t / "data").string());

  auto cred = cloudflare::credentials();
  auto client = cred ? cloudflare::Client::make(*cred) : std::unexpected(cloudflare::not_configured());
  if (!aims.holds("a client of the stand-in", client.has_value())) return aims.exit_code();

  std::size_t floor_configs = 0, code_workers = 0;
  // The count restarts in each round, so the check after the timing sees one round's files, not a
  // sum over all rounds.
  auto floor = [&] {
    floor_configs = 0;
    const std::string cmd = "find '" + repos.string() + "' -name 'wrangler.*'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string path(line);
      // fgets keeps the newline, and a path ending in one would not open.
      if (!path.empty() && path.back() == '\n') path.pop_back();
      const std::string text = slurp(path);
      // A TOML file counts once it has been read and is not empty; only the others are parsed.
      // Each project adds one of each kind, so 200 projects give 400.
      if (path.ends_with(".toml") ? !text.empty() : json::parse_relaxed(text).has_value()) ++floor_configs;
    }
    if (p) ::pclose(p);
    (void)cloudflare::worker_scripts(*client);
  };
  auto code = [&] {
    auto index = cloudflare::workers_index(root, true);
    code_workers = 0;
    // After a failure code_workers stays 0, so a failed last round also fails the check on the
    // number of folders.
    if (!index) {
      std::fprintf(stderr, "index: %d\n", index.error().status);
      return;
    }
    // Static, so the summary is printed in the first successful round only.
    static bool told = false;
    if (!told) std::printf("  %zu projects indexed, account %s\n", index->find("projects")->as_array().size(), index->find("account")->as_string().c_str());
    told = true;
    for (const auto& p : index->find("projects")->as_array()) code_workers += p.find("workers")->as_array().size();
    // Skipped projects do not stop the run; they go to stderr with the first reason, which helps
    // explain a low folder count.
    if (const auto& e = index->find("errors")->as_array(); !e.empty())
      std::fprintf(stderr, "%zu projects skipped, the first: %s\n", e.size(), e[0].find("error")->as_string().c_str());
  };
  // Each code round starts without a kept list: the whole account is read.
  auto turns = bench::turns(9, floor, code, [] { cloudflare::invalidate_worker_caches(); });
  // Printed for information only, to show how much of both sides is the list fetch; no aim depends
  // on it.
  const double list_ms = bench::best_ms([] { (void)cloudflare::list_workers(true); }, [] {}, 5);
  std::printf("  the account's Workers list alone: %.1f ms\n", list_ms);
  std::printf("workers index, %d projects of 2 Worker folders: floor %.1f ms, index %.1f ms, ratio %.2fx (best %.2fx)\n",
              kProjects, turns.floor_median(), turns.code_median(), turns.ratio(), turns.best_ratio());
  aims.holds("the floor read every configuration", floor_configs == 2 * kProjects);
  std::printf("  %zu Worker folders indexed\n", code_workers);
  // Two folders in each of 200 projects make 400; fewer would mean the index was timed on less
  // work than the floor.
  aims.holds("the index lists every Worker folder", code_workers == 2 * kProjects);
  aims.at_most("workers index / find, read, parse and one list fetch", turns.ratio(), 2.0);
  return aims.exit_code();
}
