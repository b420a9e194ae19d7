/*
 * Connects the store boot routes to the functions that do the work, passing the state's root where
 * one is needed. Reading the report and retrying are open to any caller that reaches them, while
 * starting the database and choosing a folder first pass require_person. Failures of the work come
 * back as status 400 with the sentence of the underlying error.
 */
#include "storedb/storage_boot/routes.hpp"

#include "base/json/record.hpp"
#include "control/api/helpers.hpp"
#include "control/api/adapter.hpp"
#include "control/errors/errors.hpp"
#include "control/state/state.hpp"
#include "storedb/storage_boot/storage_boot.hpp"

namespace rez::storage_boot {

namespace {

struct FolderBody {
  std::string path;
  static const json::Record<FolderBody>& json_record() {
    static const auto r = json::record<FolderBody>("FolderBody", json::field("path", &FolderBody::path));
    return r;
  }
};

// A failure answered as {"error": sentence}.
api::Refusal refused(std::uint16_t status, std::string sentence) { return api::error_refusal(status, std::move(sentence)); }

// Reserves the act for the person at the window: any other caller gets 403
// with the act's description and the way to do it.
std::optional<api::Refusal> require_person(std::string_view action) {
  return api::window_only(std::string(action) +
                          " is a human act — do it from the window, or run the equivalent `rez …` command at a real "
                          "terminal");
}

Result<StoreBootReport, api::Refusal> boot_report(api::Context& cx) { return current(cx.state().root); }

Result<StoreBootReport, api::Refusal> retry(api::Context& cx) { return recheck(cx.state().root); }

Result<StartAnswer, api::Refusal> start_postgres(api::Context& cx) {
  // Checked before any work, so a refused caller starts no container. The variable hides the
  // function refused only within this if; the call further down reaches the function.
  if (auto refused = require_person("starting the database")) return std::unexpected(std::move(*refused));
  auto a = start_stored_database(cx.state().root);
  if (!a) return std::unexpected(refused(400, a.error().message));
  return std::move(*a);
}

Result<FolderAnswer, api::Refusal> folder(api::Context&, FolderBody body) {
  // The same check comes first here, so a refused caller cannot change the remembered folder.
  if (auto refused = require_person("choosing the projects folder")) return std::unexpected(std::move(*refused));
  auto a = choose_folder(body.path);
  if (!a) return std::unexpected(refused(400, a.error().message));
  return std::move(*a);
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/store/boot", &boot_report);
  routes.post("/api/store/boot/retry", &retry);
  routes.post("/api/store/boot/start-postgres", &start_postgres);
  routes.post("/api/store/boot/folder", &folder);
}

}  // namespace rez::storage_boot
