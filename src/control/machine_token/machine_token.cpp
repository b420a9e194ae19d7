#include "control/machine_token/machine_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/text/text.hpp"

namespace rez::machine_token {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kName = "MACHINE_TOKEN";

std::mutex g_mu;
bool g_loaded = false;
std::optional<std::string> g_token;

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The secrets file as the rule for secrets files reads it: never through a
// symbolic link, never another user's, tightened to 0600 when loose.
struct Doc {
  std::optional<json::Object> object;  // none: no file, or an empty one
  bool tightened = false;
};

Result<Doc> read_doc(const fs::path& file) {
  auto read = paths::read_private_file(file);
  if (!read) return fail(read.error().message);
  Doc d;
  d.tightened = read->tightened;
  if (!read->bytes || blank(*read->bytes)) return d;
  // A file that cannot be used as it is, is left as it is: it may hold
  // other secrets, and the person decides what becomes of it.
  const std::string left = "; it is left as it is: mend it or move it away, then start kivd again";
  auto v = json::parse(*read->bytes);
  if (!v) return fail(file.string() + " is not JSON (" + v.error().text() + ")" + left);
  if (!v->is_object()) return fail(file.string() + " is not a JSON object" + left);
  d.object = std::move(v->as_object());
  return d;
}

std::optional<std::string> entry_of(const Doc& d, std::string_view name) {
  if (!d.object) return std::nullopt;
  const json::Value* e = d.object->find(name);
  if (!e || !e->is_string() || blank(e->as_string())) return std::nullopt;
  return e->as_string();
}

std::optional<std::string> file_entry(std::string_view name, const fs::path& file) {
  auto d = read_doc(file);
  if (!d) return std::nullopt;
  return entry_of(*d, name);
}

std::optional<std::string> env_value(std::string_view name) {
  std::string var(name);
  if (const char* env = std::getenv(var.c_str()); env && !blank(env)) return std::string(env);
  return std::nullopt;
}

}  // namespace

std::filesystem::path secrets_file() { return paths::rez_config_dir() / "secrets.json"; }

std::optional<std::string> lookup(std::string_view name, const std::filesystem::path& file) {
  if (auto env = env_value(name)) return env;
  return file_entry(name, file);
}

std::optional<std::string> current() {
  if (auto env = env_value(kName)) return env;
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
  Ensured out;
  auto doc = read_doc(file);
  if (doc && doc->tightened) out.notes.push_back(file.string() + " was readable by others; its mode is now 0600");
  if (auto env = env_value(kName)) {
    out.token = *env;
    return out;
  }
  if (doc) {
    if (auto have = entry_of(*doc, kName)) {
      if (text::trim(*have).size() != have->size())
        out.notes.push_back("the MACHINE_TOKEN in " + file.string() +
                            " has white space around it; it is used as stored, white space included, so a client "
                            "must send it too: remove the white space from the file and start kivd again");
      out.token = std::move(*have);
      return out;
    }
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("the system's random source failed");
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : raw) {
    out.token += hex[b >> 4];
    out.token += hex[b & 15];
  }
  if (!doc) {
    out.store_error = doc.error().message;
    return out;
  }
  json::Object content = doc->object ? std::move(*doc->object) : json::Object{};
  content.set(std::string(kName), out.token);
  const fs::path folder = file.parent_path();
  if (auto ec = paths::create_private_dirs(folder)) {
    out.store_error = "create " + folder.string() + ": " + ec.message() +
                      "; make the folder yours and writable, then start kivd again";
    return out;
  }
  ::chmod(folder.c_str(), 0700);
  if (auto s = paths::write_atomic(file, json::write_pretty(json::Value(std::move(content))) + "\n", 0600); !s) {
    out.store_error = s.error().message + "; make " + folder.string() + " writable for you, then start kivd again";
    return out;
  }
  if (file == secrets_file()) reload();
  return out;
}

}  // namespace rez::machine_token
