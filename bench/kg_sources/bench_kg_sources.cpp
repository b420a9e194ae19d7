// The knowledge graph's repository sources and what runs after them, each
// beside a floor measured in the same run:
//  - the git source over a 5,000-commit repository against
//    `git log --name-status -n 200` of it (at most 1.5x);
//  - the documents source over 3,000 Markdown files against
//    `rg -c '^# '` over them (at most 6x);
//  - a full mention-link run over 40,000 chunks and 20,000 symbol names
//    against a plain Aho-Corasick pass of the same names over the same texts
//    (at most 2x);
//  - an incremental watch job after one changed document against the full
//    job of the same project (at most 0.1x), with the two steps of it that
//    its parts fix (the git source with nothing new, the store's write)
//    timed alone.
// The documents source and the watch job are timed in turns with their
// floor, each aim checking the median of the rounds' ratios.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "aim.hpp"
#include "base/testing/testing.hpp"
#include "kg/kg/job_table.hpp"
#include "kg/kg_jobs/pipeline.hpp"
#include "kg/mentions/mentions.hpp"
#include "kg/sources/docs.hpp"
#include "kg/sources/git.hpp"
#include "project/project_store/project.hpp"
#include "rounds.hpp"
#include "zid/file_store/store.hpp"
#include "zid/registry/registry.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A project of the projects folder whose repository is `repo`.
project::Project save_project(const fs::path& root, const std::string& id, const fs::path& repo) {
  project::Project p;
  p.meta.id = id;
  p.meta.title = id;
  p.meta.domain = "coding";
  p.meta.difficulty = "beginner";
  p.meta.repo = repo.string();
  if (!project::save(root, p)) std::fprintf(stderr, "could not save project %s\n", id.c_str());
  return p;
}

sources::SourceContext context_for(const fs::path& root, const project::Project& p, const fs::path& repo) {
  sources::SourceContext cx;
  cx.root = root;
  cx.project_id = p.meta.id;
  cx.project = &p;
  cx.repo = repo;
  cx.mode = jobs::JobMode::Full;
  cx.has_node = [](std::string_view) { return false; };
  return cx;
}

// 5,000 commits through fast-import, each changing one of 500 files (and
// adding one more every tenth commit).
void make_history(const fs::path& repo) {
  fs::create_directories(repo);
  testing::run_shell("git -C " + quoted(repo) + " init -q -b main");
  std::string stream;
  for (int i = 0; i < 5000; ++i) {
    const std::string msg = "Change " + std::to_string(i) + ": tune module " + std::to_string(i % 500) +
                            "\n\nThe longer reason for change " + std::to_string(i) + ".\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i + 1) + "\ncommitter Dev <dev@example.com> " +
              std::to_string(1700000000 + i * 60) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg;
    if (i > 0) stream += "from :" + std::to_string(i) + "\n";
    auto add = [&](const std::string& path, const std::string& body) {
      stream += "M 100644 inline " + path + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
    };
    add("src/m" + std::to_string(i % 500) + ".ts", "export const v = " + std::to_string(i) + ";\n");
    if (i % 10 == 0) add("docs/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n");
  }
  // The stream goes to fast-import alone: the input is redirected to the
  // last command of the line.
  testing::run_shell("git -C " + quoted(repo) + " fast-import --quiet", stream);
  testing::run_shell("git -C " + quoted(repo) + " checkout -q -f main");
}

std::string markdown(int i) {
  std::string s = "# Document " + std::to_string(i) + "\n\nAn introduction to part " + std::to_string(i) + ".\n\n";
  for (int h = 0; h < 4; ++h) {
    s += "## Section " + std::to_string(h) + "\n\n";
    for (int l = 0; l < 6; ++l)
      s += "Line " + std::to_string(l) + " of section " + std::to_string(h) + " explains the workings in some detail.\n";
    s += "\n";
  }
  return s;
}

void commit_all(const fs::path& repo) {
  testing::run_shell("cd " + quoted(repo) +
                     " && git init -q -b main 2>/dev/null; git add -A && git -c user.email=b@b -c user.name=b "
                     "-c commit.gpgsign=false commit -qm init");
}

// ---- a plain Aho-Corasick automaton -----------------------------------------

class AhoCorasick {
 public:
  explicit AhoCorasick(const std::vector<std::string>& words) {
    fail_.push_back(0);
    out_.emplace_back();
    for (int w = 0; w < static_cast<int>(words.size()); ++w) {
      int at = 0;
      for (unsigned char c : words[w]) {
        auto it = next_.find(key(at, c));
        if (it == next_.end()) {
          const int made = static_cast<int>(fail_.size());
          fail_.push_back(0);
          out_.emplace_back();
          next_.emplace(key(at, c), made);
          children_.resize(fail_.size());
          children_[at].emplace_back(c, made);
          at = made;
        } else {
          at = it->second;
        }
      }
      out_[at].push_back(w);
    }
    children_.resize(fail_.size());
    std::queue<int> q;
    for (auto [c, child] : children_[0]) q.push(child);
    while (!q.empty()) {
      const int u = q.front();
      q.pop();
      for (auto [c, v] : children_[u]) {
        int f = fail_[u];
        while (f && !next_.contains(key(f, c))) f = fail_[f];
        auto it = next_.find(key(f, c));
        fail_[v] = it != next_.end() && it->second != v ? it->second : 0;
        out_[v].insert(out_[v].end(), out_[fail_[v]].begin(), out_[fail_[v]].end());
        q.push(v);
      }
    }
  }

  // Calls hit(word) for every occurrence of every word in the text.
  template <class F>
  void scan(std::string_view text, F&& hit) const {
    int at = 0;
    for (unsigned char c : text) {
      while (true) {
        auto it = next_.find(key(at, c));
        if (it != next_.end()) {
          at = it->second;
          break;
        }
        if (at == 0) break;
        at = fail_[at];
      }
      for (int w : out_[at]) hit(w);
    }
  }

 private:
  static std::uint64_t key(int node, unsigned char c) { return (static_cast<std::uint64_t>(node) << 8) | c; }
  std::unordered_map<std::uint64_t, int> next_;
  std::vector<std::vector<std::pair<unsigned char, int>>> children_;
  std::vector<int> fail_;
  std::vector<std::vector<int>> out_;
};

model::Node graph_node(std::string id, std::string kind, std::string title, std::string source) {
  model::Node n;
  n.id = std::move(id);
  n.kind = std::move(kind);
  n.title = std::move(title);
  n.source = std::move(source);
  n.updated_at = "2026-01-01T00:00:00Z";
  return n;
}

// ---- the four measurements --------------------------------------------------

void git_source(const fs::path& dir, bench::Aims& aims) {
  const fs::path root = dir / "projects";
  const fs::path repo = dir / "history";
  make_history(repo);
  const auto p = save_project(root, "hist", repo);
  auto cx = context_for(root, p, repo);
  sources::GitSource git;
  const std::string floor_cmd = "git -C " + quoted(repo) + " log --name-status -n 200 > /dev/null";
  const double floor = bench::best_ms([&] { testing::run_shell(floor_cmd); }, [] {}, 5);
  std::size_t commits = 0;
  bool ok = true;
  const double system = bench::best_ms(
      [&] {
        auto out = git.collect(cx);
        if (!out) std::fprintf(stderr, "git source: %s\n", out.error().message.c_str());
        ok = ok && out.has_value();
        if (out) commits = out->batch.chunks.size();
      },
      [] {}, 3);
  aims.holds("the git source reads the repository", ok && commits == 200);
  std::printf("git source, 5,000 commits (200 read): floor (git log --name-status -n 200) %.1f ms, source %.1f ms "
              "(%.2fx)\n",
              floor, system, system / floor);
  aims.at_most("git source / git log --name-status", system / floor, 1.5);
}

void docs_source(const fs::path& dir, bench::Aims& aims) {
  const fs::path root = dir / "projects";
  const fs::path repo = dir / "docs_repo";
  for (int i = 0; i < 3000; ++i)
    testing::write_file(repo / ("docs/part" + std::to_string(i / 100)) / ("d" + std::to_string(i) + ".md"),
                        markdown(i));
  commit_all(repo);
  const auto p = save_project(root, "docs", repo);
  auto cx = context_for(root, p, repo);
  sources::DocsSource docs;
  const std::string floor_cmd = "cd " + quoted(repo) + " && rg -c '^# ' > /dev/null";
  std::size_t read = 0;
  bool ok = true;
  // rg and the source in turns, the ratio taken within each round.
  const auto t = bench::turns(
      9, [&] { testing::run_shell(floor_cmd); },
      [&] {
        auto out = docs.collect(cx);
        if (!out) std::fprintf(stderr, "docs source: %s\n", out.error().message.c_str());
        ok = ok && out.has_value();
        read = 0;
        if (out)
          for (const auto& n : out->batch.nodes) read += n.kind == "doc";
      });
  aims.holds("the documents source reads every document", ok && read == 3000);
  std::printf("docs source, 3,000 Markdown files: floor (rg -c '^# ') %.1f ms, source %.1f ms (median of rounds "
              "%.2fx, best %.2fx)\n",
              t.floor_median(), t.code_median(), t.ratio(), t.best_ratio());
  aims.at_most("documents source / rg -c", t.ratio(), 6.0);
}

void mention_links(const fs::path& dir, bench::Aims& aims) {
  static const char* verbs[] = {"load", "parse", "build", "render", "fetch", "store", "check", "merge"};
  static const char* nouns[] = {"Widget", "Config", "Record", "Layout", "Session", "Profile", "Ledger", "Channel"};
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back(std::string(verbs[i % 8]) + nouns[(i / 8) % 8] + std::to_string(i));
  model::Batch b;
  for (int i = 0; i < 20000; ++i) {
    const std::string file = "src/m" + std::to_string(i / 20) + ".ts";
    b.nodes.push_back(graph_node("symbol:" + file + "#" + names[i], "symbol", names[i], "code"));
  }
  std::vector<std::string> texts;
  std::uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  for (int d = 0; d < 4000; ++d) {
    const std::string id = "doc:docs/d" + std::to_string(d) + ".md";
    b.nodes.push_back(graph_node(id, "doc", "Document " + std::to_string(d), "docs"));
    for (int c = 0; c < 10; ++c) {
      std::string t = "[doc \xC2\xB7 docs/d" + std::to_string(d) + ".md]\nThis part describes how the ";
      for (int k = 0; k < 3; ++k)
        t += names[next() % names.size()] + " call works with the surrounding pieces of the program, and then ";
      t += "what follows when nothing else is asked of it.\n";
      model::Chunk ch;
      ch.node_id = id;
      ch.ord = static_cast<std::uint32_t>(c);
      ch.text = t;
      texts.push_back(t);
      b.chunks.push_back(std::move(ch));
    }
  }
  auto store = file_store::FileStore::open(dir / "mentions_kg", "m1");
  if (!aims.holds("the mention store opens", store.has_value())) return;
  auto& s = **store;
  auto checked = model::normalize_batch(b, registry::get(), [](std::string_view) { return true; });
  if (!aims.holds("the mention batch is valid", checked.has_value())) return;
  if (!aims.holds("the mention batch is stored", s.apply(b).has_value())) return;

  std::uint64_t hits = 0;
  const double floor = bench::best_ms(
      [&] {
        AhoCorasick ac(names);
        std::vector<int> seen;
        hits = 0;
        for (const auto& t : texts) {
          seen.clear();
          ac.scan(t, [&](int w) { seen.push_back(w); });
          hits += seen.size();
        }
      },
      [] {}, 3);
  std::uint64_t edges = 0;
  bool ok = true;
  const double system = bench::best_ms(
      [&] {
        auto r = mentions::link_mentions(s, std::nullopt);
        ok = ok && r.has_value();
        if (r) edges = r->edges_upserted;
      },
      [] {}, 3);
  aims.holds("the mention run finds the names", ok && edges > 0 && hits >= 120000);
  // The matching alone (the lookups built, every chunk read), without the
  // store's reads and writes: where the run's time goes.
  std::vector<model::NodeRow> rows;
  for (const auto& n : b.nodes) {
    model::NodeRow r;
    r.id = n.id;
    r.kind = n.kind;
    r.title = n.title;
    rows.push_back(std::move(r));
  }
  std::size_t found = 0;
  const double matching = bench::best_ms(
      [&] {
        mentions::Indexes ix(rows);
        found = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) found += ix.find(b.chunks[i].node_id, texts[i]).size();
      },
      [] {}, 3);
  std::printf("mention matching alone (no store): %.1f ms (%.2fx, %zu targets)\n", matching, matching / floor, found);
  std::printf("mention links, 40,000 chunks and 20,000 names: floor (Aho-Corasick, %llu hits) %.1f ms, link run %.1f ms "
              "(%.2fx, %llu edges)\n",
              static_cast<unsigned long long>(hits), floor, system, system / floor,
              static_cast<unsigned long long>(edges));
  aims.at_most("mention links / Aho-Corasick pass", system / floor, 2.0);
}

// Runs one job of the pipeline to its end; whether it finished done.
bool pipeline_job(const fs::path& root, const std::string& project, jobs::ReindexRequest request) {
  auto job = kg::job_table().start_job(project, request);
  if (!job) return false;
  kg_jobs::run_pipeline(root, job->id, kg_jobs::source_list());
  auto after = kg::job_table().get_job(job->id);
  if (after && after->status != jobs::JobStatus::Done && after->error)
    std::fprintf(stderr, "job %s: %s\n", job->id.c_str(), after->error->c_str());
  return after && after->status == jobs::JobStatus::Done;
}

// The two steps of an incremental watch job that its parts fix, timed
// alone: the git source with nothing new since its cursor (HEAD read from
// the repository's files, or the log and the branch listing run at once
// where those cannot tell), and the store's write of a run that changed one
// document's chunks (chunks.jsonl written whole and flushed with meta.json
// and the plan, then renamed by the plan).
void watch_fixed_steps(const fs::path& dir, const fs::path& root, const fs::path& repo, double full_ms) {
  auto p = project::get(root, "w1");
  if (!p) return;
  auto cx = context_for(root, *p, repo);
  cx.mode = jobs::JobMode::Incremental;
  sources::GitSource git;
  if (auto first = git.collect(cx)) cx.cursor = first->cursor;  // nothing new since
  const double git_ms = bench::best_ms([&] { (void)git.collect(cx); }, [] {}, 7);
  // The store's files copied aside, then one document's node and chunks
  // changed and the run written as a job writes it.
  const fs::path copy = dir / "watch_store";
  std::error_code ec;
  fs::copy(root / "w1" / "kg", copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  double write_ms = 0;
  if (auto store = file_store::FileStore::open(copy, "w1")) {
    auto& s = **store;
    int round = 0;
    auto meta = s.meta();
    write_ms = bench::best_ms(
        [&] {
          s.begin_run();
          // As after the edit of the measurement above: the document's
          // chunks change (its node stays as it was) and so does the meta.
          model::Batch b;
          auto chunks = s.chunks_of("doc:docs/d7.md");
          if (chunks) {
            for (auto c : *chunks) {
              c.text += " " + std::to_string(round);
              b.chunks.push_back(std::move(c));
            }
          }
          (void)s.apply(b);
          if (meta) {
            meta->built_at = std::to_string(round);
            (void)s.put_meta(*meta);
          }
          (void)s.commit_run();
        },
        [&] { ++round; }, 7);
  }
  std::printf(
      "  of which fixed: the git source with nothing new %.1f ms, the store's write of one changed document "
      "%.1f ms (%.3fx of the full job together)\n",
      git_ms, write_ms, (git_ms + write_ms) / full_ms);
}

void watch_job(const fs::path& dir, bench::Aims& aims) {
  const fs::path root = dir / "projects";
  const fs::path repo = dir / "watched";
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    testing::write_file(repo / ("src/mod" + std::to_string(i / 40)) / ("m" + n + ".ts"),
                        "import { helper" + std::to_string((i + 1) % 400) + " } from './m" +
                            std::to_string((i + 1) % 400) + "';\nexport function helper" + n +
                            "(x: number): number {\n  return x * 2 + " + n + ";\n}\nexport class Service" + n +
                            " {\n  run(): number { return helper" + n + "(1); }\n}\n");
  }
  for (int i = 0; i < 200; ++i)
    testing::write_file(repo / "docs" / ("d" + std::to_string(i) + ".md"), markdown(i) + "See helper" +
                                                                                std::to_string(i) + ".\n");
  commit_all(repo);
  save_project(root, "w1", repo);
  jobs::ReindexRequest full;
  full.mode = jobs::JobMode::Full;
  full.embed = false;
  bool ok = true;
  int edit = 0;
  jobs::ReindexRequest inc;
  inc.mode = jobs::JobMode::Incremental;
  inc.embed = false;
  inc.trigger = "watch";
  // The sources a watch job asks for.
  inc.sources = std::vector<std::string>{"docs", "razud", "code", "git"};
  inc.changed_paths = std::vector<std::string>{"docs/d7.md"};
  const auto edit_one = [&] {
    testing::write_file(repo / "docs/d7.md", markdown(7) + "Edited " + std::to_string(++edit) + " times; see helper9.\n");
  };
  // The full job and the incremental one in turns, a document edited ahead
  // of each incremental job.
  (void)pipeline_job(root, "w1", full);
  const auto t = bench::turns(
      9, [&] { ok = pipeline_job(root, "w1", full) && ok; }, [&] { ok = pipeline_job(root, "w1", inc) && ok; },
      edit_one);
  aims.holds("every job of the pipeline is done", ok);
  std::printf("watch job, 400 code files and 200 documents: full job %.1f ms, incremental job after one change "
              "%.1f ms (median of rounds %.3fx, best %.3fx)\n",
              t.floor_median(), t.code_median(), t.ratio(), t.best_ratio());
  watch_fixed_steps(dir, root, repo, t.floor_median());
  aims.at_most("incremental watch job / full job", t.ratio(), 0.1);
}

}  // namespace

// With names on the command line (git, docs, mentions, watch) only those
// measurements run.
int main(int argc, char** argv) {
  testing::TempDir t;
  bench::Aims aims;
  const std::vector<std::string> asked(argv + 1, argv + argc);
  auto wanted = [&](std::string_view name) {
    return asked.empty() || std::find(asked.begin(), asked.end(), name) != asked.end();
  };
  if (wanted("git")) git_source(t.path(), aims);
  if (wanted("docs")) docs_source(t.path(), aims);
  if (wanted("mentions")) mention_links(t.path(), aims);
  if (wanted("watch")) watch_job(t.path(), aims);
  return aims.exit_code();
}
