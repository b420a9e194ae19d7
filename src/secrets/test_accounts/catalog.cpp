/*
 * Holds the fixed table of test accounts and answers lookups in it, and finds the command-line
 * tools the bundle needs. Small arrays of field descriptions come first, and the table's rows
 * refer to them, several rows sharing one array. Callers either walk the whole table through
 * catalog() or ask find_spec for one service and name; both hand out views of the same constant
 * data, so nothing is copied and nothing can change at run time. find_tool stands apart from the
 * table: it reads the environment and the disk afresh on each call.
 */
#include "secrets/test_accounts/catalog.hpp"

#include <array>
#include <filesystem>

#include "base/env/env.hpp"

namespace rez::test_accounts {

namespace {

using F = TestAccountField;
using How = TestAccountHow;
using Group = TestAccountGroup;

// In each entry the stored field name comes first, then the label, then a flag that is true for
// values such as passwords and tokens. The array size must match the entries: one too many does
// not compile, one too few leaves a blank field at the end. Renaming a field does not rename it in
// accounts already stored.
constexpr std::array<F, 2> kUserPassword{{{"username", "User name", false}, {"password", "Password", true}}};
constexpr std::array<F, 2> kUserToken{{{"username", "User name", false}, {"token", "Token", true}}};
constexpr std::array<F, 2> kEmailPassword{{{"email", "Email", false}, {"password", "Password", true}}};
// Holds both a password and an access token, so one account serves sign-in and API use; the URL is
// flagged false, as in kUrl.
constexpr std::array<F, 4> kPenpot{
    {{"email", "Email", false}, {"password", "Password", true}, {"token", "Access token", true}, {"url", "URL", false}}};
constexpr std::array<F, 1> kUrl{{{"url", "URL", false}}};
constexpr std::array<F, 3> kSupabaseKeys{{{"api_url", "API URL", false},
                                          {"anon_key", "anon key", true},
                                          {"service_role_key", "service_role key", true}}};
// The url is flagged true here, unlike in kUrl and kPenpot, because a Postgres connection URL can
// carry the password.
constexpr std::array<F, 5> kPostgres{{{"url", "Connection URL", true},
                                      {"username", "User name", false},
                                      {"password", "Password", true},
                                      {"database", "Database", false},
                                      {"server", "Server", false}}};
constexpr std::array<F, 2> kMailpit{{{"smtp", "SMTP address", false}, {"web", "Web address", false}}};
// The field is named "value", the same name import_bundle gives a bundle entry that is a bare
// string, so such an entry fits these rows.
constexpr std::array<F, 1> kKey{{{"value", "Key", true}}};
constexpr std::array<F, 2> kBusiness{{{"id", "Business id", false}, {"name", "Name", false}}};
// agent_env takes CLOUDFLARE_API_TOKEN and CLOUDFLARE_ACCOUNT_ID from the account with these
// fields, so the names here and there have to agree.
constexpr std::array<F, 2> kCloudflare{{{"token", "API token", true}, {"account_id", "Account id", false}}};
constexpr std::array<F, 3> kStripe{{{"publishable_key", "pk_test_…", false},
                                    {"secret_key", "sk_test_…", true},
                                    {"webhook_secret", "Webhook secret", true}}};
constexpr std::array<F, 3> kMercadoPago{{{"seller_user", "Seller user", false},
                                         {"buyer_user", "Buyer user", false},
                                         {"access_token", "Test access token", true}}};
constexpr std::array<F, 2> kConekta{{{"public_key", "Public key", false}, {"private_key", "Private key", true}}};
constexpr std::array<F, 3> kWhatsapp{{{"phone_number", "Test number", false},
                                      {"phone_number_id", "Phone-number id", false},
                                      {"token", "Temporary token", true}}};
constexpr std::array<F, 2> kResend{{{"api_key", "API key", true}, {"domain", "Test sending domain", false}}};
constexpr std::array<F, 2> kTwilio{{{"account_sid", "Account SID", false}, {"auth_token", "Auth token", true}}};
constexpr std::array<F, 1> kTelegram{{{"token", "Bot token", true}}};
constexpr std::array<F, 1> kApiKey{{{"api_key", "API key", true}}};
// The agent's GH_TOKEN comes from this account's token; login gives it no variable.
constexpr std::array<F, 2> kGithub{{{"token", "Fine-grained token", true}, {"login", "Bot account", false}}};
constexpr std::array<F, 1> kAsana{{{"token", "Personal access token", true}}};

// Service and name together are the key and must stay unique: find_spec returns the first match,
// and encrypt_bundle would write a repeated pair as a repeated YAML key. The kind in each row
// steers other code, for example People rows are left out of a bundle and Os rows are not
// imported. The size of 30 must follow the number of rows, since a missing row would leave a blank
// one at the end, and its empty service and name would match the empty pair import_bundle looks up
// for a malformed path.
const std::array<TestAccountSpec, 30> kCatalog{{
    {"os", "tester", "OS user `tester` (sudo)", kUserPassword, std::nullopt,
     "Made by Tarnwell at first boot. On by default; the console has the switch that turns agent sudo off.", How::Os,
     Group::Generated},
    {"openbao", "owner", "OpenBao owner login", {}, std::nullopt,
     "People only: the password is on the recovery sheet, never under rez/test.", How::People, Group::Generated},
    {"forgejo", "tester", "Forgejo user `tester` and its token", kUserToken, std::nullopt,
     "Not an admin: the admin account stays under rez/machine/git.", How::Os, Group::Generated},
    {"n8n", "tester", "n8n member `tester@rez-test.invalid`", kEmailPassword, std::nullopt,
     "The owner and API key stay under rez/machine/automations.", How::Os, Group::Generated},
    {"files", "share", "File-sharing user", kUserPassword, std::nullopt, "Moved here from the share's own path.",
     How::Os, Group::Generated},
    {"penpot", "tester", "Penpot `tester@rez-test.invalid`", kPenpot, std::nullopt,
     "Made when Penpot is on, without touching the Penpot account Rez is connected to.", How::Generate,
     Group::Generated},
    {"supabase", "studio", "Supabase Studio", kUrl, std::nullopt, "The local Studio has no sign-in; this is where it is.",
     How::Generate, Group::Generated},
    {"supabase", "keys", "Supabase keys", kSupabaseKeys, std::nullopt, "Read from the running local stack.",
     How::Generate, Group::Generated},
    {"supabase", "auth-user", "Supabase Auth user `tester@rez-test.invalid`", kEmailPassword, std::nullopt,
     "An app user in the local stack's Auth.", How::Generate, Group::Generated},
    {"postgres", "app_tester", "Postgres `app_tester`", kPostgres, std::nullopt,
     "Read/write on a `tester` database in the local Postgres Rez is connected to (rez-postgres-next on a standard "
     "install); Server names which.",
     How::Generate, Group::Generated},
    {"postgres", "app_readonly", "Postgres `app_readonly`", kPostgres, std::nullopt,
     "Read-only on the same `tester` database.", How::Generate, Group::Generated},
    {"mailpit", "inbox", "Mail catcher inbox `*@rez-test.invalid`", kMailpit, std::nullopt,
     "Where local services send mail.", How::Os, Group::Generated},
    {"dodezidov", "key", "Dodezidov key", kKey, std::nullopt,
     "Copied from the key the service minted when it was turned on.", How::Mirror, Group::Generated},
    {"convex", "admin-key", "Convex admin key", kKey, std::nullopt, "Copied from the deployment's admin key.",
     How::Mirror, Group::Generated},
    {"db-studio", "studio", "DB Studio", kUrl, std::nullopt,
     "The studio has no login or key of its own; this is where it is.", How::Generate, Group::Generated},
    {"mossgate", "owner", "mossgate identity: owner", kEmailPassword, std::nullopt,
     "Made by us through the throwaway sign-up flow. Also Rez Zevireru's out-of-the-box sign-in.", How::Identity,
     Group::Seed},
    {"mossgate", "staff", "mossgate identity: staff", kEmailPassword, std::nullopt,
     "A plain test account; invite it to the test business when a test needs a member (an unverified address cannot "
     "accept, so Rez does not send the invitation).",
     How::Identity, Group::Seed},
    {"mossgate", "customer", "mossgate identity: customer", kEmailPassword, std::nullopt,
     "A plain account with no business.", How::Identity, Group::Seed},
    {"mossgate", "business", "mossgate identity: test business", kBusiness, std::nullopt,
     "Owned by the test owner; clearly named as a test.", How::Identity, Group::Seed},
    {"cloudflare", "token", "Cloudflare API token (scoped)", kCloudflare,
     "https://dash.cloudflare.com/profile/api-tokens",
     "Workers, Pages, D1, R2 and KV edit; no billing or members. Never the account password or the global key.",
     How::Paste, Group::Seed},
    {"stripe", "keys", "Stripe test mode", kStripe, "https://dashboard.stripe.com/test/apikeys", "Test mode only.",
     How::Paste, Group::Seed},
    {"mercadopago", "test", "Mercado Pago test users", kMercadoPago,
     "https://www.mercadopago.com.mx/developers/panel/app", "From the developer panel's test users.", How::Paste,
     Group::Seed},
    {"conekta", "keys", "Conekta test keys", kConekta, "https://panel.conekta.com/developers/api-keys", "Test keys.",
     How::Paste, Group::Seed},
    {"whatsapp", "meta-test", "WhatsApp Cloud API test number", kWhatsapp, "https://developers.facebook.com/apps/",
     "The Meta test number; the token expires, set when.", How::Paste, Group::Seed},
    {"resend", "test", "Resend test key and domain", kResend, "https://resend.com/api-keys", "", How::Paste,
     Group::Seed},
    {"twilio", "test", "Twilio test credentials", kTwilio, "https://console.twilio.com/", "Only when used.", How::Paste,
     Group::Seed},
    {"telegram", "bot", "Telegram test bot", kTelegram, "https://t.me/BotFather", "Only when used.", How::Paste,
     Group::Seed},
    {"anthropic", "test-key", "Anthropic test key (low limit)", kApiKey, "https://console.anthropic.com/settings/keys",
     "Set a spend cap in the console.", How::Paste, Group::Seed},
    {"github", "token", "GitHub test bot token", kGithub, "https://github.com/settings/personal-access-tokens/new",
     "Its own repos only.", How::Paste, Group::Seed},
    {"asana", "token", "Asana test workspace token", kAsana, "https://app.asana.com/0/my-apps", "Only when used.",
     How::Paste, Group::Seed},
}};

// Both addresses serve only as the hint in find_tool's failure message.
constexpr std::string_view kSopsReleases = "https://github.com/getsops/sops/releases";
constexpr std::string_view kAgeReleases = "https://github.com/FiloSottile/age/releases";

// The error_code overload keeps a missing or unreachable path from throwing; it simply counts as
// no file. Links are followed, and a directory that happens to bear the tool's name is refused.
bool catalog_is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// The span looks into a constant with static storage, so callers may keep it, and pointers to its
// rows, for as long as the program runs.
std::span<const TestAccountSpec> catalog() { return kCatalog; }

// An exact, case-sensitive match on both parts, by a walk through the table. Null means the pair
// is not in the catalogue, and callers must test for it before reading the row.
const TestAccountSpec* find_spec(std::string_view service, std::string_view name) {
  for (const auto& row : kCatalog)
    if (row.service == service && row.name == name) return &row;
  return nullptr;
}

// The named variable wins over PATH, but only when it points to a regular file; an unset, empty or
// stale value falls through to the search without an error.
Result<std::string> find_tool(std::string_view name, const char* variable) {
  if (auto given = env::text(variable); given && !given->empty() && catalog_is_file(*given)) return *given;
  const std::string path = env::text("PATH").value_or("");
  std::size_t at = 0;
  // With "/usr/bin:/bin" the first pass ends at 8 and tries /usr/bin, the second starts at 9, ends
  // at 13 and tries /bin, and 14 then stops the loop. An empty PATH makes one pass that tries
  // nothing.
  while (at <= path.size()) {
    // find gives npos for the last entry, and the min turns that into the end of the text. Without
    // it, adding 1 to npos below would wrap to 0 and the search would start over forever.
    const std::size_t end = std::min(path.find(':', at), path.size());
    // Empty entries, as in "/bin::/usr/bin", are passed over, whereas a shell would take them for
    // the current directory.
    if (end > at) {
      const std::filesystem::path candidate = std::filesystem::path(path.substr(at, end - at)) / std::string(name);
      if (catalog_is_file(candidate)) return candidate.string();
    }
    at = end + 1;
  }
  // error_status looks for the words "is not installed" to answer 412, so keep them when
  // rewording. Any name other than "sops" gets the age address.
  return fail(std::string(name) + " is not installed — Tarnwell images ship it; elsewhere get it from " +
              std::string(name == "sops" ? kSopsReleases : kAgeReleases));
}

}  // namespace rez::test_accounts
