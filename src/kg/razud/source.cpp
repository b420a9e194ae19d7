#include "kg/razud/source.hpp"

#include <fstream>
#include <sstream>

#include "base/json/record.hpp"
#include "base/time/time.hpp"
#include "kg/razud/concepts.hpp"
#include "kg/razud/links.hpp"
#include "service/logs/logs.hpp"
#include "kg/razud/razud.hpp"
#include "kg/razud/records.hpp"

namespace rez::razud {

Result<SourceOutput> build_source(const SourceInput& in) {
  if (!in.repo) return fail("razud: this project has no repository to index");
  const std::filesystem::path repo = *in.repo;
  RazudCursor cursor = read_cursor(in.previous_cursor);
  const auto wiring_file = wiring_path(repo);
  std::optional<std::vector<std::string>> changed;
  if (in.changed && !in.changed->empty()) {
    changed = *in.changed;
    for (auto& p : *changed)
      for (char& c : p)
        if (c == '\\') c = '/';
  }
  std::error_code ec;
  bool run = true;
  if (!changed && std::filesystem::exists(wiring_file, ec)) {
    const auto digest = file_digest(wiring_file);
    if (digest == cursor.wiringDigest) run = false;
  }
  SourceOutput out;
  if (run) {
    BuildOptions o = in.options;
    o.deep = false;
    o.deep_env.reset();
    if (in.deep_wanted && in.deep_key_ref && in.read_key) {
      auto key = in.read_key(*in.deep_key_ref);
      if (key) {
        o.deep = true;
        o.deep_env = DeepEnv{in.deep_provider, in.deep_model, std::move(*key), in.deep_base_url};
      } else {
        out.warnings.push_back("razud: deep summaries are on, but key '" + *in.deep_key_ref + "' could not be read (" +
                               key.error().message + ") \u2014 building without them this run");
      }
    }
    auto rec = run_build(repo, o);
    LastBuildMarker m;
    m.at = time::now_rfc3339();
    if (rec) {
      m.ms = rec->ms;
      m.nodes = rec->nodes;
      m.edges = rec->edges;
      m.deep = rec->deep;
      m.ok = true;
    } else {
      m.error = rec.error().message;
    }
    write_last_build(in.root, in.project_id, m);
    if (!rec) return fail("razud build: " + rec.error().message);
    out.ran_tool = true;
    if (o.deep) cursor.deepAt = time::now_rfc3339();
  }
  std::ifstream f(wiring_file, std::ios::binary);
  if (!f) return fail("reading " + wiring_file.string() + ": cannot open the file");
  std::ostringstream text;
  text << f.rdbuf();
  auto wiring = read_wiring(wiring_file, text.str());
  if (!wiring) return std::unexpected(wiring.error());
  const LinkCounts links = augment(repo, *wiring);
  logs::info_with_details("razud", repo.string() + ": " + std::to_string(links.imports_resolved) + " imports resolved, " +
                                       std::to_string(links.symbols_added) + " values and tests added as symbols, " +
                                       std::to_string(links.import_edges) + " named-import edges");
  CodePartInput part{repo, in.project_id, changed, in.node_exists, {}, links.imports_resolved};
  code_part(part, *wiring, out.batch, out.warnings);
  concept_part(repo, path_name_map(*wiring), out.batch, out.warnings);
  if (!changed) out.batch.complete_for_source = "razud";
  RazudCursor next;
  next.pin = std::string(kPin);
  next.wiringDigest = file_digest(wiring_file);
  next.deepAt = cursor.deepAt;
  next.files = file_hashes(*wiring);
  out.cursor = json::to_value(next);
  return out;
}

}  // namespace rez::razud
