/*
 * Keeps files in R2 through its S3-compatible API, and decides when that storage may replace the
 * local one. Each call builds a Request, which request() signs and sends; the store, the multipart
 * upload and the bucket functions all go through it. The credentials come from a form or from the
 * secrets store. init installs local storage first and switches to R2 only after check() has
 * written, read back and compared a small object on a separate thread. Several functions recognise
 * a failure by words or status numbers in its text, so the message formats are part of how they
 * work together.
 */
#include "files/file_storage/r2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "secrets/secrets_json/secrets_json.hpp"
#include "service/daemon/http_client.hpp"
#include "service/runtime_threads/threads.hpp"

namespace rez::r2 {

namespace {

constexpr std::string_view kDomain = "r2.cloudflarestorage.com";
// What sha256_hex returns for empty input, so requests without a body need no digest call.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kProbeText = "rez-platform storage check";
// The order matters: load_from_secrets, fill_from_stored and remember pair these names with the
// config's members by index.
constexpr std::array<std::string_view, 4> kNames = {"R2_ACCOUNT_ID", "R2_BUCKET", "R2_ACCESS_KEY_ID",
                                                   "R2_SECRET_ACCESS_KEY"};

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Writes the high half of each byte first, in lower case: the byte 0xAF gives "af". Signatures and
// payload hashes are sent in this form.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes of HMAC-SHA256, not hex, because sign() uses each result as the key of
// the next step.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool mentions(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The host of a base address (what the Host header carries).
std::string host_of(std::string_view base) {
  auto at = base.find("://");
  std::string_view rest = at == std::string_view::npos ? base : base.substr(at + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// 127.a.b.c, localhost or [::1], with an optional port: nothing else
// (127.0.0.1.evil.example and user@host are not this machine).
bool loopback_host(std::string_view host) {
  // The port is cut at the last colon. A host that ends in "]" is a bare IPv6 address, whose
  // colons are part of it, so "[::1]" is left whole while "[::1]:9000" loses its port.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with("]")) {
    const std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  // Counts the digits since the last dot, which rejects empty groups such as "127..0.1" and groups
  // longer than three digits.
  std::size_t run = 0;
  for (char c : host) {
    if (c == '.') {
      if (run == 0 || run > 3) return false;
      ++dots;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  // The last group has no dot after it, so the loop has not checked its length. Three dots mean
  // exactly four groups.
  return dots == 3 && run > 0 && run <= 3;
}

std::mutex g_check_lock;  // checks share the probe key: one at a time

// With no reply at all the text is the transport error; otherwise it reads like "HTTP 403: Access
// Denied". check() and explain_refused_write() look for status numbers in such text, so the number
// has to stay in it. The second value marks a 404, so callers can tell a missing object from other
// failures.
file_storage::StoreError store_error(const Result<Reply>& r) {
  if (!r) return {r.error().message};
  return {"HTTP " + std::to_string(r->status) + ": " + error_message(r->body), r->status == 404};
}

// One multipart upload in progress. part() must be called in the order of the content, one call at
// a time, because the part number is taken from how many parts have succeeded; complete() then
// joins them. It holds its own copy of the config, so it does not depend on the store that opened
// it.
class S3Upload final : public file_storage::Upload {
 public:
  S3Upload(R2Config c, std::string path, std::string id) : c_(std::move(c)), path_(std::move(path)), id_(std::move(id)) {}
  file_storage::StoreResult<void> part(std::string_view bytes) override {
    Request r;
    r.method = "PUT";
    r.path = path_;
    // Part numbers start at 1. A failed part adds no ETag, so sending it again uses the same
    // number.
    r.query = {{"partNumber", std::to_string(etags_.size() + 1)}, {"uploadId", id_}};
    r.body = std::string(bytes);
    r.long_transfer = true;
    auto got = request(c_, r);
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    std::string etag;
    // The names are compared exactly, so this counts on the HTTP client handing out header names
    // in lower case.
    for (const auto& [k, v] : got->headers)
      if (k == "etag") etag = v;
    etags_.push_back(std::move(etag));
    return {};
  }
  file_storage::StoreResult<void> complete() override {
    std::string xml = "<CompleteMultipartUpload>";
    // The list must name the parts in ascending order with the ETags the server gave for them;
    // index 0 is part 1.
    for (std::size_t i = 0; i < etags_.size(); ++i)
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    Request r;
    r.method = "POST";
    r.path = path_;
    r.query = {{"uploadId", id_}};
    r.body = std::move(xml);
    r.long_transfer = true;
    auto got = request(c_, r);
    // S3 may answer this call with status 200 and still put an error in the body, so the status
    // alone does not prove that the parts were joined.
    if (!got || got->status / 100 != 2 || mentions(got->body, "<Error>")) return std::unexpected(store_error(got));
    return {};
  }

 private:
  R2Config c_;
  std::string path_;
  std::string id_;
  std::vector<std::string> etags_;
};

class S3Store final : public file_storage::ObjectStore {
 public:
  // Keeps a copy of the config, so changing the settings later has no effect on a store that is
  // already open.
  explicit S3Store(R2Config c) : c_(std::move(c)) {}

  file_storage::StoreResult<void> put(std::string_view key, std::string_view bytes) override {
    Request r = object("PUT", key);
    r.body = std::string(bytes);
    auto got = request(c_, r);
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    return {};
  }
  file_storage::StoreResult<std::string> get(std::string_view key) override {
    auto got = request(c_, object("GET", key));
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    return std::move(got->body);
  }
  file_storage::StoreResult<file_storage::Slice> get_range(std::string_view key, std::uint64_t first,
                                                           std::uint64_t count) override {
    file_storage::Slice out;
    if (count == 0) count = 1;  // a range names at least one byte; the answer is cut below
    Request r = object("GET", key);
    // Both ends of a range are inclusive: first 100 and count 50 give "bytes=100-149". If adding
    // the two would overflow 64 bits, the end is left out, which asks for everything from first
    // on.
    r.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" +
                                        (count > UINT64_MAX - first ? std::string() : std::to_string(first + count - 1)));
    auto got = request(c_, r);
    if (got && got->status == 416) {  // from at or past the end: the size from the refusal's Content-Range
      for (const auto& [k, v] : got->headers)
        if (k == "content-range" && v.find('/') != std::string::npos)
          out.total = std::strtoull(v.c_str() + v.find('/') + 1, nullptr, 10);
      return out;
    }
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    // The body's length is the total only when the whole object was sent. A partial answer has a
    // Content-Range such as "bytes 100-149/1234", and the number after the slash then replaces it.
    out.total = got->body.size();
    for (const auto& [k, v] : got->headers)
      if (k == "content-range" && v.find('/') != std::string::npos)
        out.total = std::strtoull(v.c_str() + v.find('/') + 1, nullptr, 10);
    // Status 200 means that the server ignored the range and sent the object from its beginning,
    // so the bytes before first are dropped here. The min keeps this in bounds when first lies
    // past the end.
    if (got->status == 200 && first > 0) got->body.erase(0, std::min<std::size_t>(got->body.size(), first));
    if (got->body.size() > count) got->body.resize(count);
    out.bytes = std::move(got->body);
    return out;
  }
  file_storage::StoreResult<void> remove(std::string_view key) override {
    auto got = request(c_, object("DELETE", key));
    // The object being gone is what the caller wanted, so deleting a key twice succeeds both
    // times.
    if (got && got->status == 404) return {};
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    return {};
  }
  file_storage::StoreResult<std::unique_ptr<file_storage::Upload>> open_upload(std::string_view key) override {
    Request r = object("POST", key);
    r.query = {{"uploads", ""}};
    auto got = request(c_, r);
    if (!got || got->status / 100 != 2) return std::unexpected(store_error(got));
    const auto a = got->body.find("<UploadId>");
    // A missing opening tag makes b npos as well, so the single test below covers both tags.
    const auto b = a == std::string::npos ? a : got->body.find("</UploadId>", a);
    if (b == std::string::npos) return std::unexpected(file_storage::StoreError{"R2 named no upload id"});
    // The 10 is the length of "<UploadId>". The upload reuses the path built here, so its parts
    // and its completion address the same key.
    return std::unique_ptr<file_storage::Upload>(new S3Upload(c_, r.path, got->body.substr(a + 10, b - a - 10)));
  }

 private:
  // The path is encoded here, once, because request() signs and sends it as it stands. Slashes in
  // the key are kept, and the bucket is trimmed because settings may carry stray spaces. The long
  // time limit applies to the store's calls in general, as the size of a transfer is not known
  // beforehand.
  Request object(std::string method, std::string_view key) const {
    Request r;
    r.method = std::move(method);
    r.path = "/" + trimmed(c_.bucket) + "/" + uri_encode(key, true);
    r.long_transfer = true;
    return r;
  }
  R2Config c_;
};

}  // namespace

const json::Record<R2Config>& R2Config::json_record() {
  // Built on the first call and shared from then on; the names given here are the JSON field
  // names.
  static const auto r = json::record<R2Config>(
      "R2Credentials", json::field("accountId", &R2Config::accountId), json::field("bucket", &R2Config::bucket),
      json::field("accessKeyId", &R2Config::accessKeyId), json::field("secretAccessKey", &R2Config::secretAccessKey));
  return r;
}

std::string endpoint(std::string_view account_id) {
  // The override is accepted only for plain http to this machine. Other values are passed over
  // without an error and the normal address is used, so the variable cannot send signed requests
  // to another host.
  if (auto given = env::text("REZ_R2_ENDPOINT")) {
    // Request paths begin with '/', so trailing slashes are removed here to avoid a double one in
    // the URL.
    std::string base = trimmed(*given);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.starts_with("http://") && loopback_host(host_of(base))) return base;
  }
  return "https://" + trimmed(account_id) + "." + std::string(kDomain);
}

// Dots, slashes, spaces and capitals are refused, which is what lets create_bucket put the name
// into its path without encoding it.
Status check_bucket_name(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= 63 &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                  });
  if (ok) return {};
  return fail("'" + std::string(name) + "' is not an R2 bucket name: 3 to 63 lowercase letters, digits and '-'");
}

std::string sha256_hex(std::string_view bytes) {
  if (bytes.empty()) return std::string(kEmptyHash);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr);
  return hex(out, n);
}

// Percent-encodes as AWS signing expects: a space becomes "%20" and not '+', and the hex digits
// are upper case, so "é" in UTF-8 becomes "%C3%A9". keep_slash is for object paths; in query names
// and values a slash has to be encoded.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, bytes from 0x80 up would be negative and c >>
  // 4 would index outside the digit table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// Computes an AWS Signature Version 4 without touching the network or the clock. The time is
// passed in, so the same input gives the same signature, and the intermediate texts are returned
// for comparison. path and query must already be encoded, and query sorted.
Signature sign(const SigningInput& in) {
  Signature s;
  std::tm tm{};
  // A time before 1970 is raised to 0, which gives the date 19700101 and the stamp
  // 19700101T000000Z.
  const std::time_t now = in.now < 0 ? 0 : in.now;
  gmtime_r(&now, &tm);
  char date[16], stamp[32];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  s.date = date;
  s.amz_date = stamp;
  // The headers stand in alphabetical order, as the scheme requires, and signed_headers must list
  // the same names in the same order. The block ends with its own line break, so the one added
  // after it makes the blank line the canonical request needs.
  const std::string headers =
      "host:" + in.host + "\nx-amz-content-sha256:" + in.payload_hash + "\nx-amz-date:" + s.amz_date + "\n";
  const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  s.canonical_request =
      in.method + "\n" + in.path + "\n" + in.query + "\n" + headers + "\n" + signed_headers + "\n" + in.payload_hash;
  s.scope = s.date + "/auto/s3/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + s.amz_date + "\n" + s.scope + "\n" + sha256_hex(s.canonical_request);
  // The signing key is derived in steps: secret, date, region, service, and the fixed ending.
  // These must agree with the scope string, which names the same parts. The secret is trimmed,
  // because a pasted space or line break would change the whole signature.
  std::string key = hmac("AWS4" + trimmed(in.secret_access_key), s.date);
  key = hmac(key, "auto");
  key = hmac(key, "s3");
  key = hmac(key, "aws4_request");
  const std::string mac = hmac(key, s.string_to_sign);
  s.signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + trimmed(in.access_key_id) + "/" + s.scope +
                    ", SignedHeaders=" + signed_headers + ", Signature=" + s.signature;
  return s;
}

// Signs and sends one request. Any HTTP status comes back as a Reply, so callers must check it
// themselves; an error means that no usable answer arrived. r.path must already be
// percent-encoded.
Result<Reply> request(const R2Config& config, const Request& r) {
  static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "DELETE", "HEAD"};
  if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end()) return fail("invalid HTTP method");
  const std::string base = endpoint(config.accountId);
  auto query = r.query;
  // The signature is computed over the parameters in sorted order, so partNumber comes before
  // uploadId whatever order the caller used. The same string goes into the URL, which keeps what
  // is sent equal to what is signed.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [k, v] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += uri_encode(k, false) + "=" + uri_encode(v, false);
  }
  SigningInput in;
  in.method = r.method;
  // Must match the Host header that the client derives from the URL, port included, or the server
  // computes a different signature.
  in.host = host_of(base);
  in.path = r.path;
  in.query = canonical_query;
  in.payload_hash = sha256_hex(r.body);
  in.access_key_id = config.accessKeyId;
  in.secret_access_key = config.secretAccessKey;
  in.now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const Signature s = sign(in);

  // endpoint() returns plain http only for an address on this machine, so requests to R2 itself
  // use TLS.
  const bool tls = base.starts_with("https://");
  auto client = daemon::HttpClient::make(std::chrono::seconds(10),
                                         r.long_transfer ? std::chrono::minutes(30) : std::chrono::seconds(20),
                                         std::size_t{1} << 32,
                                         tls ? std::optional<daemon::TlsSettings>(daemon::TlsSettings{}) : std::nullopt);
  if (!client) return fail("could not build an HTTP client: libcurl could not be set up");
  daemon::HttpExchange x;
  x.method = r.method;
  x.url = base + r.path + (canonical_query.empty() ? "" : "?" + canonical_query);
  x.headers = {{"x-amz-date", s.amz_date}, {"x-amz-content-sha256", in.payload_hash}, {"authorization", s.authorization}};
  // The caller's extra headers, such as Range, are sent but not signed; the signature covers only
  // the three that sign() names.
  for (const auto& h : r.headers) x.headers.push_back(h);
  if (r.method == "PUT" || r.method == "POST") x.body = r.body;
  auto got = client->send(x);
  if (!got) {
    // The client can report an error that still has an HTTP status. It is passed on as a reply
    // with an empty body, so callers treat it like any other refused status.
    if (got.error().status != 0) return Reply{static_cast<std::uint16_t>(got.error().status), "", {}};
    return fail("could not reach R2: " + got.error().text);
  }
  Reply out;
  out.status = static_cast<std::uint16_t>(got->status);
  // A body that did not arrive whole is dropped, so a cut-off text is not taken for the full one.
  out.body = got->body_whole ? std::move(got->body) : std::string();
  out.headers = std::move(got->headers);
  return out;
}

// Takes the text of the first Message element, skipping the 9 characters of its opening tag. A
// body without a complete element is shown as it is, cut to 200 bytes so that a long page does not
// fill the message.
std::string error_message(std::string_view body) {
  const auto a = body.find("<Message>");
  if (a != std::string_view::npos) {
    const auto b = body.find("</Message>", a);
    if (b != std::string_view::npos) return std::string(body.substr(a + 9, b - a - 9));
  }
  return std::string(body.substr(0, 200));
}

Result<std::vector<std::string>> list_buckets(const R2Config& config) {
  Request r;
  auto got = request(config, r);
  if (!got) return std::unexpected(got.error());
  // The status has to appear in this text: explain_refused_write looks for 401 and 403 in it.
  if (got->status / 100 != 2) return fail("HTTP " + std::to_string(got->status) + ": " + error_message(got->body));
  std::vector<std::string> names;
  std::string_view body = got->body;
  // A plain scan for the name tags. Each round continues from the closing tag of the last name,
  // and a name that is never closed ends the scan with those found so far.
  for (auto at = body.find("<Name>"); at != std::string_view::npos; at = body.find("<Name>", at)) {
    at += 6;
    const auto end = body.find("</Name>", at);
    if (end == std::string_view::npos) break;
    names.emplace_back(body.substr(at, end - at));
    at = end;
  }
  return names;
}

// Creating a bucket that this account already owns counts as success. check_r2_storage tells the
// two good results apart by the word "created" at the start, so that wording must stay.
Result<std::string> create_bucket(const R2Config& config) {
  const std::string bucket = trimmed(config.bucket);
  if (auto ok = check_bucket_name(bucket); !ok) return std::unexpected(ok.error());
  Request r;
  r.method = "PUT";
  r.path = "/" + bucket;
  auto got = request(config, r);
  if (!got) return std::unexpected(got.error());
  if (got->status / 100 == 2) return "created '" + bucket + "'";
  if (got->status == 409) {
    // Status 409 covers both an own bucket and one that belongs to somebody else; only the error
    // code in the body separates them.
    if (mentions(got->body, "BucketAlreadyOwnedByYou")) return "'" + bucket + "' already exists";
    return fail("'" + bucket + "' already exists and is not yours: " + error_message(got->body));
  }
  return fail("could not create '" + bucket + "' — HTTP " + std::to_string(got->status) + ": " +
              error_message(got->body));
}

// Checks the form of the settings and builds the storage without contacting R2. Success does not
// mean that the credentials work; check() finds that out.
Result<file_storage::Storage> open_r2(const R2Config& config) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> values = {{
      {"account id", &config.accountId},
      {"bucket", &config.bucket},
      {"access key id", &config.accessKeyId},
      {"secret access key", &config.secretAccessKey},
  }};
  for (const auto& [what, v] : values)
    if (text::trim(*v).empty()) return fail(std::string(what) + " is required");
  const std::string account = trimmed(config.accountId);
  // endpoint() puts the id in front of the R2 domain, so a pasted address would give a host name
  // that makes no sense. A dot or "://" gives such a paste away.
  if (mentions(account, "://") || mentions(account, "."))
    return fail("the account id is just the id (32 hexadecimal characters), not an address: '" + account + "'");
  if (auto ok = check_bucket_name(trimmed(config.bucket)); !ok) return std::unexpected(ok.error());
  file_storage::Storage s;
  // The label is shown to people and contains the bucket and the address, but neither of the keys.
  s.label = trimmed(config.bucket) + " at " + endpoint(account);
  s.store = std::make_shared<S3Store>(config);
  s.is_r2 = true;
  return s;
}

// Finds a likely reason for a failed write by asking R2 for the list of buckets, so it makes a
// network call of its own. If the list arrives, the credentials are good, and the bucket's
// presence in it separates missing write permission from a missing bucket. If the list is refused
// too, the two remaining causes cannot be told apart and the text gives both.
std::string explain_refused_write(const file_storage::Storage& storage, const std::optional<R2Config>& config,
                                  std::string_view write_error) {
  if (!storage.is_r2) return file_storage::explain_error(write_error);
  // The settings being tried come first. Without them the stored ones are used, and if those are
  // incomplete only the general explanation is left.
  std::optional<R2Config> c = config ? config : load_from_secrets();
  if (!c) return file_storage::explain_error(write_error);
  const std::string bucket = trimmed(c->bucket);
  auto names = list_buckets(*c);
  if (names) {
    if (std::find(names->begin(), names->end(), bucket) != names->end())
      return "Your credentials are valid and '" + bucket + "' exists, but this token cannot write to it. Check the "
             "token has Object Read *and* Write, and that '" + bucket + "' is inside its scope.\n\nR2 said: " +
             std::string(write_error);
    std::string listed;
    for (const auto& n : *names) listed += (listed.empty() ? "" : ", ") + n;
    if (listed.empty()) listed = "none yet";
    return "Your credentials are valid — but there is no bucket called '" + bucket +
           "' in this account.\n\nBuckets that do exist: " + listed +
           "\n\nThis token cannot create one either, so make '" + bucket +
           "' in the Cloudflare dashboard (R2 → Create bucket), or use one of the names above.";
  }
  if (mentions(names.error().message, "401") || mentions(names.error().message, "403"))
    return "R2 refused the write, and refused to list the account's buckets too — so this is either a "
           "bucket-scoped token pointed at a bucket that does not exist, or a wrong Secret Access Key. The two are "
           "indistinguishable from here.\n\nQuickest way to tell them apart: create the bucket '" + bucket +
           "' in the Cloudflare dashboard. If it then works, it was the bucket.\n\nOtherwise the secret is wrong — "
           "see below.\n" + file_storage::explain_error(write_error);
  return file_storage::explain_error(write_error);
}

// Proves that a storage works by writing a small object, reading it back and deleting it. It holds
// the lock through all the network calls, so a second check in this process waits for the first.
Result<std::string> check(const file_storage::Storage& storage, const std::optional<R2Config>& config) {
  std::lock_guard lock(g_check_lock);
  // The process id keeps two processes that use the same bucket from overwriting each other's
  // probe object.
  const std::string key = "projects/_rez_check/" + std::to_string(::getpid());
  if (auto put = storage.store->put(key, kProbeText); !put) {
    const std::string& text = put.error().text;
    if (mentions(text, "401") || mentions(text, "Unauthorized")) return fail(explain_refused_write(storage, config, text));
    return fail(file_storage::explain_error(text));
  }
  auto back = storage.store->get(key);
  if (!back) return fail("wrote, but could not read back: " + back.error().text);
  (void)storage.store->remove(key);
  // Compared only after the removal, so a mismatch does not leave the probe object behind.
  if (*back != kProbeText) return fail("what came back was not what went in");
  return storage.label + " — read and write both work";
}

// Tries settings before they are put to use: it creates the bucket if needed, opens the storage,
// and runs the read and write check on it.
Result<std::string, CheckRefusal> check_r2_storage(const R2Config& config) {
  if (auto ok = check_bucket_name(trimmed(config.bucket)); !ok) return std::unexpected(CheckRefusal{400, ok.error().message});
  // A failure here is not final, because a token limited to objects cannot create buckets but may
  // still work with an existing one. The result is kept and mentioned only if the check fails as
  // well.
  auto made = create_bucket(config);
  auto storage = open_r2(config);
  if (!storage) {
    const std::string& t = storage.error().message;
    return std::unexpected(CheckRefusal{static_cast<std::uint16_t>(mentions(t, "no such") || mentions(t, "No such file") ? 404 : 400), t});
  }
  auto checked = check(*storage, config);
  if (!checked) {
    if (!made) return std::unexpected(CheckRefusal{400, checked.error().message + "\n\nCreating the bucket also failed: " + made.error().message});
    return std::unexpected(CheckRefusal{400, checked.error().message});
  }
  // A bucket that was already there is not worth a mention, so only a newly created one is put in
  // front of the result.
  if (made && made->starts_with("created")) return *made + " — " + *checked;
  return *checked;
}

// All four values or none: one that is missing or blank makes the whole config absent, so callers
// never get a half-filled one.
std::optional<R2Config> load_from_secrets() {
  std::array<std::string, 4> v;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto got = secrets_json::lookup(kNames[i]);
    if (!got || text::trim(*got).empty()) return std::nullopt;
    v[i] = std::move(*got);
  }
  // Filled by position, so it depends on R2Config declaring its members in the order of kNames.
  return R2Config{v[0], v[1], v[2], v[3]};
}

// Replaces only the blank members, so a caller can change one value and leave the secret out
// without losing the stored one.
void fill_from_stored(R2Config& config) {
  std::array<std::string*, 4> members = {&config.accountId, &config.bucket, &config.accessKeyId,
                                         &config.secretAccessKey};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (text::trim(*members[i]).empty()) *members[i] = secrets_json::lookup(kNames[i]).value_or("");
}

// Stores the values trimmed. The four writes are separate: the first failure is returned at once,
// and the names before it have already been written.
Status remember(const R2Config& config) {
  const std::array<const std::string*, 4> members = {&config.accountId, &config.bucket, &config.accessKeyId,
                                                     &config.secretAccessKey};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (auto s = secrets_json::set(kNames[i], text::trim(*members[i])); !s) return s;
  return {};
}

// Goes through the same four names as remember and also ends at the first write that fails.
Status forget() {
  for (std::string_view name : kNames)
    if (auto s = secrets_json::set(name, ""); !s) return s;
  return {};
}

// Local storage is installed before anything else, so there is a working place for files while R2
// is still being tried and if it is refused. A failure to open it is only reported, and R2 is
// tried all the same.
void init(const std::filesystem::path& projects_root) {
  if (auto local = file_storage::open_local(projects_root)) {
    file_storage::install(std::move(*local));
  } else {
    std::fprintf(stderr, "[storage] could not open local file storage: %s\n", local.error().message.c_str());
  }
  auto settings = load_from_secrets();
  // Without a full set of stored settings local storage stays in use, and this is not treated as
  // an error.
  if (!settings) return;
  auto storage = open_r2(*settings);
  if (!storage) {
    std::fprintf(stderr, "[storage] the stored R2 settings are not usable; staying on local disk.\n");
    return;
  }
  // The check makes network calls that can take long, so it runs on its own thread and does not
  // hold up the start. The lambda owns the storage and the config, since init has returned by the
  // time they are used, and it is mutable so that the storage can be moved out.
  runtime_threads::start_thread("rez-storage-check", [s = std::move(*storage), c = std::move(*settings)]() mutable {
    auto ok = check(s, c);
    if (!ok) {
      std::fprintf(stderr,
                   "[storage] R2 is configured but refused a test write, so this session is on local disk. Fix it "
                   "in Admin → File storage.\n%s\n",
                   ok.error().message.c_str());
      return;
    }
    // Copied before the move below, because s must not be read once it has been handed to install.
    const std::string label = s.label;
    file_storage::install(std::move(s));
    std::fprintf(stderr, "[storage] using R2 — %s (%s)\n", label.c_str(), ok->c_str());
  });
}

}  // namespace rez::r2
