// A manual-test session's device work: the screen of a device kept as a
// step's screenshot, and the session's Android package put on a device of
// its target. The device tools run outside the sessions lock; each outcome
// is one change of the session.
#include <variant>

#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "local/emulator/apks.hpp"
#include "local/emulator/emulator.hpp"
#include "pipeline/pipeline_routes/answer.hpp"
#include "pipeline/pipeline_routes/bodies.hpp"
#include "pipeline/pipeline_routes/sessions.hpp"
#include "pipeline/session_shots/session_shots.hpp"
#include "pipeline/test_sessions/steps.hpp"
#include "pipeline/test_sessions/test_sessions.hpp"

namespace rez::pipeline_routes {

namespace {

namespace fs = std::filesystem;
using SessionAnswer = Result<json::Value, api::Failure>;

// Both routes end here, so a session comes back in one shape and a failure as the routes' common
// error body.
SessionAnswer answer_of(const Result<test_sessions::Session>& s) {
  if (!s) return failed(s.error().message);
  return test_sessions::answer(*s);
}

// The session is looked up before any device is touched, so an unknown id fails without running a
// device tool.
SessionAnswer capture_shot(api::Context& cx, const CaptureBody& body, const api::Project& project,
                           const api::Param<"sid">& sid) {
  const fs::path& root = cx.state().root;
  auto session = test_sessions::get(root, project.id, sid.value);
  if (!session) return failed(session.error().message);
  // The caller's serial comes first, then the device the session already has; with neither,
  // pick_device gets no serial and chooses.
  std::optional<std::string> serial = body.serial;
  if (!serial && session->device.serial) serial = session->device.serial;
  emulator::EmulatorState& st = emulator::state();
  auto picked = emulator::pick_device(st, serial);
  if (!picked) return failed(picked.error().message);
  auto screen = emulator::capture_screen(st, *picked, std::nullopt);
  if (!screen) return failed(screen.error().message);
  // No earlier frame is named in the capture above, so a reply without a picture is treated as an
  // error.
  const auto* frame = std::get_if<emulator::Frame>(&*screen);
  if (!frame || !frame->png) return failed("the device answered 'not modified' to a first frame");
  // Checked before the session is changed, so bytes that are refused leave the step as it was.
  if (auto ok = session_shots::check_png(*frame->png); !ok) return failed(ok.error().message);
  // Passes the ids and not the session read above, which may have changed while the device was
  // being read.
  return answer_of(test_sessions::attach_shot(root, project.id, sid.value, body.item, *frame->png));
}

}  // namespace

namespace {

// Unlike the capture, this passes the serial on as it came; choosing a device when there is none
// is left to install_on_device.
SessionAnswer install_build(api::Context& cx, const InstallBody& body, const api::Project& project,
                            const api::Param<"sid">& sid) {
  return answer_of(test_sessions::install_on_device(cx.state().root, project.id, sid.value, body.serial));
}

}  // namespace

void device_routes(api::Routes& routes) {
  routes.post("/api/projects/:id/pipeline/sessions/:sid/capture", &capture_shot);
  routes.post("/api/projects/:id/pipeline/sessions/:sid/install", &install_build);
}

}  // namespace rez::pipeline_routes
