#include "control/machine_token/machine_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"

namespace rez::machine_token {
namespace {

constexpr std::string_view kName = "MACHINE_TOKEN";

std::mutex g_mu;
bool g_loaded = false;
std::optional<std::string> g_token;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> file_entry(std::string_view name, const std::filesystem::path& file) {
  auto text = read_whole(file);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  const json::Value* e = v->find(name);
  if (!e || !e->is_string() || blank(e->as_string())) return std::nullopt;
  return e->as_string();
}

}  // namespace

std::filesystem::path secrets_file() { return paths::rez_config_dir() / "secrets.json"; }

std::optional<std::string> lookup(std::string_view name, const std::filesystem::path& file) {
  std::string var(name);
  if (const char* env = std::getenv(var.c_str()); env && !blank(env)) return std::string(env);
  return file_entry(name, file);
}

std::optional<std::string> current() {
  if (const char* env = std::getenv("MACHINE_TOKEN"); env && !blank(env)) return std::string(env);
  std::lock_guard lk(g_mu);
  if (!g_loaded) {
    g_token = file_entry(kName, secrets_file());
    g_loaded = true;
  }
  return g_token;
}

void reload() {
  std::lock_guard lk(g_mu);
  g_loaded = false;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool matches(std::string_view candidate) {
  auto tok = current();
  return tok && equal_constant_time(*tok, candidate);
}

Result<Ensured> ensure(const std::filesystem::path& file) {
  if (auto have = lookup(kName, file)) return Ensured{*have, std::nullopt};
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("the system's random source failed");
  static const char* hex = "0123456789abcdef";
  Ensured out;
  for (unsigned char b : raw) {
    out.token += hex[b >> 4];
    out.token += hex[b & 15];
  }
  // Keep every other entry of the file; a file that is not a JSON object is
  // left alone rather than overwritten.
  json::Object doc;
  if (auto text = read_whole(file); text && !blank(*text)) {
    auto v = json::parse(*text);
    if (!v || !v->is_object()) {
      out.store_error = file.string() + " is not a JSON object";
      return out;
    }
    doc = v->as_object();
  }
  doc.set(std::string(kName), out.token);
  if (auto s = paths::create_dirs(file.parent_path(), /*private_folder=*/true); !s) {
    out.store_error = s.error().message;
    return out;
  }
  ::chmod(file.parent_path().c_str(), 0700);
  if (auto s = paths::write_atomic(file, json::write_pretty(json::Value(std::move(doc))) + "\n", 0600); !s) {
    out.store_error = s.error().message;
    return out;
  }
  if (file == secrets_file()) reload();
  return out;
}

}  // namespace rez::machine_token
