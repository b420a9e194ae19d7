/*
 * Puts the sync on the control plane by mapping six method and path pairs to thin handlers over
 * the target functions and run. Failures of the work become a 400 with the message as body, while
 * a finished run or health check reports its own troubles inside a normal answer.
 */
#include "storedb/vault_sync/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "storedb/vault_sync/vault_sync.hpp"

namespace rez::secrets_sync {

namespace {

// A failure of the work is its sentence, 400 {"error"}.
template <class T>
Result<T, api::Failure> sync_answer(Result<T> r) {
  if (!r) return std::unexpected(api::error_body(400, r.error().message));
  return std::move(*r);
}

SyncTargetStatus get_target(api::Context&) { return target_status(); }

Result<SyncTargetStatus, api::Failure> put_target_handler(api::Context&, const PutTargetBody& body) {
  return sync_answer(put_target(body));
}

Result<json::Value, api::Failure> forget_target_handler(api::Context&) {
  // The value in n is not passed on; the caller learns only that it worked.
  auto n = forget_target();
  if (!n) return std::unexpected(api::error_body(400, n.error().message));
  return json::Value(json::Object{{"ok", json::Value(true)}});
}

Result<json::Value, api::Failure> test_handler(api::Context&, const TestBody& body) {
  auto h = test_connection(body.url);
  if (!h) return std::unexpected(api::error_body(400, h.error().message));
  // A database that was reached but has a health error gives ok false in a normal answer; a failed
  // connection or check is a 400.
  const bool ok = !h->error.has_value();
  return json::Value(json::Object{{"ok", json::Value(ok)}, {"health", json::to_value(*h)}});
}

// No failure type is needed, since run puts its errors into the report.
SyncReport run_handler(api::Context&) { return run(); }

Result<SyncStatus, api::Failure> status_handler(api::Context&) { return sync_answer(status()); }

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/vault/sync/target", &get_target);
  routes.put("/api/vault/sync/target", &put_target_handler);
  routes.del("/api/vault/sync/target", &forget_target_handler);
  routes.post("/api/vault/sync/test", &test_handler);
  routes.post("/api/vault/sync/run", &run_handler);
  routes.get("/api/vault/sync/status", &status_handler);
}

}  // namespace rez::secrets_sync
