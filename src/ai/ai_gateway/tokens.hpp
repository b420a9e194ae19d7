#pragma once
// Gateway tokens: "kgw_" and 48 hex digits, handed once to the agent
// program that gets one; the per-user file gateway-tokens.json keeps only
// the SHA-256 of each with what it was issued for. Every store operation
// loads (again when the file's size or time changed since this process last
// read or wrote it), prunes the expired, and writes the whole file back when
// it changed, under a lock that other processes of the user take too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record_fwd.hpp"

namespace rez::ai_gateway::tokens {

inline constexpr std::string_view kPrefix = "kgw_";
inline constexpr std::size_t kTokenLength = 52;
inline constexpr std::int64_t kMinLifetime = 60;
inline constexpr std::int64_t kSeatLifetime = 604800;
inline constexpr std::int64_t kAcpLifetime = 86400;
inline constexpr std::int64_t kServiceLifetime = 2305843009213693951;

struct TokenRecord {
  std::string id;
  std::string subject;
  std::string kind;
  std::string provider;
  std::optional<std::string> adapter;
  std::optional<std::string> session;
  std::optional<std::string> project;
  std::optional<std::string> orchestration;
  std::optional<std::string> node;
  std::int64_t created = 0;
  std::int64_t expires = 0;
  static const json::Record<TokenRecord>& json_record();
};

struct IssueSpec {
  std::string subject;
  std::string provider;
  std::optional<std::string> adapter;
  std::optional<std::string> session;
  std::optional<std::string> project;
  std::optional<std::string> orchestration;
  std::optional<std::string> node;
  std::string kind;
  std::int64_t lifetime = 0;
};

// The token file: paths of the configuration folder's gateway-tokens.json.
std::filesystem::path file_path();

// 64 lowercase hex digits of the text's SHA-256.
std::string digest_of(std::string_view text);

TokenRecord make_record(const IssueSpec& spec);
std::pair<std::string, TokenRecord> mint(const IssueSpec& spec);
std::optional<TokenRecord> lookup(std::string_view presented);
// Live records, newest first.
std::vector<TokenRecord> list();
std::uint64_t revoke(std::string_view subject);
// The service's own token, made once per process, never written to the file.
std::string service_token();

// Tests: forget what was loaded, so the next operation reads the file.
void forget_loaded();

}  // namespace rez::ai_gateway::tokens
