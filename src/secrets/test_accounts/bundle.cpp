// The encrypted bundle: every stored test account as one YAML map that sops
// encrypts to the seed key (and any further recipients), the plaintext
// handed to sops on its standard input and never written; and its import,
// decrypted the same way with the seed key, storing what this machine does
// not have yet.
#include <sodium.h>

#include <chrono>
#include <filesystem>

#include "base/filesys/filesys.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "proc/launch/spawn.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "secrets/test_accounts/api.hpp"
#include "secrets/test_accounts/catalog.hpp"

namespace rez::test_accounts {

namespace {

// Each account's key in the bundle is this prefix plus service/name. encrypt_bundle writes it and
// import_bundle strips it, so after a change import would skip the entries of bundles made before.
constexpr std::string_view kBundlePrefix = "rez/test/";

// An age recipient: "age1" and Bech32 letters only.
bool bundle_is_recipient(std::string_view r) {
  // encrypt_bundle joins recipients with commas, and a comma fails the letter check below, so one
  // text cannot pass for two recipients. Only the shape is judged: "age1abc" is refused for its 7
  // characters, while a mistyped key of the right shape goes on to sops.
  if (!r.starts_with("age1") || r.size() < 10 || r.size() > 200) return false;
  for (const char ch : r)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return true;
}

// sops from argv with the input on a pipe; the service's tokens stay out
// of its environment. The extra variables go to it alone.
Result<std::string> bundle_sops(const std::vector<std::string>& args, const std::string& input,
                                std::vector<std::pair<std::string, std::string>> extra_env) {
  auto tool = find_tool("sops", "REZ_SOPS_BIN");
  if (!tool) return std::unexpected(tool.error());
  launch::Command cmd;
  cmd.program = *tool;
  cmd.args = args;
  // SOPS_AGE_KEY stands in this list and is also what import_bundle passes in extra_env, so the
  // removals are added first and the caller's variables after them.
  for (const char* secret : {"MACHINE_TOKEN", "REZ_MACHINE_TOKEN", "REZ_API_TOKEN", "REZ_TERMINAL_TOKEN",
                             "SOPS_AGE_KEY", "SOPS_AGE_KEY_FILE"})
    cmd.env.emplace_back(secret, std::nullopt);
  for (auto& [k, v] : extra_env) cmd.env.emplace_back(k, std::move(v));
  launch::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  limits.max_output = 16u << 20;
  limits.end_job_on_exit = true;
  auto ran = launch::run(std::move(cmd), limits, input);
  for (auto& [k, v] : extra_env) sodium_memzero(v.data(), v.size());
  if (!ran) return fail(*tool + ": " + ran.error());
  if (!ran->status.success()) {
    // A timeout gets its own reason, since sops may have printed nothing by then; otherwise its
    // error output is trimmed and cut to 300 bytes.
    std::string why(ran->timed_out ? "it did not end within 60 s" : ran->err);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (why.size() > 300) why.resize(300);
    // A failed decryption may already have written some plaintext to its output.
    sodium_memzero(ran->out.data(), ran->out.size());
    return fail(std::filesystem::path(*tool).filename().string() + " failed: " + why);
  }
  // The output is a member of ran, so a bare return would copy it and leave a second plaintext
  // that the caller cannot wipe.
  return std::move(ran->out);
}

}  // namespace

// Recipients and seed key are checked before any account is loaded, and the bundle file is touched
// only once sops has succeeded, so a failure up to there leaves the earlier bundle as it was.
Result<json::Value> encrypt_bundle(const std::vector<std::string>& extra_recipients) {
  for (const auto& r : extra_recipients)
    if (!bundle_is_recipient(r)) return fail("'" + r + "' is not an age recipient (age1…)");
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("there is no seed key yet — make it first");
  // Encrypting needs only the public recipient, so the secret half is wiped at once; do not use
  // value below this line.
  sodium_memzero((*key)->value.data(), (*key)->value.size());
  std::string recipients = (*key)->recipient;
  for (const auto& r : extra_recipients) recipients += "," + r;

  // Quoted keys and values: JSON's strings are YAML's double-quoted ones.
  std::string yaml;
  std::size_t entries = 0;
  for (const auto& row : catalog()) {
    // Os rows do go into the bundle, although import_bundle skips them.
    if (row.how == TestAccountHow::People) continue;
    auto stored = load_account(std::string(row.service), std::string(row.name));
    if (!stored) {
      // By now the text may hold the accounts of earlier rows in the clear.
      sodium_memzero(yaml.data(), yaml.size());
      return std::unexpected(stored.error());
    }
    if (!*stored || (*stored)->fields.empty()) continue;
    // An account becomes a top-level key with its fields indented below it:
    // "rez/test/github/token": and then "token": "abc" two spaces in.
    yaml += json::write(json::Value(std::string(kBundlePrefix) + std::string(row.service) + "/" +
                                    std::string(row.name))) +
            ":\n";
    // Taken by non-const reference so that each value can be wiped as soon as it is in the YAML
    // text.
    for (auto& [k, v] : (*stored)->fields) {
      yaml += "  " + json::write(json::Value(k)) + ": " + json::write(json::Value(v)) + "\n";
      sodium_memzero(v.data(), v.size());
    }
    ++entries;
  }
  if (entries == 0) return fail("there are no stored test accounts to put in a bundle");
  // /dev/stdin has no file extension for sops to tell the format from, so both types are named.
  auto out = bundle_sops({"--encrypt", "--age", recipients, "--input-type", "yaml", "--output-type", "yaml",
                          "/dev/stdin"},
                         yaml, {});
  // Wiped before the result is looked at, so that success and failure are both covered.
  sodium_memzero(yaml.data(), yaml.size());
  if (!out) return std::unexpected(out.error());
  const auto path = bundle_path();
  if (int rc = filesys::make_dirs(path.parent_path(), 0700); rc != 0)
    return fail("could not make " + path.parent_path().string() + ": " + filesys::os_error(rc));
  if (auto ok = paths::write_atomic(path, *out, 0600); !ok) return std::unexpected(ok.error());
  json::Array listed;
  listed.push_back(json::Value((*key)->recipient));
  for (const auto& r : extra_recipients) listed.push_back(json::Value(r));
  return json::Value(json::Object{{"path", path.string()},
                                  {"entries", entries},
                                  {"recipients", json::Value(std::move(listed))},
                                  {"bytes", out->size()}});
}

Result<json::Value> import_bundle(const std::string& content) {
  if (content.empty()) return fail("the bundle is empty");
  auto key = load_seed_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail("there is no seed key yet — make it first");
  // JSON is asked for because json::parse reads the result, though the bundle itself is YAML. The
  // key travels in the environment, not in the arguments, which other processes can list.
  auto out = bundle_sops({"--decrypt", "--input-type", "yaml", "--output-type", "json", "/dev/stdin"}, content,
                         {{"SOPS_AGE_KEY", (*key)->value}});
  sodium_memzero((*key)->value.data(), (*key)->value.size());
  if (!out) return std::unexpected(out.error());
  auto parsed = json::parse(*out);
  sodium_memzero(out->data(), out->size());
  if (!parsed || !parsed->is_object()) return fail("the decrypted bundle is not a map of test accounts");
  json::Array stored, kept, skipped;
  for (const auto& [path, value] : parsed->as_object()) {
    // sops keeps its own metadata under this key; it is no account and is not reported as skipped.
    if (path == "sops") continue;
    std::string_view rest(path);
    // For "rez/test/github/token" the prefix is 9 characters and the next slash is at 15, which
    // gives service "github" and name "token". Without the prefix or that slash both stay empty,
    // no row matches, and the path is skipped.
    const auto slash = rest.starts_with(kBundlePrefix) ? rest.find('/', kBundlePrefix.size()) : std::string_view::npos;
    const std::string service(slash == std::string_view::npos ? "" : rest.substr(kBundlePrefix.size(), slash - kBundlePrefix.size()));
    const std::string name(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
    const TestAccountSpec* row = find_spec(service, name);
    if (!row || row->how == TestAccountHow::People || row->how == TestAccountHow::Os) {
      skipped.push_back(json::Value(path));
      continue;
    }
    std::map<std::string, std::string> fields;
    // A bare string becomes the single field "value". In a map, a number such as 3 is kept as the
    // text "3". Other shapes leave fields empty, which store_account refuses below.
    if (value.is_string()) {
      fields["value"] = value.as_string();
    } else if (value.is_object()) {
      for (const auto& [k, v] : value.as_object()) fields[k] = v.is_string() ? v.as_string() : json::write(v);
    }
    const std::string id = service + "/" + name;
    auto have = load_account(service, name);
    if (!have) return std::unexpected(have.error());
    // What is stored here wins over the bundle, even when it has expired, as the expiry is not
    // looked at.
    if (*have) {
      kept.push_back(json::Value(id));
      continue;
    }
    // The bundle carries fields only, so an account's expiry and original source do not survive
    // the trip.
    auto put = store_account(service, name, fields, "seeded", std::nullopt);
    for (auto& [k, v] : fields) sodium_memzero(v.data(), v.size());
    // The case is told by the wording "nothing to store" in store_account's message; the two must
    // change together.
    if (!put) {
      // A field-less entry is no account; a vault that refuses is the error.
      if (put.error().message.find("nothing to store") != std::string::npos) {
        skipped.push_back(json::Value(path));
        continue;
      }
      // Accounts stored before this failure stay; a second import finds them and lists them as
      // kept.
      return std::unexpected(put.error());
    }
    stored.push_back(json::Value(id));
  }
  return json::Value(json::Object{{"stored", json::Value(std::move(stored))},
                                  {"kept", json::Value(std::move(kept))},
                                  {"skipped", json::Value(std::move(skipped))}});
}

}  // namespace rez::test_accounts
