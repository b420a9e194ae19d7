#include "project/app_scan/census.hpp"

#include <chrono>
#include <set>

#include "base/text/text.hpp"

namespace rez::app_scan {

namespace {

constexpr std::uint64_t kLargeCensus = 524'288;
constexpr std::uint64_t kMaxFilesCensus = 400'000;
constexpr auto kMaxTimeCensus = std::chrono::seconds(20);

constexpr std::string_view kCode[] = {"ts",  "tsx", "js",    "jsx",   "mjs",    "cjs",   "rs",    "py",  "go",
                                      "java", "kt", "kts",   "rb",    "php",    "c",     "cc",    "cpp", "cxx",
                                      "h",   "hpp", "cs",    "swift", "dart",   "vue",   "svelte", "astro", "scala",
                                      "sh",  "bash", "zsh",  "lua",   "ex",     "exs"};
constexpr std::string_view kOther[] = {"json", "yaml", "yml", "toml", "sql", "graphql", "gql", "proto", "tf",
                                       "md",   "mdx",  "html", "css", "scss", "xml",   "gradle", "dockerfile", "makefile"};
constexpr std::string_view kNeverEntered[] = {
    "node_modules", "target", "dist",   "build", ".git",  "vendor", ".next",   ".nuxt",  ".svelte-kit",
    "__pycache__",  ".venv",  "venv",   ".cache", "coverage", ".turbo", ".gradle", "Pods", ".dart_tool",
    ".idea",        ".vscode", ".ssh",  ".aws",  ".gnupg", ".kube",  ".docker", ".azure", ".password-store"};

template <std::size_t N>
bool in_census(const std::string_view (&list)[N], std::string_view v) {
  for (auto x : list)
    if (x == v) return true;
  return false;
}

}  // namespace

json::Value SourceCensus::to_json() const {
  json::Object langs;
  for (const auto& [k, n] : languages) langs.push_back(k, n);
  json::Object o;
  o.push_back("files", files);
  o.push_back("bytes", bytes);
  o.push_back("codeFiles", code_files);
  o.push_back("codeBytes", code_bytes);
  o.push_back("large", large);
  o.push_back("secretLike", secret_like);
  o.push_back("languages", std::move(langs));
  o.push_back("truncated", truncated);
  o.push_back("missingSources", missing_sources);
  o.push_back("refusedSources", refused_sources);
  return json::Value(std::move(o));
}

bool is_secret_file(std::string_view raw) {
  const std::string n = text::ascii_lower(raw);
  auto ends = [&](std::string_view s) { return n.ends_with(s); };
  if (n.starts_with(".env") && !ends(".example") && !ends(".sample") && !ends(".template")) return true;
  for (std::string_view s : {".env", ".pem", ".key", ".p12", ".pfx", ".kdbx", ".jks", ".keystore", ".p8", ".ppk",
                             ".tfvars", ".tfstate"})
    if (ends(s)) return true;
  for (std::string_view s : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "service-account"})
    if (n.starts_with(s)) return true;
  if (n.find("secret") != std::string::npos) return true;
  for (std::string_view s : {".npmrc", ".netrc", ".pgpass", ".pypirc", ".htpasswd", "credentials", ".git-credentials",
                             "credentials.json"})
    if (n == s) return true;
  return false;
}

bool never_entered(std::string_view folder_name) { return in_census(kNeverEntered, folder_name); }

bool enters_folder(const fs::directory_entry& e) {
  std::error_code ec;
  if (e.is_symlink(ec) || !e.is_directory(ec)) return true;
  return !never_entered(e.path().filename().string());
}

SourceCensus census_sources(const std::vector<CensusSource>& sources, const FolderGuard& allowed) {
  const auto start = std::chrono::steady_clock::now();
  SourceCensus c;
  std::set<fs::path> seen;
  for (const auto& s : sources) {
    std::error_code ec;
    if (!s.enabled || !fs::is_directory(s.root, ec)) {
      ++c.missing_sources;
      continue;
    }
    fs::path root = fs::canonical(s.root, ec);
    if (ec) root = s.root;
    if (allowed && !allowed(root)) {
      ++c.refused_sources;
      continue;
    }
    std::vector<fs::path> starts;
    if (s.folders.empty()) starts.push_back(root);
    for (const auto& f : s.folders) starts.push_back(root / f);
    for (const auto& from : starts) {
      std::error_code wec;
      for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, wec), end;
           !wec && it != end; it.increment(wec)) {
        if (!enters_folder(*it)) {
          it.disable_recursion_pending();
          continue;
        }
        std::error_code fec;
        if (it->is_symlink(fec) || !it->is_regular_file(fec)) continue;
        if (c.files >= kMaxFilesCensus || std::chrono::steady_clock::now() - start > kMaxTimeCensus) {
          c.truncated = true;
          return c;
        }
        if (!seen.insert(it->path()).second) continue;
        const std::string name = it->path().filename().string();
        if (is_secret_file(name)) {
          ++c.secret_like;
          continue;
        }
        std::string ext = it->path().extension().string();
        const std::string key = text::ascii_lower(ext.empty() ? name : ext.substr(1));
        const bool code = in_census(kCode, key);
        if (!code && !in_census(kOther, key)) continue;
        const auto size = it->file_size(fec);
        const std::uint64_t bytes = fec ? 0 : size;
        if (bytes > kLargeCensus) {
          ++c.large;
          continue;
        }
        ++c.files;
        c.bytes += bytes;
        if (code) {
          ++c.code_files;
          c.code_bytes += bytes;
        }
        ++c.languages[key];
      }
    }
  }
  return c;
}

}  // namespace rez::app_scan
