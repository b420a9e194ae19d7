#pragma once
// One named store operation: the name picks it, its arguments are members
// of the same object (each required, null refused), its answer is compact
// JSON text. A refusal of the request is 400 bad_request; a store failure
// is 500 internal with the store's text.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/result/result.hpp"
#include "zid/graph_store/graph_store.hpp"

namespace rez::store_ops {

struct OpError {
  std::uint16_t status = 400;
  std::string_view code = "bad_request";
  std::string message;
};

// The member read as T: "'name' is required" when absent (or the body is
// no object), "'name': <reader's text>" when it does not read.
template <class T>
Result<T, OpError> required_field(const json::Value& body, std::string_view name);

Result<std::string, OpError> run_store_op(graph_store::GraphStore& s, std::string_view op, const json::Value& body);
// The "apply" operation of a batch already read: its report's text.
Result<std::string, OpError> run_apply(graph_store::GraphStore& s, const model::Batch& batch);

}  // namespace rez::store_ops
