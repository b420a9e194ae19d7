/*
 * Runs the razud command on a repository and turns what it prints into records. A build goes from
 * checked arguments through a captured child process to node and edge counts, and a failure
 * carries the tail of the error text instead. The page export takes the same route with a fixed
 * time limit. The marker functions keep the outcome of the last build in the project's folder;
 * run_build does not write it, so a caller does that itself.
 */
#include "kg/razud/build.hpp"

#include <cctype>
#include <chrono>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/razud/razud.hpp"
#include "proc/launch/spawn.hpp"
#include "v2/project_records/ids.hpp"
#include "service/logs/logs.hpp"

namespace rez::razud {

namespace {

// Splits on runs of white space, so no empty word comes out. The cast to unsigned char is needed
// because isspace is undefined for negative char values, which UTF-8 bytes can be.
std::vector<std::string> build_words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

}  // namespace

// The field table is made once, on first use. A marker without an error is written without that
// key.
const json::Record<LastBuildMarker>& LastBuildMarker::json_record() {
  static const auto r = json::record<LastBuildMarker>(
      "LastBuildMarker", json::field("at", &LastBuildMarker::at), json::field("ms", &LastBuildMarker::ms),
      json::field("nodes", &LastBuildMarker::nodes), json::field("edges", &LastBuildMarker::edges),
      json::field("deep", &LastBuildMarker::deep), json::field("ok", &LastBuildMarker::ok),
      json::field("error", &LastBuildMarker::error).skip_if_empty());
  return r;
}

std::string output_tail(std::string_view out) {
  // The cut counts bytes and may fall inside a character, so it comes before the lossy decoding,
  // which deals with the broken start.
  if (out.size() >= 2000) out = out.substr(out.size() - 2000);
  return std::string(text::trim(text::lossy_utf8(out)));
}

std::optional<std::string> parse_version(std::string_view text) {
  for (auto w : build_words(text)) {
    std::size_t i = 0;
    while (i < w.size() && w[i] == 'v') ++i;
    // "v0.16.0," loses its "v" here and its comma below, giving "0.16.0". A word such as "16" has
    // no dot and is passed over.
    w = w.substr(i);
    if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0])) || w.find('.') == std::string::npos) continue;
    while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.pop_back();
    return w;
  }
  return std::nullopt;
}

// Reads the first word alone, so " 1,234 nodes" gives 1234. A sign with no digits, a minus or a
// trailing letter gives nothing, not a partial number.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  auto words = build_words(text);
  if (words.empty()) return std::nullopt;
  std::string w;
  for (char c : words[0])
    if (c != ',') w += c;
  if (!w.empty() && w[0] == '+') w.erase(0, 1);
  if (w.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : w) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap unnoticed. For
    // 18446744073709551616 the last step has n = 1844674407370955161 and d = 6; the bound is
    // 1844674407370955160, so the number is refused, while a last digit of 5 still fits.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Goes through the output line by line. A later line with the same label replaces the earlier
// count, and a count that cannot be read leaves the slot as it was.
std::pair<std::uint64_t, std::uint64_t> summary_counts(std::string_view out) {
  std::uint64_t nodes = 0, edges = 0;
  std::size_t start = 0;
  // The bound includes the size itself, since after a final newline start equals it; substr then
  // gives an empty line and the loop breaks.
  while (start <= out.size()) {
    const auto nl = out.find('\n', start);
    std::string_view line = text::trim(out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    for (auto [label, slot] : {std::pair<std::string_view, std::uint64_t*>{"nodes:", &nodes}, {"edges:", &edges}})
      if (line.starts_with(label))
        if (auto n = parse_count(line.substr(label.size()))) *slot = *n;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {nodes, edges};
}

Result<std::vector<std::string>> build_args(const std::filesystem::path& repo, const BuildOptions& o) {
  std::vector<std::string> args{"build", repo.string(), "--no-ignore"};
  if (o.deep) {
    args.emplace_back("--deep");
    args.emplace_back("--allow-partial");
  }
  if (o.lsp) args.emplace_back("--lsp");
  if (o.follow_submodules) args.emplace_back("--follow-submodules");
  if (o.workers) {
    args.emplace_back("-j");
    args.emplace_back(std::to_string(*o.workers));
  }
  for (auto [flag, dirs] : {std::pair<const char*, const std::vector<std::string>*>{"--include-dir", &o.include_dirs},
                            {"--only-dir", &o.only_dirs}})
    for (const auto& d : *dirs) {
      // The checked text is passed on, not the caller's: " lib " becomes "lib". The first refused
      // folder ends the whole call, so no run starts with part of the list.
      auto checked = check_repo_path(d);
      if (!checked) return std::unexpected(checked.error());
      args.emplace_back(flag);
      args.push_back(std::move(*checked));
    }
  return args;
}

Result<BuildRecord> run_build(const std::filesystem::path& repo, const BuildOptions& o) {
  auto args = build_args(repo, o);
  if (!args) return std::unexpected(args.error());
  launch::Command cmd(program(), std::move(*args));
  cmd.cwd = repo;
  prepare_env(cmd);
  // These come after prepare_env so that it cannot undo them. Settings given without the deep
  // option are ignored.
  if (o.deep && o.deep_env) {
    cmd.set_env("RAZUD_PROVIDER", o.deep_env->provider);
    cmd.set_env("RAZUD_MODEL", o.deep_env->model);
    cmd.set_env("RAZUD_API_KEY", o.deep_env->api_key);
    if (o.deep_env->base_url) cmd.set_env("RAZUD_BASE_URL", *o.deep_env->base_url);
  }
  logs::info_with_details("razud", "razud build started on " + repo.string());
  // The steady clock keeps the duration right when the system time is changed during a build.
  const auto t0 = std::chrono::steady_clock::now();
  auto ran = run_captured(std::move(cmd), o.limit);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (!ran) return std::unexpected(ran.error());
  const std::string tail = output_tail(ran->err);
  // The time limit is tested before success, so a run that was cut off is reported as a timeout
  // and not as an ordinary failure.
  if (ran->timed_out)
    return fail("razud build timed out after " + std::to_string(o.limit.count()) + "s on " + repo.string() +
                " \u2014 stderr tail: " + tail);
  if (!ran->success)
    return fail("razud build failed on " + repo.string() + " \u2014 stderr tail: " + tail);
  const auto [nodes, edges] = summary_counts(text::lossy_utf8(ran->out));
  logs::info_with_details("razud", "razud build ended on " + repo.string() + " after " + std::to_string(ms) + " ms");
  // A record is returned for a successful run alone, hence the fixed true; the other endings leave
  // as errors above.
  return BuildRecord{ms, nodes, edges, o.deep, true};
}

Result<std::filesystem::path> export_viz(const std::filesystem::path& repo, const std::filesystem::path& folder,
                                         const std::string& title, const std::vector<std::string>& tabs) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("creating " + folder.string() + ": " + ec.message());
  std::vector<std::string> args{"viz", repo.string(), "--export", folder.string(), "--title", title};
  if (!tabs.empty()) {
    std::string joined;
    // The comma goes before each name but the first: {"a", "b"} becomes "a,b".
    for (const auto& t : tabs) joined += (joined.empty() ? "" : ",") + t;
    args.emplace_back("--tabs");
    args.push_back(std::move(joined));
  }
  launch::Command cmd(program(), std::move(args));
  cmd.cwd = repo;
  prepare_env(cmd);
  logs::info_with_details("razud", "razud viz " + repo.string() + " --export " + folder.string());
  auto ran = run_captured(std::move(cmd), std::chrono::seconds(120));
  if (!ran) return std::unexpected(ran.error());
  if (ran->timed_out) return fail("razud viz timed out after 120s on " + repo.string());
  if (!ran->success) return fail("razud viz failed on " + repo.string() + ": " + output_tail(ran->err + ran->out));
  const auto page = folder / "index.html";
  // An exit without error is not enough: the caller is handed this path, so the page must be
  // there.
  if (!std::filesystem::exists(page, ec)) return fail("razud viz reported success but " + page.string() + " is missing");
  return page;
}

std::optional<LastBuildMarker> last_build_marker(const std::filesystem::path& root, std::string_view project_id) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return std::nullopt;
  // Reads at most 1 MiB. An unreadable file, bad UTF-8 and bad JSON all end as no marker, so
  // callers cannot tell them from a project that was never built.
  auto read = filesys::read_regular(*dir / "kg" / "razud-last-build.json", 1u << 20, false);
  if (!read.bytes || !text::valid_utf8(*read.bytes)) return std::nullopt;
  auto marker = json::read<LastBuildMarker>(*read.bytes);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

void write_last_build(const std::filesystem::path& root, std::string_view project_id, const LastBuildMarker& m) {
  auto dir = project::project_dir(root, project_id);
  if (!dir) return;
  std::error_code ec;
  // Must come before the write, which makes missing parent folders and would bring a deleted
  // project's folder back.
  if (!std::filesystem::is_directory(*dir, ec)) return;  // the project was deleted: no folder made again
  (void)project::write_file_mkdirs(*dir / "kg" / "razud-last-build.json", json::write_pretty(json::to_value(m)));
}

}  // namespace rez::razud
