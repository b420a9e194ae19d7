// rez_bench_kg_traverse: a generated TypeScript project of 3,000 files with
// 7 functions each (21,000 symbols, about 64,000 calls, the files' imports
// and 300 open tasks on files), written to disk and held in a file store,
// each code question beside its floor in the same run:
// - impact of one file against `rg -lw` of each of its symbols over the same
//   files (<= 2x);
// - callers of 200 symbols (by id, and by name) against a bare BFS over the
//   graph's own links with the same relations, depth and limit (<= 1.5x);
// - the context pack of a question against the search it runs (<= 1.5x);
// - POST graph/node through the real kivd (its actor check and forwarding)
//   against the same write straight to the real doz_irodaz (<= 1.3x).
// Exits 1 when an aim is missed. With the argument `node-write`, only the
// last of them runs.
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "doz_irodaz_child.hpp"
#include "http_kept.hpp"
#include "kivd_child.hpp"
#include "kg/context/pack.hpp"
#include "rounds.hpp"
#include "zid/file_store/store.hpp"
#include "zid/traverse/traverse.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

constexpr int kFiles = 3000, kPerFile = 7;
const char* const kWords[] = {"parse", "config", "user", "cache", "token", "render", "query", "index", "graph", "store"};

std::string sym_name(int file, int k) { return "op" + std::to_string(file) + "_" + std::to_string(k); }
std::string file_path(int file) { return "src/d" + std::to_string(file % 30) + "/f" + std::to_string(file) + ".ts"; }
std::string sym_id(int file, int k) { return "symbol:" + file_path(file) + "#" + sym_name(file, k); }
// The calls of symbol k of a file: the next symbol of its own file and two
// of other files.
std::vector<std::pair<int, int>> callees(int file, int k) {
  std::vector<std::pair<int, int>> out;
  if (k + 1 < kPerFile) out.emplace_back(file, k + 1);
  out.emplace_back((file * 37 + k * 101 + 1) % kFiles, (k + 3) % kPerFile);
  out.emplace_back((file * 53 + k * 17 + 7) % kFiles, (k + 5) % kPerFile);
  return out;
}
std::vector<int> imports_of(int file) {
  std::vector<int> out;
  for (int k = 0; k < kPerFile; ++k)
    for (const auto& [f, c] : callees(file, k))
      if (f != file && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

model::Edge edge_of(const std::string& from, const std::string& rel, const std::string& to) {
  model::Edge e;
  e.id = from + "|" + rel + "|" + to;
  e.from = from;
  e.to = to;
  e.rel = rel;
  e.source = "code";
  return e;
}

// Writes the project's files under `repo` and gives the batch a scan of it
// would give.
model::Batch make_project(const fs::path& repo) {
  model::Batch b;
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int other : imports_of(f)) {
      text += "import { ";
      bool first = true;
      for (int k = 0; k < kPerFile; ++k)
        for (const auto& [cf, ck] : callees(f, k))
          if (cf == other) {
            text += (first ? "" : ", ") + sym_name(cf, ck);
            first = false;
          }
      text += " } from '../d" + std::to_string(other % 30) + "/f" + std::to_string(other) + "';\n";
    }
    model::Node file;
    file.id = "file:" + file_path(f);
    file.kind = "file";
    file.title = file_path(f);
    file.source = "code";
    file.props = json::Object{{"lang", "typescript"}};
    file.origin = json::Object{{"path", file_path(f)}};
    file.hash = "h" + std::to_string(f);
    file.updated_at = "2026-01-01T00:00:00Z";
    b.nodes.push_back(std::move(file));
    for (int other : imports_of(f)) b.edges.push_back(edge_of("file:" + file_path(f), "imports", "file:" + file_path(other)));
    for (int k = 0; k < kPerFile; ++k) {
      const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
      std::string body = "// " + std::string(kWords[(f + k) % 10]) + " the " + kWords[(f * 3 + k) % 10] + " of the " +
                         kWords[(f * 7 + k) % 10] + " handler\nexport function " + sym_name(f, k) + "(x: number): number {\n";
      for (const auto& [cf, ck] : callees(f, k)) body += "  x = " + sym_name(cf, ck) + "(x);\n";
      body += "  return x;\n}\n";
      text += body;
      const int end = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      model::Node s;
      s.id = sym_id(f, k);
      s.kind = "symbol";
      s.title = sym_name(f, k);
      s.source = "code";
      s.props = json::Object{{"name", sym_name(f, k)}, {"kind", "function"}, {"line", line}, {"endLine", end},
                             {"scope", "d" + std::to_string(f % 30)}};
      s.origin = json::Object{{"path", file_path(f)}, {"line", line}, {"endLine", end}};
      s.hash = "h" + std::to_string(f) + "_" + std::to_string(k);
      s.updated_at = "2026-01-01T00:00:00Z";
      model::Chunk c;
      c.id = s.id + "#0";
      c.node_id = s.id;
      c.text = body;
      c.hash = s.hash;
      c.meta = json::Object{{"path", file_path(f)}, {"line", line}, {"endLine", end}};
      b.chunks.push_back(std::move(c));
      b.nodes.push_back(std::move(s));
      for (const auto& [cf, ck] : callees(f, k)) b.edges.push_back(edge_of(sym_id(f, k), "calls", sym_id(cf, ck)));
    }
    testing::write_file(repo / file_path(f), text);
  }
  for (int t = 0; t < 300; ++t) {
    model::Node n;
    n.id = "task:" + std::to_string(t);
    n.kind = "task";
    n.title = "Rework the " + std::string(kWords[t % 10]) + " path " + std::to_string(t);
    n.status = t % 3 == 0 ? "done" : "open";
    n.source = "tasks";
    n.hash = "t" + std::to_string(t);
    n.updated_at = "2026-01-02T00:00:00Z";
    b.nodes.push_back(std::move(n));
    for (int j = 0; j < 4; ++j) b.edges.push_back(edge_of("task:" + std::to_string(t), "touched", "file:" + file_path((t * 10 + j * 997) % kFiles)));
  }
  return b;
}

// The service's graph handle held open, as its cache holds it.
struct BenchHost final : traverse::TraverseHost {
  traverse::GraphHandle handle;
  fs::path repo;
  Result<traverse::GraphHandle> open_graph(std::string_view) override { return handle; }
  std::optional<fs::path> repo_folder(std::string_view) override { return repo; }
  Result<std::string> git_diff(const fs::path&, const std::optional<std::string>&) override { return std::string(); }
  Result<std::string> normalise_path(std::string_view, std::string_view p) override { return std::string(p); }
  std::optional<json::Value> run_razud(std::string_view, const fs::path&, const std::vector<std::string>&,
                                       unsigned) override {
    return std::nullopt;
  }
};

// The floor of callers: a breadth-first walk over the graph's own links,
// the code relations only, to the same depth and limit.
std::size_t bare_bfs(const graph::Graph& g, const std::string& start, unsigned depth, std::size_t limit) {
  const auto& rels = traverse::code_relations();
  std::unordered_set<std::string_view> seen{start};
  std::vector<std::string_view> frontier{start}, next;
  std::size_t found = 0;
  for (unsigned level = 1; level <= depth && !frontier.empty() && found < limit; ++level) {
    next.clear();
    for (auto f : frontier)
      for (const auto& l : g.links(f, false)) {
        if (std::find(rels.begin(), rels.end(), l.rel) == rels.end() || !seen.insert(l.other).second) continue;
        if (++found >= limit) break;
        next.push_back(l.other);
      }
    std::swap(frontier, next);
  }
  return found;
}

constexpr const char* kMachineToken = "bench-kg-traverse-machine-token-0123456789abcdef";

// POST graph/node through kivd (the window's credential, the actor it
// verifies, the service it finds for the root, its connection to it) and the
// same write straight to doz_irodaz with the actor filled in, in alternating
// windows, each write a node of its own.
void node_write_through_kivd(bench::Aims& aims) {
  testing::TempDir dir;
  rez::env::set_process("MACHINE_TOKEN", kMachineToken);
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  auto kivd = bench::spawn_kivd(bin / "kivd", dir.path());
  const fs::path root = dir.path() / "root";
  auto graph = bench::spawn_doz_irodaz(bin / "doz_irodaz", root, dir.path() / "doz.stderr");
  auto stop = [&] {
    bench::stop_kivd(kivd);
    bench::stop_doz_irodaz(graph);
  };
  const int kivd_port = bench::wait_kivd_port(kivd);
  const bool graph_up = bench::wait_doz_irodaz(graph, root);
  if (!aims.holds("kivd and doz_irodaz start in one root", kivd_port > 0 && graph_up)) {
    std::fprintf(stderr, "see %s and %s\n", (dir.path() / "stderr").c_str(), (dir.path() / "doz.stderr").c_str());
    stop();
    return;
  }
  const std::string as_owner = std::string("X-REZ-Token: ") + kMachineToken + "\r\nx-rez-client: ui\r\n";
  const std::string as_caller = "X-ZID-Edada-Token: " + graph.token + "\r\n";
  bench::KeptConnection through(kivd_port), straight(graph.port);
  bool ready = false;
  for (int i = 0; i < 400 && !ready; ++i) {
    ready = through.request("GET", "/api/health", as_owner, "") == 200;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ready = ready && through.request("POST", "/api/projects", as_owner, R"({"id":"p1","title":"P1","repo":false})") == 200;
  if (!aims.holds("the project is made through kivd", ready)) {
    std::fprintf(stderr, "last answer: %.300s\n", through.last_body().c_str());
    stop();
    return;
  }
  auto written = [](const std::string& body, const std::string& id) {
    auto v = json::parse(body);
    const json::Value* n = v && v->is_object() ? v->find("node") : nullptr;
    const json::Value* got = n ? n->find("id") : nullptr;
    const json::Value* by = n ? n->find("createdBy") : nullptr;
    return got && got->is_string() && got->as_string() == id && by && by->is_string() &&
           by->as_string() == "person:owner";
  };
  std::vector<double> kivd_us, graph_us;
  bool answered = true;
  int serial = 0;
  auto timed = [&](bool via_kivd, std::vector<double>* into) {
    const std::string id = std::string(via_kivd ? "task:k" : "task:d") + std::to_string(serial++);
    std::string body = R"({"id":")" + id + R"(","kind":"task","title":"Fix the parser")";
    body += via_kivd ? "}" : R"(,"actor":"person:owner"})";
    bench::KeptConnection& c = via_kivd ? through : straight;
    const auto t0 = std::chrono::steady_clock::now();
    const int status = via_kivd ? c.request("POST", "/api/projects/p1/graph/node", as_owner, body)
                                : c.request("POST", "/v1/projects/p1/graph/node", as_caller, body);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (answered && (status != 200 || !written(c.last_body(), id)))
      std::fprintf(stderr, "%s answered %d: %.300s\n", via_kivd ? "kivd" : "doz_irodaz", status, c.last_body().c_str());
    answered = answered && status == 200 && written(c.last_body(), id);
    if (into) into->push_back(us);
  };
  for (int i = 0; i < 50; ++i) {  // warm both sides
    timed(true, nullptr);
    timed(false, nullptr);
  }
  for (int window = 0; window < 20; ++window)
    for (int i = 0; i < 25; ++i) {
      timed(true, &kivd_us);
      timed(false, &graph_us);
    }
  stop();
  aims.holds("every write answers its node, made by person:owner", answered);
  const double k50 = bench::percentile(kivd_us, 0.5), g50 = bench::percentile(graph_us, 0.5);
  std::printf("POST graph/node, %zu each: through kivd p50 %.0f us p99 %.0f us; straight to doz_irodaz p50 %.0f us "
              "p99 %.0f us (%.2fx)\n",
              kivd_us.size(), k50, bench::percentile(kivd_us, 0.99), g50, bench::percentile(graph_us, 0.99),
              k50 / g50);
  aims.at_most("POST graph/node through kivd / straight to doz_irodaz, p50", k50 / g50, 1.3);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Aims aims;
  // `node-write`: only the forwarded write against the straight one.
  if (argc > 1 && std::string_view(argv[1]) == "node-write") {
    node_write_through_kivd(aims);
    return aims.exit_code();
  }
  testing::TempDir t;
  const fs::path repo = t / "repo";
  const model::Batch batch = make_project(repo);
  auto opened = file_store::FileStore::open(t / "kg", "bench");
  if (!aims.holds("the file store opens", opened.has_value())) return aims.exit_code();
  std::shared_ptr<graph_store::GraphStore> store(std::move(*opened));
  if (!aims.holds("the project is stored", store->apply(batch).has_value())) return aims.exit_code();
  auto snap = store->snapshot();
  if (!aims.holds("the store gives its snapshot", snap.has_value())) return aims.exit_code();
  BenchHost host;
  host.repo = repo;
  host.handle = traverse::GraphHandle{store, graph::Graph::build(std::move(snap->nodes), std::move(snap->edges))};
  const graph::Graph& g = *host.handle.graph;
  (void)store->lexical("warm", 1);  // the lexical index is built once per store, not per question

  // impact of one file against rg -lw of each of its symbols.
  const int probe = 1234;
  std::string rg = "cd '" + repo.string() + "' && for s in";
  for (int k = 0; k < kPerFile; ++k) rg += " " + sym_name(probe, k);
  rg += "; do rg -lw \"$s\" . ; done > /dev/null";
  const double rg_ms = bench::best_ms([&] { testing::run_shell(rg); }, [] {}, 5);
  traverse::ImpactRequest ir;
  ir.paths = {file_path(probe)};
  std::size_t affected = 0, work = 0;
  const double impact_ms = bench::best_ms([&] {
    auto r = traverse::impact("bench", host, ir);
    affected = r ? r->affected.size() : 0;
    work = r ? r->work.size() : 0;
  });
  aims.holds("impact reaches the callers of the file", affected > 0);
  std::printf("impact of one file (3,000 files): rg -lw of its %d symbols %.2f ms, impact %.2f ms (%zu affected, %zu "
              "work) (%.2fx)\n",
              kPerFile, rg_ms, impact_ms, affected, work, impact_ms / rg_ms);
  aims.at_most("impact of one file / rg -lw of its symbols", impact_ms / rg_ms, 2.0);

  // callers against a bare BFS over the same links.
  std::vector<std::pair<int, int>> probes;
  for (int i = 0; i < 200; ++i) probes.emplace_back((i * 149 + 11) % kFiles, i % kPerFile);
  const unsigned depth = 3;
  const std::size_t limit = 500;
  std::size_t bare_found = 0, by_id_found = 0, by_name_found = 0;
  const double bfs_ms = bench::best_ms([&] {
    bare_found = 0;
    for (const auto& [f, k] : probes) bare_found += bare_bfs(g, sym_id(f, k), depth, limit);
  });
  auto run_callers = [&](bool by_name) {
    std::size_t n = 0;
    for (const auto& [f, k] : probes) {
      traverse::CallersRequest cr;
      if (by_name)
        cr.symbol = sym_name(f, k);
      else
        cr.id = sym_id(f, k);
      cr.depth = depth;
      cr.limit = limit;
      auto r = traverse::callers("bench", host, cr);
      if (r)
        for (const auto& m : r->matches) n += m.hits.size();
    }
    return n;
  };
  const double by_id_ms = bench::best_ms([&] { by_id_found = run_callers(false); });
  const double by_name_ms = bench::best_ms([&] { by_name_found = run_callers(true); });
  aims.holds("callers by id find what the bare walk finds", by_id_found == bare_found);
  aims.holds("callers by name find what the bare walk finds", by_name_found == bare_found);
  std::printf("callers of 200 symbols, depth 3 (21,000 symbols): bare BFS %.2f ms (%zu hits), by id %.2f ms (%.2fx), "
              "by name %.2f ms (%.2fx)\n",
              bfs_ms, bare_found, by_id_ms, by_id_ms / bfs_ms, by_name_ms, by_name_ms / bfs_ms);
  aims.at_most("callers by id / bare BFS", by_id_ms / bfs_ms, 1.5);
  aims.at_most("callers by name / bare BFS", by_name_ms / bfs_ms, 1.5);

  // the context pack against the search it runs.
  context::ContextRequest req;
  req.q = "how does the config handler parse the token in " + sym_name(777, 2);
  req.limit = 12;
  std::size_t passages = 0, refs = 0;
  const double search_ms = bench::best_ms([&] {
    auto h = host.open_graph("bench");
    auto r = context::find_passages(*h, req, true);
    passages = r ? r->size() : 0;
  });
  const double pack_ms = bench::best_ms([&] {
    auto r = context::build_pack(host, "bench", req);
    refs = r ? r->refs.size() : 0;
  });
  aims.holds("the pack has passages", refs > 0 && passages > 0);
  std::printf("context pack: its search %.2f ms (%zu passages), the pack %.2f ms (%zu refs) (%.2fx)\n", search_ms,
              passages, pack_ms, refs, pack_ms / search_ms);
  aims.at_most("context pack / its search", pack_ms / search_ms, 1.5);
  node_write_through_kivd(aims);
  return aims.exit_code();
}
