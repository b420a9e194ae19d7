/*
 * Creates test users and a test business at the identity service and keeps their details as test
 * accounts under mossgate. ensure_identities drives the work: it checks the request and the
 * address, then signs up each wanted kind that is not yet stored, and creates the business last
 * with the owner's session. All calls to the service go through post, which turns a reply into a
 * status, a JSON body and an optional session. The small helpers read replies without trusting
 * their shape, so a missing or mistyped member becomes an empty text or a stated reason.
 */
#include "secrets/test_identity/identity.hpp"

#include <sodium.h>

#include <array>

#include "base/env/env.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/random/random.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "secrets/test_accounts/accounts.hpp"
#include "service/daemon/http_client.hpp"

namespace rez::test_identity {

namespace {

constexpr std::string_view kBuiltinIdentity = "https://id.mossgate.dev";
// The hosted web application whose users the identity service signs in.
constexpr std::string_view kOrigin = "https://app.mossgate.dev";
// The .invalid ending is reserved and does not resolve, so mail sent to these addresses reaches
// nobody.
constexpr std::string_view kMailDomain = "rez-test.invalid";
// The refusal text in ensure_identities spells these kinds out again, and its loop names the first
// three, so a new kind has to be added in each place.
constexpr const char* kKinds[] = {"owner", "staff", "customer", "business"};

// The first n characters (not bytes) of a UTF-8 text.
std::string identity_cut(const std::string& t, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character and are not counted. With n = 160, the cut
  // falls at the first byte of the 161st character, so a multi-byte character is kept whole or
  // dropped whole.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80 && chars++ == n) return t.substr(0, i);
  return t;
}

// Gives none for a body that is not an object, for a missing key and for a value that is not text,
// so replies of another shape need no check by the caller.
std::optional<std::string> identity_text(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

std::string identity_field(const test_accounts::StoredTestAccount& a, const std::string& key) {
  auto it = a.fields.find(key);
  return it == a.fields.end() ? std::string() : it->second;
}

}  // namespace

std::string identity_base_url() {
  std::string v(text::trim(env::text("REZ_IDENTITY_URL").value_or("")));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(kBuiltinIdentity) : v;
}

bool header_is_visible(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    // Line breaks, other control characters and bytes above 0x7E fail. An accepted session is
    // later placed in an Authorization header, where a line break would end the header early.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // libsodium's generator fills the buffer when the first source reports failure, so the result is
  // random either way.
  if (!random::random_bytes(bytes)) randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    // The high half of the byte comes first: 0xA7 gives 'a' and then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

// Fails only when the request gets no reply. A refusal such as 401 or 500 is a successful result
// here, so callers must look at the status themselves.
Result<IdentityAnswer> post(const daemon::HttpClient& client, const std::string& path,
                            const std::optional<std::string>& session, const json::Value& body) {
  daemon::HttpExchange x;
  x.method = "POST";
  x.url = identity_base_url() + path;
  x.headers = {{"Origin", std::string(kOrigin)}, {"Content-Type", "application/json"}};
  if (session) x.headers.emplace_back("Authorization", "Bearer " + *session);
  x.body = json::write(body);
  auto got = client.send(x);
  // Sign-in and sign-up bodies contain a password, so the sent text is wiped before the result is
  // looked at.
  sodium_memzero(x.body->data(), x.body->size());
  if (!got) return fail("the identity service is unreachable: " + got.error().text);
  IdentityAnswer a;
  a.status = got->status;
  auto parsed = json::parse(got->body);
  // A reply that is not JSON, such as a proxy's HTML page, becomes null; answer_reason then says
  // "no reason given" while the status is kept.
  a.body = parsed ? std::move(*parsed) : json::Value();
  for (const auto& [k, v] : got->headers)
    if (k == "set-auth-token" && header_is_visible(v)) a.session = v;
  return a;
}

std::string answer_reason(const json::Value& body) {
  const std::string code = identity_text(body, "code").value_or("");
  const std::string message = identity_cut(identity_text(body, "message").value_or(""), 160);
  if (!code.empty() && !message.empty()) return code + ": " + message;
  if (!code.empty()) return code;
  if (!message.empty()) return message;
  return "no reason given";
}

Result<std::string> sign_in_with_email(const daemon::HttpClient& client, const std::string& email,
                                       const std::string& password) {
  auto a = post(client, "/api/auth/sign-in/email", std::nullopt,
                json::Value(json::Object{{"email", email}, {"password", password}}));
  if (!a) return std::unexpected(a.error());
  // Needs both status 200 and a session. A 200 without a usable set-auth-token header is reported
  // as a refusal too.
  if (a->status == 200 && a->session) return std::move(*a->session);
  return fail("signing in as " + email + " was refused (" + std::to_string(a->status) + "): " + answer_reason(a->body));
}

// Can be called again: stored accounts are listed as present and left alone. It stops at the first
// error, but accounts stored before that remain, so the next call carries on from there.
Result<json::Value> ensure_identities(const std::optional<std::vector<std::string>>& only) {
  auto wanted = [&](std::string_view kind) {
    // No list means every kind, whereas an empty list matches none and creates nothing.
    if (!only) return true;
    for (const auto& k : *only)
      if (k == kind) return true;
    return false;
  };
  // The whole list is checked before any request, so a misspelt kind cannot leave half the
  // accounts made.
  if (only)
    for (const auto& k : *only) {
      bool known = false;
      for (const char* kind : kKinds) known = known || k == kind;
      if (!known) return fail("'" + k + "' is not one of owner, staff, customer, business");
    }
  const std::string base = identity_base_url();
  // A password goes to the identity service in the clear only on this
  // machine: anywhere else it must be https.
  if (!base.starts_with("https://") && !(base.starts_with("http://") && daemon::is_loopback_url(base)))
    return fail("the identity service address " + base + " is not https, and plain http is only for this machine");
  auto client = daemon::HttpClient::make(std::chrono::seconds(20), std::chrono::seconds(20), 1 << 20,
                                         daemon::TlsSettings{});
  if (!client) return fail("could not set up the HTTP client");
  // Dropping the separators turns 2031-05-06T07:08:09Z into 20310506070809. Those 14 digits plus
  // four random hex digits form the tag, which keeps emails and slugs of separate runs apart, even
  // within one second.
  std::string stamp;
  for (const char ch : time::now_rfc3339())
    if (ch != '-' && ch != ':' && ch != 'T' && ch != 'Z') stamp.push_back(ch);
  const std::string tag = stamp.substr(0, 14) + random_hex(2);

  json::Array created, present, notes;
  std::optional<std::string> owner_session;
  // Owner comes first, so that the session from its sign-up is at hand when the business is made
  // further down.
  for (const std::string kind : {"owner", "staff", "customer"}) {
    if (!wanted(kind)) continue;
    auto stored = test_accounts::load_account("mossgate", kind);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      present.push_back(json::Value("mossgate/" + kind));
      continue;
    }
    const std::string email = "rez-test-" + kind + "-" + tag + "@" + std::string(kMailDomain);
    // Always 26 characters: 3, then 20 hex digits from 10 random bytes, then 3. The fixed parts
    // bring in an upper-case letter and punctuation whatever the digits are.
    std::string password = "Rt-" + random_hex(10) + "-x7";
    // Raises the first letter by ASCII arithmetic, which works because the kinds are lower-case
    // words: "staff" gives "Rez Test Staff".
    const std::string name = "Rez Test " + std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + kind.substr(1);
    auto a = post(*client, "/api/auth/sign-up/email", std::nullopt,
                  json::Value(json::Object{{"name", name}, {"email", email}, {"password", password}, {"ageConfirmed", true}}));
    if (!a) return std::unexpected(a.error());
    if (a->status != 200)
      return fail("sign-up for the test " + kind + " was refused (" + std::to_string(a->status) +
                  "): " + answer_reason(a->body));
    if (!a->session) return fail("sign-up for the test " + kind + " returned no session");
    // Stays empty when the reply has no user id; the account is stored all the same.
    std::string user_id;
    if (const json::Value* u = a->body.is_object() ? a->body.find("user") : nullptr)
      user_id = identity_text(*u, "id").value_or("");
    auto put = test_accounts::store_account(
        "mossgate", kind, {{"email", email}, {"password", password}, {"name", name}, {"user_id", user_id}}, "identity",
        std::nullopt);
    sodium_memzero(password.data(), password.size());
    if (!put) return std::unexpected(put.error());
    if (kind == "owner") owner_session = a->session;
    created.push_back(json::Value("mossgate/" + kind));
  }
  if (wanted("business")) {
    auto stored = test_accounts::load_account("mossgate", "business");
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      present.push_back(json::Value("mossgate/business"));
    } else {
      // Loaded afresh, so an owner stored by the loop above and one from an earlier run are
      // treated alike. Asking for the business alone fails when no owner is stored.
      auto owner = test_accounts::load_account("mossgate", "owner");
      if (!owner) return std::unexpected(owner.error());
      if (!*owner) return fail("the test business needs the test owner — make the owner first");
      // There is a session already if the owner was signed up in this call. Otherwise the stored
      // email and password are used to get one.
      if (!owner_session) {
        auto s = sign_in_with_email(*client, identity_field(**owner, "email"), identity_field(**owner, "password"));
        if (!s) return std::unexpected(s.error());
        owner_session = std::move(*s);
      }
      const std::string name = "Rez Test Business " + tag;
      const std::string slug = "rez-test-" + tag;
      auto a = post(*client, "/api/auth/organization/create", owner_session,
                    json::Value(json::Object{{"name", name}, {"slug", slug}}));
      if (!a) return std::unexpected(a.error());
      if (a->status != 200)
        return fail("creating the test business was refused (" + std::to_string(a->status) +
                    "): " + answer_reason(a->body));
      auto id = identity_text(a->body, "id");
      // Checked before storing, because a business without its id would count as present on the
      // next call and not be made again.
      if (!id) return fail("the identity service returned a business with no id");
      auto put = test_accounts::store_account(
          "mossgate", "business",
          {{"id", *id}, {"name", name}, {"slug", slug}, {"owner", identity_field(**owner, "email")}}, "identity",
          std::nullopt);
      if (!put) return std::unexpected(put.error());
      created.push_back(json::Value("mossgate/business"));
      notes.push_back(
          json::Value("the test staff account is a plain account until a test needs it in the business (invite it then)"));
    }
  }
  if (owner_session) sodium_memzero(owner_session->data(), owner_session->size());
  return json::Value(json::Object{{"created", json::Value(std::move(created))},
                                  {"present", json::Value(std::move(present))},
                                  {"notes", json::Value(std::move(notes))},
                                  {"identity", base}});
}

}  // namespace rez::test_identity
