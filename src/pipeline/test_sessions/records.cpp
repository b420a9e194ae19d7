/*
 * Ties the members of the session structs to their JSON keys. The records nest: a sessions file
 * holds sessions, and a session holds its items, device, build, resume and flows, each described
 * by its own record. Each record is a function-local static, built once on first use and handed
 * out by reference. test_sessions.cpp both reads and writes sessions.json through them, so a key
 * changed here no longer matches files already stored.
 */
#include "pipeline/test_sessions/records.hpp"

#include "base/json/record.hpp"

namespace rez::test_sessions {

using json::field;

const json::Record<Item>& Item::json_record() {
  static const auto r = json::record<Item>(
      "TestSessionItem", field("id", &Item::id), field("text", &Item::text), field("source", &Item::source),
      field("ref", &Item::ref).skip_if_empty(), field("status", &Item::status).defaults_to(std::string("todo")),
      field("note", &Item::note).skip_if_empty(), field("shot", &Item::shot).skip_if_empty(),
      field("at", &Item::at).skip_if_empty(), field("by", &Item::by).skip_if_empty());
  return r;
}

const json::Record<Device>& Device::json_record() {
  static const auto r = json::record<Device>(
      "Device", field("state", &Device::state), field("serial", &Device::serial).defaulted().skip_if_empty(),
      field("detail", &Device::detail).defaulted().skip_if_empty(), field("at", &Device::at).defaulted().skip_if_empty());
  return r;
}

// Whether `error` has a value must survive storage: dispatch_release takes a resume without one as
// a run already started and refuses to start another.
const json::Record<Resume>& Resume::json_record() {
  static const auto r = json::record<Resume>(
      "Resume", field("workflow", &Resume::workflow), field("gitRef", &Resume::git_ref),
      field("at", &Resume::at).defaulted().skip_if_empty(), field("runId", &Resume::run_id).defaulted().skip_if_empty(),
      field("error", &Resume::error).defaulted().skip_if_empty());
  return r;
}

const json::Record<Flow>& Flow::json_record() {
  static const auto r = json::record<Flow>("Flow", field("kind", &Flow::kind), field("path", &Flow::path),
                                           field("at", &Flow::at));
  return r;
}

// The record's name is "Hosted", not the name of the struct.
const json::Record<HostedAt>& HostedAt::json_record() {
  static const auto r = json::record<HostedAt>("Hosted", field("channel", &HostedAt::channel),
                                               field("url", &HostedAt::url), field("path", &HostedAt::path).skip_if_empty(),
                                               field("at", &HostedAt::at));
  return r;
}

// `name` and `sha256` are what release_apk uses to find the file in the release and to check it.
const json::Record<ArtifactRow>& ArtifactRow::json_record() {
  static const auto r = json::record<ArtifactRow>(
      "ArtifactRow", field("name", &ArtifactRow::name), field("kind", &ArtifactRow::kind),
      field("arch", &ArtifactRow::arch).skip_if_empty(), field("size", &ArtifactRow::size),
      field("sha256", &ArtifactRow::sha256), field("hostedAt", &ArtifactRow::hosted_at).defaulted());
  return r;
}

// Keys are camelCase where members use underscores, as in createdAt for created_at. answer()
// appends a "counts" key to this object, so no field here may take that name.
const json::Record<Session>& Session::json_record() {
  static const auto r = json::record<Session>(
      "TestSession", field("id", &Session::id), field("status", &Session::status),
      field("createdAt", &Session::created_at), field("updatedAt", &Session::updated_at),
      field("decidedAt", &Session::decided_at).skip_if_empty(), field("decidedBy", &Session::decided_by).skip_if_empty(),
      field("version", &Session::version), field("tag", &Session::tag), field("sha", &Session::sha),
      field("runUrl", &Session::run_url).skip_if_empty(), field("runId", &Session::run_id).skip_if_empty(),
      field("target", &Session::target), field("build", &Session::build).skip_if_empty(),
      field("items", &Session::items).defaulted(), field("device", &Session::device).defaulted(),
      field("ask", &Session::ask).skip_if_empty(), field("resume", &Session::resume).skip_if_empty(),
      field("flows", &Session::flows).defaulted().skip_if_empty(), field("notice", &Session::notice).skip_if_empty(),
      field("brief", &Session::brief).defaulted());
  return r;
}

// `next` is stored, not derived from the list, because create() numbers the following session from
// it: 4 in the file makes the next one mt_005.
const json::Record<SessionsFile>& SessionsFile::json_record() {
  static const auto r = json::record<SessionsFile>("TestSessionsFile", field("next", &SessionsFile::next).defaulted(),
                                                   field("sessions", &SessionsFile::sessions).defaulted());
  return r;
}

}  // namespace rez::test_sessions
