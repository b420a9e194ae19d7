#pragma once
// The D1 browser's eight schema changes, each one checked statement: names
// that must exist are looked up in the live database (404), names a change
// makes must be plain identifiers (400), and only then is the statement
// written, every name quoted.
#include <string>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "providers/cloudflare/client.hpp"

namespace rez::d1 {

// The statement of one action object ({action: "createTable", …}).
Result<std::string, cloudflare::ErrorAnswer> ddl_sql(const cloudflare::Client& c, const std::string& db,
                                                     const json::Value& action);

}  // namespace rez::d1
