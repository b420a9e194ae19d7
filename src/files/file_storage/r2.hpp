#pragma once
// Cloudflare R2 through its S3 interface: requests signed with AWS
// Signature Version 4 (region "auto", service "s3"), the account's buckets
// listed and made, the bucket opened as the process's file storage, and the
// check that proves four values end to end with a sentence for the person
// when R2 refuses.
//
// The endpoint is https://<account id>.r2.cloudflarestorage.com; tests set
// REZ_R2_ENDPOINT to a plain-http loopback address (any other value is not
// taken). Buckets and objects are addressed path-style: /<bucket>/<key>.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"
#include "base/result/result.hpp"
#include "files/file_storage/storage.hpp"

namespace rez::r2 {

// The four values, used trimmed; the secret is only signing material.
struct R2Config {
  std::string accountId;
  std::string bucket;
  std::string accessKeyId;
  std::string secretAccessKey;
  static const json::Record<R2Config>& json_record();
};

// The base address requests go to: REZ_R2_ENDPOINT when it is a plain-http
// loopback address, else https://<account>.r2.cloudflarestorage.com.
std::string endpoint(std::string_view account_id);

// A bucket name that may stand in a signed path as it is: at most 63 of
// a-z, 0-9 and '-' (R2 makes its own length rule); else the sentence.
Status check_bucket_name(std::string_view name);

// What one request signs.
struct SigningInput {
  std::string method;
  std::string host;          // as the Host header carries it
  std::string path;          // the canonical path, already encoded
  std::string query;         // the canonical query string (sorted, encoded), or empty
  std::string payload_hash;  // lower-case hex SHA-256 of the body
  std::string access_key_id;
  std::string secret_access_key;
  std::time_t now = 0;
};
struct Signature {
  std::string date;      // yyyymmdd
  std::string amz_date;  // yyyymmddThhmmssZ
  std::string scope;     // <date>/auto/s3/aws4_request
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};
Signature sign(const SigningInput& in);
// Lower-case hex SHA-256 (the empty input's fixed value for none).
std::string sha256_hex(std::string_view bytes);
// One path segment or query value as SigV4 encodes it (unreserved kept).
std::string uri_encode(std::string_view text, bool keep_slash);

struct Request {
  std::string method = "GET";
  std::string path = "/";  // "/", "/<bucket>" or "/<bucket>/<key>" (the key encoded here)
  std::vector<std::pair<std::string, std::string>> query;  // sorted and encoded here
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent unsigned (Range)
  bool long_transfer = false;  // an object's bytes: a longer limit than 20 s
};
struct Reply {
  std::uint16_t status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};
// "could not build an HTTP client: …", "invalid HTTP method", "could not
// reach R2: …"; any status is a reply.
Result<Reply> request(const R2Config& config, const Request& r);

// The text of an S3 error body's first <Message>, else its first 200 characters.
std::string error_message(std::string_view body);
Result<std::vector<std::string>> list_buckets(const R2Config& config);
// "created '<bucket>'" or "'<bucket>' already exists", else the sentence.
Result<std::string> create_bucket(const R2Config& config);

// The bucket as the process's file storage: "<bucket> at <endpoint>".
Result<file_storage::Storage> open_r2(const R2Config& config);

// The probe "projects/_rez_check/<pid>" written, read back, deleted and
// compared: "<label> — read and write both work", or the sentence.
Result<std::string> check(const file_storage::Storage& storage, const std::optional<R2Config>& config);
std::string explain_refused_write(const file_storage::Storage& storage, const std::optional<R2Config>& config,
                                  std::string_view write_error);

struct CheckRefusal {
  std::uint16_t status = 400;
  std::string text;
};
// The bucket made when it can be, then opened and checked; the answer of
// the storage test and connect routes.
Result<std::string, CheckRefusal> check_r2_storage(const R2Config& config);

// The four stored credentials (environment first, then secrets.json); none
// unless all four are set.
std::optional<R2Config> load_from_secrets();
// Each member blank after trimming takes the stored credential of its role.
void fill_from_stored(R2Config& config);
// Stores the four trimmed values in order, stopping at the first failure
// (an empty value removes the stored one).
Status remember(const R2Config& config);
// Removes the four stored values in order.
Status forget();

// Start-up: the local disk first; when R2 is configured its check runs on a
// thread of its own and R2 becomes the storage once it passes.
void init(const std::filesystem::path& projects_root);

}  // namespace rez::r2
