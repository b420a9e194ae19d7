/*
 * Ties the change types to their JSON form and fills in fresh records. The word tables give the
 * enum values their spelling, and the record descriptions name the keys in order and say which may
 * be left out. Each table is a function-local static, built on the first call and shared by
 * reference afterwards. new_change does not use the tables: it sets what a capture knows from the
 * start and leaves hashes, counts and patch to its caller.
 */
#include "seats/agent_changes/change.hpp"

#include "base/time/time.hpp"

namespace rez::agent_changes {

// The unnamed parameter carries no data; its type alone picks the overload.
const json::Words<ChangeOp>& json_words(ChangeOp) {
  static const json::Words<ChangeOp> w{
      {"create", ChangeOp::Create}, {"edit", ChangeOp::Edit}, {"delete", ChangeOp::Delete}, {"move", ChangeOp::Move}};
  return w;
}

const json::Words<PatchState>& json_words(PatchState) {
  static const json::Words<PatchState> w{{"stored", PatchState::Stored},
                                         {"none", PatchState::None},
                                         {"too-large", PatchState::TooLarge},
                                         {"binary", PatchState::Binary},
                                         {"withheld", PatchState::Withheld}};
  return w;
}

const json::Words<ChangeSource>& json_words(ChangeSource) {
  static const json::Words<ChangeSource> w{{"hook", ChangeSource::Hook},
                                           {"transcript", ChangeSource::Transcript},
                                           {"bash-snapshot", ChangeSource::BashSnapshot},
                                           {"git-snapshot", ChangeSource::GitSnapshot},
                                           {"direct", ChangeSource::Direct},
                                           {"backfill", ChangeSource::Backfill}};
  return w;
}

const json::Record<OrchRef>& OrchRef::json_record() {
  static const auto r = json::record<OrchRef>("OrchRef", json::field("id", &OrchRef::id).defaulted().skip_if_empty(),
                                              json::field("node", &OrchRef::node).defaulted().skip_if_empty(),
                                              json::field("dispatch", &OrchRef::dispatch).defaulted().skip_if_empty());
  return r;
}

namespace {
bool is_false_change(const bool& b) { return !b; }
}  // namespace

const json::Record<AgentChange>& AgentChange::json_record() {
  using S = AgentChange;
// An empty optional is left out when writing, and when reading a missing key leaves the default,
// so lines without the key stay readable.
#define OPT(key, member) json::field(key, &S::member).defaulted().skip_if_empty()
#define FLAG(key, member) json::field(key, &S::member).defaulted().skip_if(&is_false_change)
  // The order here is the order of the keys in the line. The member patch has no entry, which
  // keeps the patch text out of the JSON.
  static const auto r = json::record<S>(
      "AgentChangeEvent", json::field("v", &S::v), json::field("session", &S::session), json::field("seq", &S::seq),
      json::field("ts", &S::ts), json::field("ts_ms", &S::ts_ms), json::field("cli", &S::cli),
      json::field("agent", &S::agent), json::field("work", &S::work), OPT("model", model), OPT("seat", seat),
      OPT("tool_use_id", tool_use_id), json::field("tool", &S::tool), OPT("turn", turn), OPT("prompt_id", prompt_id),
      json::field("path", &S::path), FLAG("outside", outside), OPT("worktree", worktree), OPT("from", from),
      json::field("op", &S::op), OPT("before_hash", before_hash), OPT("after_hash", after_hash),
      json::field("adds", &S::adds), json::field("dels", &S::dels), OPT("patch_ref", patch_ref),
      OPT("patch_state", patch_state), FLAG("redacted", redacted), json::field("source", &S::source),
      FLAG("coarse", coarse), OPT("cwd", cwd), OPT("orch", orch), json::field("key", &S::key));
#undef OPT
#undef FLAG
  return r;
}

AgentChange new_change(std::string session, std::string cli, std::string agent, std::string tool, std::string path,
                       ChangeOp op, ChangeSource source, std::int64_t ts_ms) {
  AgentChange c;
  c.session = std::move(session);
  c.cli = std::move(cli);
  c.agent = std::move(agent);
  c.tool = std::move(tool);
  c.path = std::move(path);
  c.op = op;
  c.source = source;
  c.ts_ms = ts_ms;
  // Seconds are cut, not rounded: 1999 ms gives second 1. A negative time gives second 0, since
  // the cast to unsigned would turn it into a huge number; ts_ms itself keeps the negative value.
  c.ts = time::rfc3339_from_unix_secs(static_cast<std::uint64_t>(ts_ms < 0 ? 0 : ts_ms / 1000));
  return c;
}

}  // namespace rez::agent_changes
