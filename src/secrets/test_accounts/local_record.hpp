#pragma once
// Inside this module: a global entry of the local vault file whose value
// is a JSON record, read without recording a reveal.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::test_accounts {

struct LocalRecord {
  json::Value value;
  std::string updated_at;
};
// None when there is no such entry; "<what>: <parse error>" when its value
// is not JSON.
Result<std::optional<LocalRecord>> read_local_record(const std::string& service, const std::string& name,
                                                     const std::string& what);
// The text member of an object, else none.
std::optional<std::string> record_text(const json::Value* o, std::string_view key);

}  // namespace rez::test_accounts
