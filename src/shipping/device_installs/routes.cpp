/*
 * Connects the device install routes to the functions that do the work: each handler passes on the
 * state root and the project's id, and the two installs also supply the emulator service's steps
 * as their device.
 */
#include "shipping/device_installs/routes.hpp"

#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "shipping/device_installs/device_installs.hpp"

namespace rez::device_installs {

namespace {

Result<json::Value, api::Failure> release_install(api::Context& cx, const api::Project& p,
                                                  const api::Param<"version">& version, const InstallBody& body) {
  return install_release(cx.state().root, p.id, version.value, body, emulator_device());
}

Result<json::Value, api::Failure> builds(api::Context& cx, const api::Project& p) {
  return list_builds(cx.state().root, p.id);
}

Result<json::Value, api::Failure> build_install(api::Context& cx, const api::Project& p, const BuildInstallBody& body) {
  return install_build(cx.state().root, p.id, body, emulator_device());
}

}  // namespace

void router(api::Routes& routes) {
  // The version comes from the path here, while the registry install below reads its version from
  // the body.
  routes.post("/api/projects/:id/pipeline/releases/:version/install", &release_install);
  routes.get("/api/projects/:id/pipeline/builds", &builds);
  routes.post("/api/projects/:id/pipeline/builds/install", &build_install);
}

}  // namespace rez::device_installs
