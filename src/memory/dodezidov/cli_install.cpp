/*
 * Puts an executable in place by downloading a pinned installer script, checking its digest and
 * running it under a time limit, then writes that program's JSON profile. install_cli drives it
 * all: an executable already there leads straight to the profile; otherwise settings, download,
 * digest check, private copy and run follow in that order, and a failed step ends the call with an
 * error. Both successful ways end in the same lambda, which calls write_profile, so a key that
 * reached the vault later is picked up by the next call.
 */
#include "memory/dodezidov/cli_install.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "memory/dodezidov/engine_service.hpp"
#include "service/daemon/http_client.hpp"
#include "storedb/containers/containers.hpp"

namespace rez::dodezidov {

namespace fs = std::filesystem;

namespace {

// Lower-case hex, two digits a byte with the high half first: 0xAF gives "af". A SHA-256 digest is
// 32 bytes, so the text has 64 characters.
std::string sha256_of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::optional<std::string> setting(const char* name) {
  auto v = env::text(name);
  if (!v) return std::nullopt;
  std::string t = *v;
  // Whitespace goes from the middle as well as the ends, so a pin pasted with a line break inside
  // still compares equal.
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  if (t.empty()) return std::nullopt;
  return t;
}

// The profile that points the program at this machine's engine with the
// tenant key: none while the engine has no key yet (before its install).
Result<std::optional<fs::path>> write_profile() {
  auto key = engine::vault_entry("dodezidov", "tenant_api_key");
  if (!key) return std::unexpected(key.error());
  // An empty key counts as blank too, since all_of holds on an empty range.
  if (!*key || std::all_of((*key)->begin(), (*key)->end(), [](unsigned char c) { return std::isspace(c); }))
    return std::optional<fs::path>();
  const fs::path folder = profile_path().parent_path();
  if (auto made = paths::create_dirs(folder, true); !made) return std::unexpected(made.error());
  json::Object o;
  o.push_back("name", std::string(kProfileName));
  o.push_back("apiUrl", "http://127.0.0.1:" + std::to_string(engine::ports().api));
  o.push_back("apiKey", **key);
  if (auto w = paths::write_atomic(profile_path(), json::write_pretty(json::Value(std::move(o))) + "\n", 0600); !w)
    return std::unexpected(w.error());
  return std::optional<fs::path>(profile_path());
}

}  // namespace

fs::path profile_path() {
  return paths::xdg_config_home() / "dodezidov" / "profiles" / (std::string(kProfileName) + ".json");
}

Result<json::Value> install_cli() {
  const fs::path bin_dir = paths::home_dir() / ".local/bin";
  const fs::path program = bin_dir / "dodezidov";
  auto answer = [&](bool ran) -> Result<json::Value> {
    auto profile = write_profile();
    // The program stays in place when this fails, so the next call takes the early way and tries
    // the profile again.
    if (!profile) return fail("the program is installed, but its profile was not written: " + profile.error().message);
    json::Object o;
    o.push_back("path", program.string());
    o.push_back("installed", true);
    o.push_back("ran", ran);
    o.push_back("profile", *profile ? json::Value((*profile)->string()) : json::Value());
    return json::Value(std::move(o));
  };
  // A file without the execute bit does not count as installed and leads on to the download.
  if (::access(program.c_str(), X_OK) == 0) return answer(false);
  const auto url = setting("REZ_DODEZIDOV_CLI_URL");
  auto pin = setting("REZ_DODEZIDOV_CLI_SHA256");
  if (!url || !pin)
    return fail("the memory engine's command-line installer runs only when it is pinned: set REZ_DODEZIDOV_CLI_URL "
                "to the installer's address and REZ_DODEZIDOV_CLI_SHA256 to its SHA-256, then retry");
  // sha256_of writes lower case, so a pin given as "AB12..." has to be folded before the two are
  // compared.
  std::transform(pin->begin(), pin->end(), pin->begin(), [](unsigned char c) { return std::tolower(c); });
  auto client = daemon::HttpClient::make(std::chrono::seconds(10), std::chrono::seconds(120), 8u << 20);
  if (!client) return fail("the installer cannot be downloaded from here: the HTTP client is not available");
  daemon::HttpExchange x;
  x.url = *url;
  auto got = client->send(x);
  if (!got) return fail("downloading the installer from " + *url + " failed: " + got.error().text);
  if (got->status != 200 || !got->body_whole)
    return fail("downloading the installer from " + *url + " answered HTTP " + std::to_string(got->status));
  // The digest is taken from the buffer that is later written as the script, and before anything
  // of it reaches the disk.
  const std::string sum = sha256_of(got->body);
  if (sum != *pin)
    return fail("the installer downloaded from " + *url + " has SHA-256 " + sum + ", not the pinned " + *pin +
                "; nothing was run");
  // A private copy the installer runs from: the bytes checked are the bytes run.
  const fs::path folder = paths::home_dir() / ".cache/rez-dodezidov-cli";
  if (auto made = paths::create_dirs(folder, true); !made) return std::unexpected(made.error());
  const fs::path script = folder / "install.sh";
  if (auto w = paths::write_atomic(script, got->body, 0700); !w) return std::unexpected(w.error());
  if (auto made = paths::create_dirs(bin_dir); !made) return std::unexpected(made.error());
  // The word "install" becomes $0, the program folder $1 and the script $2. Passing the paths as
  // arguments instead of pasting them into the command keeps a home folder with spaces or quotes
  // in one piece.
  auto ran = containers::run_timed("/bin/sh", {"-c",
                                               "export INSTALL_DIR=\"$1\" BIN_DIR=\"$1\" PATH=\"$1:$PATH\" "
                                               "SUDO_ASKPASS=/bin/false; exec bash \"$2\"",
                                               "install", bin_dir.string(), script.string()},
                                   std::nullopt, std::chrono::seconds(300));
  std::error_code ec;
  // Removed before the outcome is looked at, so a failed run leaves no script behind either; a
  // failed removal is ignored through ec.
  fs::remove(script, ec);
  if (!ran) return std::unexpected(ran.error());
  if (!ran->success) return fail("the installer failed: " + containers::first_nonempty_line(ran->output));
  // A successful exit is not proof enough: the installer may have put the program elsewhere, so
  // the same test as at the start is made again.
  if (::access(program.c_str(), X_OK) != 0)
    return fail("the installer ran but " + program.string() + " is not there: " +
                containers::first_nonempty_line(ran->output));
  return answer(true);
}

}  // namespace rez::dodezidov
