#pragma once
// Ask shares: a capability that lets a reader outside the machine ask one
// project's knowledge questions. The share's own token is the whole
// credential; only its SHA-256 is stored, in <project>/kg/shares.json (one
// JSON array in creation order). Every read-modify-write of any shares file
// goes through one lock; plain reads do not.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.hpp"
#include "base/result/result.hpp"

namespace rez::share {

namespace fs = std::filesystem;

struct Share {
  std::string id;
  std::string name;
  std::string lens;
  std::string tokenHash;
  bool enabled = true;
  std::uint32_t ratePerMin = 20;
  std::uint64_t maxAnswerChars = 4000;
  std::string createdAt;
  std::optional<std::string> lastUsedAt;
  std::uint64_t uses = 0;
  // Who made it (the verified caller: "agent:<name>", "person:owner", …)
  // and the agent grant it was made under; none for shares made before
  // makers were recorded.
  std::optional<std::string> maker;
  std::optional<std::string> grantId;
  static const json::Record<Share>& json_record();
};

// What the owner's routes show: the share less its token hash.
struct ShareView {
  std::string id;
  std::string name;
  std::string lens;
  bool enabled = true;
  std::uint32_t ratePerMin = 20;
  std::uint64_t maxAnswerChars = 4000;
  std::string createdAt;
  std::optional<std::string> lastUsedAt;
  std::uint64_t uses = 0;
  std::optional<std::string> maker;
  static const json::Record<ShareView>& json_record();
};
// `enabled` as the share answers (share_active).
ShareView view(const Share& s);

// Whether an agent grant is still live (not revoked, not ended). The
// composition installs the grants' lookup; without one every grant is.
using GrantCheck = std::function<bool(std::string_view grant_id)>;
void set_grant_check(GrantCheck check);
// A share answers while it is enabled and the grant it was made under, if
// any, is live: revoking or ending a grant disables the shares it made.
bool share_active(const Share& s);

// Who makes a share.
struct Maker {
  std::optional<std::string> author, grant_id;
};

struct Created {
  ShareView share;
  std::string token;
};

struct PatchFields {
  std::optional<bool> enabled;
  std::optional<std::string> name;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> ratePerMin;
};

inline constexpr std::string_view kTokenPrefix = "kgs_";

Result<fs::path> kg_dir(const fs::path& root, std::string_view project_id);
// Whether the project's folder is gone (deleted, never made): a share write
// then fails with "no such project: {id}" instead of making the folder anew.
bool project_gone(const fs::path& root, std::string_view project_id);

Result<std::vector<Share>> load_shares(const fs::path& root, std::string_view project_id);
Status save_shares(const fs::path& root, std::string_view project_id,
                                      const std::vector<Share>& shares);

Result<std::string> validate_name(std::string_view name);
Result<std::string> validate_lens(const std::optional<std::string>& lens);
// 0 is 1, above 120 is 120.
std::uint32_t clamp_rate(std::uint32_t rate);

Result<Created> create_share(const fs::path& root, std::string_view project_id, std::string_view name,
                                          const std::optional<std::string>& lens,
                                          std::optional<std::uint32_t> rate_per_min, const Maker& by = {});
Result<ShareView> patch_share(const fs::path& root, std::string_view project_id, std::string_view sid,
                                           const PatchFields& patch);
Status delete_share(const fs::path& root, std::string_view project_id, std::string_view sid);
// One more accepted public question; never fails.
void record_use(const fs::path& root, std::string_view project_id, std::string_view sid);
// SHA-256 of the presented text against the hash, every byte compared.
bool token_matches(const Share& s, std::string_view presented);

// The share-location cache: share id to project id.
std::optional<std::string> cached_project(std::string_view sid);
void remember_project(std::string_view sid, std::string_view project_id);
void forget_share(std::string_view sid);
void forget_project(std::string_view project_id);

// Public asking.

// The token of an Authorization header: the text after exactly "Bearer ",
// trimmed; empty for anything else.
std::string bearer_token(std::optional<std::string_view> header);

struct TokenBucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
  // Refills by elapsed × capacity / 60 up to the capacity, then takes one.
  bool take(double capacity, std::chrono::steady_clock::time_point now);
};
// The share's per-minute allowance (at least 1).
bool allow_question(std::string_view sid, std::uint32_t rate_per_min);
// One lookup of an id not in the cache (60 a minute for the process).
bool allow_scan();

// N characters at most, the last one "…" when cut.
std::string cut_answer(std::string_view text, std::uint64_t max_chars);

// The refusals of the public routes.
struct PublicError {
  enum class Kind : std::uint8_t { NotFound, Bad, Busy, TooMany } kind;
  std::string sentence;
  std::uint16_t status() const;
  std::string text() const;
};
inline constexpr std::string_view kNotFound = "no such share, or it needs a valid token";
inline constexpr std::string_view kTooMany =
    "too many questions for this share right now \u2014 wait a moment and try again";
inline constexpr std::string_view kServerTrouble = "something went wrong on this server \u2014 try again in a moment";
// A sentence of the ask engine: "running" in it is Busy, else Bad.
PublicError engine_error(std::string_view sentence);

struct Authorized {
  std::string project_id;
  Share share;
};
// The share behind the id when enabled and the token matches.
Result<Authorized, PublicError> authorize(const fs::path& root, std::string_view sid, std::string_view token);

// The chat page served to a share's readers.
std::string_view widget_html();

}  // namespace rez::share
