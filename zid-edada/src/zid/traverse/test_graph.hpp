/*
 * Small builders write node and edge texts, fill_store reads them into one batch and applies it,
 * and Project hands the resulting store to its host. The host then answers traversal calls from
 * that store and from values the test sets beforehand, and records some of what it was asked. A
 * test builds Project first, then sets repo, diff or razud, then runs a traversal.
 */
#pragma once
// A project graph for the traversal tests: a real file store in a temporary
// folder, filled from JSON lines, and a host that opens it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "base/testing/testing.hpp"
#include "zid/file_store/store.hpp"
#include "zid/traverse/traverse.hpp"

namespace rez::traverse_test {

// repo, diff and razud are preset answers; razud_calls and diffs_asked keep the arguments in call
// order.
struct TestHost final : traverse::TraverseHost {
  std::shared_ptr<graph_store::GraphStore> store;
  std::optional<std::filesystem::path> repo;
  std::string diff;
  std::optional<json::Value> razud;
  std::vector<std::vector<std::string>> razud_calls;
  std::vector<std::optional<std::string>> diffs_asked;

  Result<traverse::GraphHandle> open_graph(std::string_view) override {
    // The graph is built anew from a snapshot on every open, so a change written to the store
    // shows in the next traversal.
    auto snap = store->snapshot();
    if (!snap) return std::unexpected(snap.error());
    return traverse::GraphHandle{store, graph::Graph::build(std::move(snap->nodes), std::move(snap->edges))};
  }
  std::optional<std::filesystem::path> repo_folder(std::string_view) override { return repo; }
  Result<std::string> git_diff(const std::filesystem::path&, const std::optional<std::string>& base) override {
    // An absent base is kept as nullopt, so a test can tell it from an empty text.
    diffs_asked.push_back(base);
    return diff;
  }
  Result<std::string> normalise_path(std::string_view, std::string_view p) override {
    if (p.empty()) return fail("that value is empty");
    return std::string(p);
  }
  std::optional<json::Value> run_razud(std::string_view, const std::filesystem::path&,
                                       const std::vector<std::string>& args, unsigned) override {
    razud_calls.push_back(args);
    return razud;
  }
};

// A symbol node: id symbol:<path>#<name>, its lines in origin and props.
inline std::string sym(const std::string& path, const std::string& name, int line, int end,
                       const std::string& extra_props = "", const std::string& id_suffix = "") {
  // Arguments are pasted in unescaped, and extra_props must start with a comma. sym("a.cpp",
  // "run", 3, 9) gives the id symbol:a.cpp#run; id_suffix changes the id but not the name, which
  // allows two symbols of one name in one file.
  return R"({"id":"symbol:)" + path + "#" + name + id_suffix + R"(","kind":"symbol","title":")" + name +
         R"(","source":"code","updatedAt":"2026-01-01T00:00:00Z","props":{"name":")" + name +
         R"(","line":)" + std::to_string(line) + R"(,"endLine":)" + std::to_string(end) + extra_props +
         R"(},"origin":{"path":")" + path + R"(","line":)" + std::to_string(line) + R"(,"endLine":)" +
         std::to_string(end) + "}}";
}
inline std::string file(const std::string& path, const std::string& lang) {
  return R"({"id":"file:)" + path + R"(","kind":"file","title":")" + path +
         R"(","source":"code","updatedAt":"2026-01-01T00:00:00Z","props":{"lang":")" + lang +
         R"("},"origin":{"path":")" + path + R"("}})";
}
inline std::string edge(const std::string& from, const std::string& rel, const std::string& to,
                        const std::string& props = "{}") {
  return R"({"id":")" + from + "|" + rel + "|" + to + R"(","from":")" + from + R"(","to":")" + to +
         R"(","rel":")" + rel + R"(","props":)" + props + R"(,"source":"code"})";
}

// A file store in `folder` holding the nodes and edges (JSON texts).
inline std::unique_ptr<file_store::FileStore> fill_store(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& nodes,
                                                         const std::vector<std::string>& edges) {
  auto fs = file_store::FileStore::open(folder, "p1");
  EXPECT_TRUE(fs.has_value());
  // EXPECT_TRUE does not end the function, so a failed open must return before fs is used.
  if (!fs) return nullptr;
  model::Batch b;
  for (const auto& n : nodes) {
    auto r = json::read<model::Node>(n);
    EXPECT_TRUE(r.has_value()) << n;
    if (r) b.nodes.push_back(std::move(*r));
  }
  for (const auto& e : edges) {
    auto r = json::read<model::Edge>(e);
    EXPECT_TRUE(r.has_value()) << e;
    if (r) b.edges.push_back(std::move(*r));
  }
  auto applied = (*fs)->apply(b);
  EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message);
  return std::move(*fs);
}

// Members are destroyed in reverse order, so dir stays declared first: the host lets go of its
// store before the folder object goes.
struct Project {
  testing::TempDir dir;
  TestHost host;
  Project(const std::vector<std::string>& nodes, const std::vector<std::string>& edges) {
    host.store = std::shared_ptr<graph_store::GraphStore>(fill_store(dir / "kg", nodes, edges));
  }
};

}  // namespace rez::traverse_test

namespace rez::traverse_test {
inline std::string str_of(const json::Value& v) { return v.is_string() ? v.as_string() : "<not a text>"; }
}  // namespace rez::traverse_test
