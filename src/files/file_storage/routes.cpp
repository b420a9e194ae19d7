/*
 * Answers the storage requests by driving the process-wide storage kept in storage.cpp and the
 * credential steps of the r2 namespace. storage_test and storage_connect share try_credentials,
 * which fills, stores and checks the body's values; connect then opens the bucket and installs it,
 * while a test installs nothing. storage_disk goes the other way, installing the local folder and
 * then forgetting the credentials. Failures travel as an api::Refusal in place of the answer
 * record.
 */
#include "files/file_storage/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "files/file_storage/r2.hpp"
#include "files/file_storage/storage.hpp"

namespace rez::file_storage {

namespace {

// The four credentials standing directly in the body's object (no array form).
struct R2Body {
  r2::R2Config credentials;
  static const json::Record<R2Body>& json_record() {
    static const auto r = json::record<R2Body>("R2Body", json::flatten(&R2Body::credentials));
    return r;
  }
};

// ok stays true in what is sent, since a failed check leaves as a Refusal instead.
struct TestAnswer {
  bool ok = true;
  std::string message;
  static const json::Record<TestAnswer>& json_record() {
    static const auto r =
        json::record<TestAnswer>("StorageTestAnswer", json::field("ok", &TestAnswer::ok), json::field("message", &TestAnswer::message));
    return r;
  }
};

struct ConnectAnswer {
  bool ok = true;
  std::string message;
  StorageInfo status;
  static const json::Record<ConnectAnswer>& json_record() {
    static const auto r = json::record<ConnectAnswer>("StorageConnectAnswer", json::field("ok", &ConnectAnswer::ok),
                                                      json::field("message", &ConnectAnswer::message),
                                                      json::field("status", &ConnectAnswer::status));
    return r;
  }
};

struct DiskAnswer {
  bool ok = true;
  StorageInfo status;
  static const json::Record<DiskAnswer>& json_record() {
    static const auto r = json::record<DiskAnswer>("StorageDiskAnswer", json::field("ok", &DiskAnswer::ok),
                                                   json::field("status", &DiskAnswer::status));
    return r;
  }
};

// {"error": sentence}: 404 when it names something missing, else 400.
api::Refusal text_error(std::string sentence) {
  // The status is worked out before the sentence is moved; inside one call the move could come
  // first and leave nothing to classify.
  const auto status = api::status_by(sentence, api::kMissingThing);
  return api::error_refusal(status, std::move(sentence));
}

StorageInfo storage_info(api::Context&) { return describe(); }

// Fills blanks from the stored credentials, stores the four values (whether
// or not the check then passes) and checks them.
Result<std::pair<r2::R2Config, std::string>, api::Refusal> try_credentials(R2Body body) {
  r2::R2Config c = std::move(body.credentials);
  // Blanks are filled before storing and checking, so both see the same values, and
  // storage_connect later opens that same set.
  r2::fill_from_stored(c);
  if (auto kept = r2::remember(c); !kept) return std::unexpected(text_error(kept.error().message));
  auto checked = r2::check_r2_storage(c);
  // The check supplies its own status, unlike the failure above, whose status is derived from its
  // sentence.
  if (!checked) return std::unexpected(api::error_refusal(checked.error().status, std::move(checked.error().text)));
  return std::pair{std::move(c), std::move(*checked)};
}

Result<TestAnswer, api::Refusal> storage_test(api::Context&, R2Body body) {
  auto tried = try_credentials(std::move(body));
  if (!tried) return std::unexpected(std::move(tried.error()));
  return TestAnswer{true, std::move(tried->second)};
}

Result<ConnectAnswer, api::Refusal> storage_connect(api::Context&, R2Body body) {
  auto tried = try_credentials(std::move(body));
  if (!tried) return std::unexpected(std::move(tried.error()));
  // Opening comes before install, so a failure here leaves the storage in use unchanged, though
  // the credentials are already stored.
  auto storage = r2::open_r2(tried->first);
  if (!storage) return std::unexpected(text_error(storage.error().message));
  install(std::move(*storage));
  return ConnectAnswer{true, std::move(tried->second), describe()};
}

Result<DiskAnswer, api::Refusal> storage_disk(api::Context& cx) {
  // Opening comes first: if the folder cannot be used, neither the current storage nor the stored
  // credentials are touched.
  auto local = open_local(cx.state().root);
  if (!local) return std::unexpected(text_error(local.error().message));
  install(std::move(*local));
  if (auto gone = r2::forget(); !gone) return std::unexpected(text_error(gone.error().message));
  return DiskAnswer{true, describe()};
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/storage", &storage_info);
  routes.post("/api/storage/test", &storage_test);
  routes.post("/api/storage/connect", &storage_connect);
  routes.post("/api/storage/disk", &storage_disk);
}

}  // namespace rez::file_storage
