#pragma once
// The built-in catalogue of test accounts: every account the routes may
// store, generate or remove, in the order the Test accounts page shows them,
// and the finder of the two outside tools the seed key and the bundle need.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "secrets/test_accounts/kinds.hpp"

namespace rez::test_accounts {

struct TestAccountField {
  std::string_view key;
  std::string_view label;
  bool secret = false;
};

struct TestAccountSpec {
  std::string_view service;
  std::string_view name;
  std::string_view label;
  std::span<const TestAccountField> fields;
  std::optional<std::string_view> link;
  std::string_view note;
  TestAccountHow how;
  TestAccountGroup group;
};

// The mailbox every generated test user signs in with, under a reserved
// test domain.
inline constexpr std::string_view kTestEmail = "tester@rez-test.invalid";

// The 30 rows, in order.
std::span<const TestAccountSpec> catalog();
// The row of exactly this service and name (bytes, case-sensitive).
const TestAccountSpec* find_spec(std::string_view service, std::string_view name);

// `variable` when it names an existing file (not a folder), else the first
// `name` found in a PATH folder; else "<name> is not installed — …" naming
// where the tool is got.
Result<std::string> find_tool(std::string_view name, const char* variable);

}  // namespace rez::test_accounts
