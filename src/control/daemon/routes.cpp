// GET, POST and DELETE /api/desktop: the window's registration.
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "control/api/adapter.hpp"
#include "control/daemon/desktop.hpp"
#include "control/daemon/routes.hpp"

namespace rez::daemon {

namespace detail {
// store returns the registration as it is now held, with its since. unregister returns whether a
// registration is still held afterwards: true when the pid given is not the holder's.
DesktopRegistration store(std::uint16_t port, std::uint32_t pid, std::string secret);
bool unregister(std::optional<std::uint32_t> pid);
}  // namespace detail

struct RegisterBody {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string secret;
  static const json::Record<RegisterBody>& json_record();
};

const json::Record<RegisterBody>& RegisterBody::json_record() {
  // Built once, on the first call, and shared from then on; C++ makes that first construction safe
  // between threads.
  static const auto r = json::record<RegisterBody>("RegisterBody", json::field("port", &RegisterBody::port),
                                                   json::field("pid", &RegisterBody::pid),
                                                   json::field("secret", &RegisterBody::secret));
  return r;
}

const json::Record<DesktopQuery>& DesktopQuery::json_record() {
  static const auto r = json::record<DesktopQuery>("DesktopQuery", json::field("pid", &DesktopQuery::pid));
  return r;
}

namespace {
http::Response answer(json::Object o) { return http::Response::json_text(200, json::write(json::Value(std::move(o)))); }
}  // namespace

}  // namespace rez::daemon

namespace rez::api {

http::Response desktop_status(Context&) {
  // Asks for the live registration and not the bare slot, so a status request also drops a window
  // whose process has ended.
  auto d = daemon::current_desktop();
  json::Object o;
  o.push_back("registered", d.has_value());
  o.push_back("desktop", d ? daemon::desktop_json(*d) : json::Value(nullptr));
  return daemon::answer(std::move(o));
}

http::Response register_desktop(Context&, const daemon::RegisterBody& body) {
  // The secret's length is counted in bytes, not characters: seven two-byte letters and two plain
  // ones make 16 and pass. The pid is not checked here; a dead one is stored and dropped when the
  // window is next looked for.
  if (body.port == 0 || body.secret.size() < 16)
    return error_response(ApiError{400, "a desktop registers a listening port and a secret of its own"});
  const auto d = daemon::detail::store(body.port, body.pid, body.secret);
  json::Object o;
  o.push_back("registered", true);
  // Built from the stored registration, not the body, so a renewing window sees its first since.
  o.push_back("desktop", daemon::desktop_json(d));
  return daemon::answer(std::move(o));
}

http::Response unregister_desktop(Context&, const daemon::DesktopQuery& q) {
  json::Object o;
  // The flag describes the slot after the call, so false means that it is now empty.
  o.push_back("registered", daemon::detail::unregister(q.pid));
  return daemon::answer(std::move(o));
}

}  // namespace rez::api

namespace rez::daemon {

void router(api::Routes& routes) {
  routes.get("/api/desktop", &api::desktop_status);
  routes.post("/api/desktop", &api::register_desktop);
  routes.del("/api/desktop", &api::unregister_desktop);
}

}  // namespace rez::daemon

REZ_JSON_RECORD(rez::daemon::RegisterBody);
REZ_QUERY_RECORD(rez::daemon::DesktopQuery);
