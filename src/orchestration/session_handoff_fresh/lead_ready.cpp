/*
 * Handles the lead's call that its hand-off document is ready. It checks the caller against the
 * lease, then the path, then the content, and only after that writes to the lease. From there two
 * ways lead on: a drain already running picks the document up from the lease by itself, otherwise
 * this call claims the key and starts the hand-off. Refusals carry 400 for bad input, 409 for a
 * lease or terminal that does not fit, and 500 for failed reads or writes.
 */
#include "orchestration/session_handoff_fresh/lead_ready.hpp"
#include "orchestration/session_handoff_fresh/tab.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "seats/lead_seat/lease.hpp"
#include "governance/seat_grants/caller.hpp"
#include "orchestration/session_handoff_fresh/keys.hpp"
#include "orchestration/session_handoff_fresh/run.hpp"
#include "seats/handoff_settings/settings.hpp"
#include "orchestration/session_handoff_fresh/texts.hpp"
#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/text/text.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/config/store.hpp"
#include "service/logs/logs.hpp"
#include "control/errors/errors.hpp"

namespace rez::session_handoff_fresh {

namespace fs = std::filesystem;

// Built on first use and shared by later calls; `handoff` is the body's one field.
const json::Record<ReadyBody>& ReadyBody::json_record() {
  static const auto r = json::record<ReadyBody>("ReadyBody", json::field("handoff", &ReadyBody::handoff));
  return r;
}

namespace {

// 256 * 1024 bytes, the "256 KB" of the message below.
constexpr std::size_t kLimit = 262144;

api::Failure error_reply(std::uint16_t status, std::string sentence) {
  return api::error_body(status, std::move(sentence));
}

// Component by component: `path` is `folder` or lies inside it.
bool inside(const fs::path& path, const fs::path& folder) {
  // Comparing whole components keeps "/srv/ab" out of "/srv/a", which a plain text prefix would
  // let in.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The document read without following a link or blocking on what is not
// a file; the sentence why not.
Result<std::string, std::string> read_ready(const fs::path& path) {
  const std::string name = path.string();
  auto r = filesys::read_regular(path, kLimit, true);
  if (!r.bytes) {
    // These two errors get one sentence about kind and size; others keep the system's own message.
    if (r.error == EINVAL || r.error == EFBIG) return std::unexpected(name + " is not a file of at most 256 KB");
    return std::unexpected(name + ": " + std::generic_category().message(r.error));
  }
  // Checked before the text is searched for sections or its path is put in the lease.
  if (!text::valid_utf8(*r.bytes)) return std::unexpected(name + ": stream did not contain valid UTF-8");
  return std::move(*r.bytes);
}

}  // namespace

// The order matters: until note_ready, a refusal leaves the lease as it was. The reply does not
// wait for the hand-off, so "ok" means accepted, not done.
Result<json::Value, api::Failure> lead_ready(api::Context& cx, const ReadyBody& body, const api::Project& p) {
  const fs::path root = cx.state().root;
  const std::string id = p.id;
  const seat_grants::Who caller = seat_grants::caller_from_headers(cx.request().headers);
  // The caller's identity comes from the request headers, not from the body.
  if (caller.empty())
    return std::unexpected(
        error_reply(400, "who is ready? Run it from the lead's own session (its tab or seat name rides the call)"));
  auto lease = lead_lease::read_lease(root, id);
  if (!lease) return std::unexpected(error_reply(500, lease.error().message));
  if (!lease->holder)
    return std::unexpected(
        error_reply(409, "nobody holds the lead of " + id + ": there is nothing to hand off (rez lead status)"));
  // Copied because the hand-off started below must name the holder that was checked here.
  const seat_grants::Who holder = *lease->holder;
  if (!seat_grants::same_caller(holder, caller))
    return std::unexpected(api::Failure(
        api::Refusal{409, lead_lease::not_lead_body(lead_lease::Held{holder, lease->since}, id)}));

  const fs::path folder = p.dir;
  const std::string given(text::trim(body.handoff));
  // A relative path counts from the project's folder, not from the caller's working directory:
  // ".rez/handoffs/a.md" becomes that path below p.dir.
  const fs::path path = fs::path(given).is_absolute() ? fs::path(given) : folder / given;
  const std::string not_under = path.string() + " is not under the project's folder " + folder.string() +
                                ": write the hand-off where the drain request says (its .rez/handoffs)";
  // Any ".." is refused, even one that would stay inside such as "docs/../a.md", because the
  // component check below does not resolve it and would see only the matching start.
  for (const auto& part : path)
    if (part == "..") return std::unexpected(error_reply(400, not_under));
  if (!inside(path, folder)) return std::unexpected(error_reply(400, not_under));
  // The folder that holds it, with every link resolved, stays inside the
  // project's own.
  {
    std::error_code e1, e2;
    // Only the parent is resolved; the last component is left to read_ready, which does not follow
    // a link. The parent must exist, else canonical fails and its message is returned.
    const fs::path real_parent = fs::canonical(path.parent_path(), e1);
    const fs::path real_folder = fs::canonical(folder, e2);
    if (e1) return std::unexpected(error_reply(400, path.string() + ": " + e1.message()));
    if (e2 || !inside(real_parent, real_folder)) return std::unexpected(error_reply(400, not_under));
  }
  auto text = read_ready(path);
  if (!text) return std::unexpected(error_reply(400, text.error()));
  // The same section check that lead_document applies to a file it finds without a ready call, so
  // both ways accept the same documents.
  if (auto missing = missing_lead_sections(*text); !missing.empty())
    return std::unexpected(error_reply(400, path.string() + " lacks " + text::join(missing, ", ") +
                                                ": a lead's hand-off needs ## Goal, ## Original request, ## Done "
                                                "and ## Ledger"));
  std::string accepted = path.string();
  // Three outcomes: an error, an empty value when no drain is recorded, or the path as the drain
  // now holds it, which then replaces `accepted`.
  auto noted = lead_lease::note_ready(root, id, accepted);
  if (!noted) return std::unexpected(error_reply(500, noted.error().message));
  const bool draining = noted->has_value();
  if (draining) accepted = **noted;

  // The lead's seat, or the live terminal of the person's tab that holds it.
  std::optional<seats::SeatEntry> seat = lead_entry(holder, id);
  // Comes after the note: a 409 here leaves the ready path that a recorded drain was given.
  if (!seat)
    return std::unexpected(error_reply(409, "the lead's terminal (" + seat_grants::caller_label(holder) +
                                                ") is not running: nothing to retire; `rez lead take` from the new "
                                                "session instead"));
  const std::string key = session_key(*seat);
  // A running drain polls the lease and will find the path just noted; a second start would retire
  // the same session twice. A recorded drain whose run is gone does not count, and a new hand-off
  // is started.
  if (!(draining && is_running(key))) {
    auto w = config::load_workspace(config::store_for(root));
    if (!w) return std::unexpected(error_reply(500, w.error().message));
    const HandoffSettings settings = settings_of(w->ai.handoff);
    // The lead asked for this itself, so marks of an earlier failure or hand-off must not stop it:
    // with the handed-off mark left in place, claim would answer HandedOff.
    clear_failed(key);
    forget_handed_off(key);
    if (claim(key) == Claim::Claimed) {
      HandoffRequest req;
      req.reason = "lead-ready";
      req.wait = std::chrono::seconds(settings.lead_wait_secs);
      req.poll = std::chrono::seconds(2);
      LeadPart lead;
      lead.project = id;
      lead.holder = holder;
      // With the document set, lead_document skips the drain and the wait for a ready call.
      lead.document = fs::path(accepted);
      req.lead = std::move(lead);
      start_claimed_handoff(cx.shared_state(), std::move(req), capture_seat(*seat), key, "lead");
    } else {
      // The caller still gets the accepted reply, as the run in progress goes on.
      logs::warn("lead", seat->name + ": a hand-off of '" + key + "' is already running");
    }
  }
  json::Object o;
  o.push_back("ok", true);
  o.push_back("accepted", accepted);
  o.push_back("next",
              "REZ retires this session in a few seconds and starts the new lead with this hand-off; once the new "
              "lead has taken over, REZ ends this session (its record goes to Agent history). Stop here.");
  return json::Value(std::move(o));
}

}  // namespace rez::session_handoff_fresh

REZ_JSON_RECORD(rez::session_handoff_fresh::ReadyBody);
