// rez_bench_graphify, each figure beside its floor in the same run:
// - the page listener's answer for a 2 MB graph.html in the light theme
//   with the viewer library from the kept copy (the rewrite of a served copy
//   and the kept copy's SHA-384 checked against the page's; the digest is
//   made once for each version of the kept file, so every answer after the
//   first looks the file up and compares), its body written out, against a
//   plain read of the file and a write of the same bytes (<= 3x);
// - a history search merging 50 local and 50 builder hits (10 shared),
//   both answers parsed then merged, against parsing both alone (<= 1.5x);
// - the runner on a fake graphify printing 100,000 lines, each line handed
//   to the sink, against `cat` of the same lines through a pipe (<= 2x).
// Exits 1 when an aim is missed.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <limits>
#include <string>

#include "aim.hpp"
#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/testing/testing.hpp"
#include "kg/graphify/home.hpp"
#include "kg/graphify/runner.hpp"
#include "kg/graphify/serve.hpp"
#include "kg/history_local/history_local.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace rez;

namespace {

void write_out(const fs::path& p, const std::string& bytes) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_in(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(p)), '\0');
  i.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A page of Graphify's shape: a head, the library's script tag with its
// integrity and about 2 MB of node data.
std::string graph_page(const std::string& integrity) {
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>graph</title>\n<script src=\"" +
                     std::string(graphify::serve::kLibraryAddress) + "\" integrity=\"" + integrity +
                     "\" crossorigin=\"anonymous\"></script>\n</head>\n<body><div id=\"g\"></div><script>\nconst nodes = [\n";
  for (int i = 0; html.size() < 2 * 1024 * 1024; ++i)
    html += "  {\"id\": " + std::to_string(i) + ", \"label\": \"module_" + std::to_string(i) +
            ".handler\", \"title\": \"src/pkg" + std::to_string(i % 97) + "/module_" + std::to_string(i) +
            ".py\", \"group\": " + std::to_string(i % 12) + "},\n";
  html += "];\n</script></body></html>\n";
  return html;
}

std::string hits_answer(const std::string& side, int from) {
  std::string s = "{\"hits\":[";
  for (int i = 0; i < 50; ++i) {
    const int n = from + i;
    if (i) s += ",";
    s += R"({"ref":"commit:)" + std::to_string(n) + R"(","kind":"commit","title":"Rework the parser for case )" +
         std::to_string(n) + R"(","summary":"Moves the token reader into its own module and keeps the old entry point )"
         R"(for callers","repo":"acme/app","path":"src/parse/reader.rs","occurredAt":)" +
         std::to_string(1760000000 + n) + R"(,"score":0.)" + std::to_string(900 - n) + R"(,"side":")" + side + "\"}";
  }
  return s + "]}";
}

}  // namespace

int main() {
  bench::Aims aims;
  testing::TempDir t;
  const fs::path home = t / "graphify";
  rez::env::set_process("REZ_GRAPHIFY_HOME", home.c_str());

  // The page serve against a plain read and write.
  const fs::path page = home / "web" / "main" / "graph.html";
  // A kept copy of the size of the viewer library's minified build (about half a megabyte).
  std::string library = "/* vis-network */\n";
  while (library.size() < 500 * 1024) library += "function f" + std::to_string(library.size()) + "(a){return a+1}\n";
  testing::write_file(home / "vendor" / std::string(graphify::serve::kLibraryName), library);
  testing::write_file(page, graph_page(graphify::serve::sri_sha384(library)));
  const graphify::serve::Listening state{std::string(48, 'a'), 40123};
  http::Request req;
  req.method = "GET";
  req.path = "/g/" + state.token + "/web/main/graph.html";
  req.query = "theme=light";
  req.headers.set("host", "127.0.0.1:40123");
  const fs::path out = t / "served.html";
  std::size_t served = 0;
  bool themed = true;
  const fs::path plain_out = t / "plain.html";
  auto plain = [&] { write_out(plain_out, read_in(page)); };
  auto serve = [&] {
    auto r = graphify::serve::answer(req, state);
    themed = themed && r.status == 200 && r.body.find("<script id=\"rez-theme\">try{var t='light'") != std::string::npos &&
             r.headers.get("x-graphify-presentation").value_or("") == "library from the local copy; theme=light";
    served = r.body.size();
    write_out(out, r.body);
  };
  // The floor and the serve take turns, so a busy moment of the machine
  // falls on both; the best of each is compared.
  double plain_ms = std::numeric_limits<double>::max(), serve_ms = plain_ms;
  for (int round = 0; round < 40; ++round) {
    plain_ms = std::min(plain_ms, 1000.0 * bench::seconds(plain));
    serve_ms = std::min(serve_ms, 1000.0 * bench::seconds(serve));
  }
  aims.holds("the page is served in the light theme with the kept library", themed);
  std::printf("page serve of a %.1f MB graph.html (light theme, kept library): plain read and write %.2f ms, the answer written "
              "%.2f ms (%.2fx)\n",
              static_cast<double>(served) / (1024.0 * 1024.0), plain_ms, serve_ms, serve_ms / plain_ms);
  aims.at_most("page serve / plain read and write", serve_ms / plain_ms, 3.0);

  // The history search merge against parsing both answers alone.
  const std::string local = hits_answer("local", 0), builder = hits_answer("builder", 40);
  const int reps = 200;
  std::size_t parsed = 0, merged = 0;
  const double parse_ms = bench::best_ms([&] {
    for (int i = 0; i < reps; ++i) {
      auto a = json::parse(local);
      auto b = json::parse(builder);
      parsed = a && b ? 2 : 0;
    }
  });
  const double merge_ms = bench::best_ms([&] {
    for (int i = 0; i < reps; ++i) {
      auto a = json::parse(local);
      auto b = json::parse(builder);
      if (!a || !b) continue;
      const json::Value m = history_local::merge_hits(std::move(*a), std::move(*b), 100);
      const json::Value* hits = m.find("hits");
      merged = hits && hits->is_array() ? hits->as_array().size() : 0;
    }
  });
  aims.holds("both answers parse", parsed == 2);
  aims.holds("the merge keeps 90 distinct hits", merged == 90);
  std::printf("history search, 50 + 50 hits (x%d): parsing both %.3f ms, parsing and merging %.3f ms (%.2fx)\n", reps,
              parse_ms, merge_ms, merge_ms / parse_ms);
  aims.at_most("history search merge / parsing both answers", merge_ms / parse_ms, 1.5);

  // The runner on a fake printing 100,000 lines against cat through a pipe.
  const fs::path lines = t / "lines.txt";
  {
    std::string text;
    for (int i = 0; i < 100000; ++i)
      text += "node " + std::to_string(i) + " src/pkg" + std::to_string(i % 97) + "/module.py community " +
              std::to_string(i % 40) + "\n";
    testing::write_file(lines, text);
  }
  const fs::path fake = graphify::venv_program(home, "graphify");
  testing::write_file(fake, "#!/bin/sh\nexec cat '" + lines.string() + "'\n");
  ::chmod(fake.c_str(), 0755);
  std::size_t catted = 0;
  const double cat_ms = bench::best_ms([&] { catted = testing::run_shell("cat '" + lines.string() + "'").out.size(); },
                                       [] {}, 5);
  graphify::runner::RunSpec spec;
  spec.args = {"query", "every node"};
  spec.cwd = home / "app" / "main";
  spec.application = "app";
  spec.scope = false;
  std::size_t sunk = 0;
  int exit = -1;
  const double run_ms = bench::best_ms(
      [&] {
        sunk = 0;
        auto r = graphify::runner::run_command(home, spec, std::make_shared<std::atomic<bool>>(false),
                                               [&](const std::string&) { ++sunk; });
        exit = r ? r->exit : -1;
      },
      [] {}, 5);
  aims.holds("cat gives the lines", catted > 0);
  aims.holds("the runner's fake exits 0", exit == 0);
  aims.holds("the runner hands on every line", sunk >= 100000);
  std::printf("runner on a fake printing 100,000 lines: cat through a pipe %.2f ms, the runner %.2f ms (%zu lines) "
              "(%.2fx)\n",
              cat_ms, run_ms, sunk, run_ms / cat_ms);
  aims.at_most("runner / cat through a pipe", run_ms / cat_ms, 2.0);
  return aims.exit_code();
}
