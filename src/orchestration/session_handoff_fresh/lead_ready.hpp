#pragma once
// POST /api/projects/:id/lead/ready: the lead says its hand-off document is
// written. The caller must hold the lease; the document must be a regular
// file inside the project's folder (no link followed, at most 256 KiB)
// with Goal, Original request, Done and Ledger. The lead hand-off then
// runs in the background.
#include <string>

#include "base/json/record_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result/result.hpp"

namespace rez::api {
class Context;
struct Project;
class Failure;
}  // namespace rez::api

namespace rez::session_handoff_fresh {

struct ReadyBody {
  std::string handoff;
  static const json::Record<ReadyBody>& json_record();
};

Result<json::Value, api::Failure> lead_ready(api::Context& cx, const ReadyBody& body, const api::Project& p);

}  // namespace rez::session_handoff_fresh
