/*
 * Checks a branch name, renders the GitHub Actions workflow that deploys on pushes to it, writes
 * that text into a repository folder, and stores the Cloudflare credentials as repository secrets
 * by running `gh`. The branch goes into the YAML unquoted and the writer does not check it, so a
 * caller has to pass the name through the branch rule first. The secret calls block until `gh`
 * ends or reaches its limit, and answer with a flag that gives no cause.
 */
#include "providers/deploy_cicd/deploy_cicd.hpp"

#include <chrono>

#include "base/paths/paths.hpp"
#include "base/text/text.hpp"
#include "proc/launch/spawn.hpp"

namespace rez::deploy_cicd {

namespace {

// gh talks to GitHub; a call that never ends is ended here.
constexpr std::chrono::seconds kGhLimit{120};

// The value goes in on standard input, so it does not show in the argument list of the process. A
// failed start, a time-out and a non-zero exit all come back as the same false.
bool set_secret(std::string_view repository, const char* name, const std::string& value) {
  launch::Command cmd("gh", {"secret", "set", name, "--repo", std::string(repository)});
  cmd.in = launch::Stdio::Pipe;
  cmd.new_session = true;
  launch::RunLimits limits;
  limits.timeout = kGhLimit;
  auto r = launch::run(std::move(cmd), limits, value);
  return r && !r->timed_out && r->status.success();
}

}  // namespace

// Steps by decoded code point, not by byte, so U+3000 is seen as one white space character and the
// é of "café" passes.
bool has_bad_ref_char(std::string_view name) {
  for (std::string_view rest = name; !rest.empty();) {
    const text::Decoded d = text::decode_step(rest);
    rest.remove_prefix(d.len);
    const char32_t c = d.cp;
    if (c < 32 || (c >= 127 && c <= 159) || text::is_whitespace(c)) return true;
    // The c < 128 guard comes before the cast: without it U+0123 would be cut to 0x23 and refused
    // as '#'.
    if (c < 128 && std::string_view("~^:?*[\\#%").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// Judges the trimmed name, so " main " passes and callers must trim before they use it.
bool valid_branch(std::string_view branch) {
  const std::string_view b = text::trim(branch);
  if (b.empty() || b.size() > 100 || has_bad_ref_char(b)) return false;
  if (b.find_first_of(" ~^:\\") != std::string_view::npos || b.find("..") != std::string_view::npos) return false;
  if (b.front() == '/' || b.back() == '/') return false;
  return !b.ends_with(".lock");
}

std::string workflow_text(std::string_view branch) {
  std::string_view b = text::trim(branch);
  if (b.empty()) b = "master";
  return "name: Deploy to Cloudflare\n"
         "on:\n"
         "  push:\n"
         "    branches:\n"
         "      - " + std::string(b) + "\n"
         "jobs:\n"
         "  deploy:\n"
         "    runs-on: ubuntu-latest\n"
         "    steps:\n"
         "      - name: Checkout repository\n"
         "        uses: actions/checkout@v4\n"
         "\n"
         "      - name: Setup Node.js\n"
         "        uses: actions/setup-node@v4\n"
         "        with:\n"
         "          node-version: 20\n"
         "\n"
         "      - name: Install dependencies\n"
         "        run: npm ci || npm install\n"
         "\n"
         "      - name: Deploy Worker\n"
         "        uses: cloudflare/wrangler-action@v3\n"
         "        with:\n"
         "          apiToken: ${{ secrets.CLOUDFLARE_API_TOKEN }}\n"
         "          accountId: ${{ secrets.CLOUDFLARE_ACCOUNT_ID }}\n";
}

Result<std::filesystem::path> write_workflow(const std::filesystem::path& repository, std::string_view branch) {
  const std::filesystem::path folder = repository / ".github" / "workflows";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // A folder that already exists sets no error, so a repeated set-up gets past this.
  if (ec) return fail("create .github/workflows: " + ec.message());
  const std::filesystem::path file = folder / "deploy.yml";
  if (auto ok = paths::write_atomic(file, workflow_text(branch)); !ok) return fail("write deploy.yml: " + ok.error().message);
  return file;
}

bool set_repo_secrets(std::string_view repository) { return set_repo_secrets(repository, cloudflare::credentials()); }

bool set_repo_secrets(std::string_view repository, const std::optional<cloudflare::Credentials>& credentials) {
  if (!credentials) return false;
  // A refused token ends it here; if the account id fails instead, the token already stored stays.
  if (!set_secret(repository, "CLOUDFLARE_API_TOKEN", credentials->api_token)) return false;
  return set_secret(repository, "CLOUDFLARE_ACCOUNT_ID", credentials->account_id);
}

}  // namespace rez::deploy_cicd
