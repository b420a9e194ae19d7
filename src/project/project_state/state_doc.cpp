/*
 * Reads and writes a project's state document, as a database row when a connection pool is present
 * and as files in the project folder otherwise. A layout v2 project has two files: state.json for
 * the shared part and a machine file for command trust and the last upload; load_files joins them
 * and save_split parts them. The update functions and carry_machine_part hold the project's
 * "state" lock from read to write, while a plain save takes no lock here. Saves and updates that
 * change something stamp updatedAt and announce the attempt. The records in the first half fix the
 * JSON keys, defaults and omissions for both stores.
 */
#include "project/project_state/state_doc.hpp"

#include <cstring>
#include <mutex>
#include <system_error>

#include "base/filesys/regular_file.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/paths/paths.hpp"
#include "base/time/time.hpp"
#include "project/locks/locks.hpp"
#include "service/bus/bus.hpp"
#include "service/logs/logs.hpp"
#include "storedb/db_client/db.hpp"
#include "storedb/razud/razud.hpp"
#include "store/atomic/atomic.hpp"
#include "store/handle/handle.hpp"
#include "store/text/names.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::project_state {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ the record

namespace {

// A JSON number, kept as it was written (integer or float).
struct NumberCodec {
  static constexpr std::string_view expected = "a number";
  static bool read(json::TextIn& in, json::Value& out) {
    // Only a minus sign or a digit can start a JSON number. Peeking first lets the error tell text
    // that ended (-1) from a value of another type.
    const int c = in.peek_ws();
    if (c != '-' && !(c >= '0' && c <= '9')) {
      if (c == -1) return in.fail_peek(json::Syntax::EofValue);
      return in.fail_invalid_type(expected);
    }
    json::Number n;
    if (!in.number(n)) return false;
    // The parsed kind picks the constructor, so an integer stays an integer; through a double,
    // whole numbers above 2^53 could change.
    out = n.kind == json::Number::Kind::U64   ? json::Value(static_cast<unsigned long long>(n.u))
          : n.kind == json::Number::Kind::I64 ? json::Value(static_cast<long long>(n.i))
                                              : json::Value(n.f);
    return true;
  }
  // The same rule for input already parsed into a Value: the number is copied with its kind
  // unchanged.
  static bool read(json::ValueIn& in, const json::Value& v, json::Value& out) {
    if (!v.is_number()) return in.fail_type(v, expected);
    out = v;
    return true;
  }
  static json::Value write(const json::Value& v) { return v; }
};
using OptionalNumber = json::OptionalCodec<json::Value, NumberCodec>;

// Given to skip_if in ProjectState's record, so an empty verify leaves no key in the document.
bool no_verify(const Verify& v) { return v.empty(); }

}  // namespace

// These two words are the whole set: a document with lane "slow" is refused with an error that
// lists both.
const json::Words<Lane>& json_words(Lane) {
  static const json::Words<Lane> w{{"fast", Lane::Fast}, {"full", Lane::Full}};
  return w;
}

// note may be absent when read and is left out when empty. The records below pair defaulted with
// skip_if_empty in the same way; keep the two together, or a document written without the key may
// not read back.
const json::Record<AcceptanceMark>& AcceptanceMark::json_record() {
  using R = AcceptanceMark;
  static const auto r = json::record<R>("AcceptanceMark", json::field("verdict", &R::verdict),
                                        json::field("note", &R::note).defaulted().skip_if_empty(),
                                        json::field("at", &R::at));
  return r;
}

const json::Record<Feedback>& Feedback::json_record() {
  using R = Feedback;
  static const auto r = json::record<R>(
      "Feedback", json::field("id", &R::id), json::field("author", &R::author), json::field("text", &R::text),
      json::field("stepId", &R::step_id).defaulted().skip_if_empty(),
      json::field("blockId", &R::block_id).defaulted().skip_if_empty(), json::field("createdAt", &R::created_at));
  return r;
}

const json::Record<Prompt>& Prompt::json_record() {
  using R = Prompt;
  static const auto r = json::record<R>(
      "Prompt", json::field("id", &R::id), json::field("question", &R::question),
      json::field("options", &R::options).defaulted().skip_if_empty(),
      json::field("stepId", &R::step_id).defaulted().skip_if_empty(),
      json::field("answer", &R::answer).defaulted().skip_if_empty(), json::field("createdAt", &R::created_at),
      json::field("answeredAt", &R::answered_at).defaulted().skip_if_empty());
  return r;
}

const json::Record<UploadRecord>& UploadRecord::json_record() {
  using R = UploadRecord;
  static const auto r = json::record<R>(
      "UploadRecord", json::field("sketchDir", &R::sketch_dir), json::field("fqbn", &R::fqbn),
      json::field("port", &R::port), json::field("at", &R::at),
      json::field("flashBytes", &R::flash_bytes).defaulted().skip_if_empty(),
      json::field("sourceHash", &R::source_hash).defaulted().skip_if_empty());
  return r;
}

const json::Record<PublishRecord>& PublishRecord::json_record() {
  using R = PublishRecord;
  // mode and visibility get a named default when the key is absent and, having no skip rule, are
  // always written, so a record read without them gains them at the next save.
  static const auto r = json::record<R>(
      "PublishRecord", json::field("url", &R::url).defaulted().skip_if_empty(),
      json::field("agentId", &R::agent_id).defaulted().skip_if_empty(),
      json::field("appId", &R::app_id).defaulted().skip_if_empty(),
      json::field("mode", &R::mode).default_with(&defaults::recipe_kind),
      json::field("verified", &R::verified).defaulted(),
      json::field("visibility", &R::visibility).default_with(&defaults::private_visibility),
      json::field("at", &R::at));
  return r;
}

const json::Record<A11yResult>& A11yResult::json_record() {
  using R = A11yResult;
  static const auto r = json::record<R>("A11yResult", json::field("at", &R::at), json::field("url", &R::url),
                                        json::field("violations", &R::violations),
                                        json::field("counts", &R::counts));
  return r;
}

const json::Record<PerfResult>& PerfResult::json_record() {
  using R = PerfResult;
  // The timings go through NumberCodec to keep the number form they came in. lcpMs alone may be
  // missing.
  static const auto r = json::record<R>(
      "PerfResult", json::field("at", &R::at), json::field("url", &R::url),
      json::field<NumberCodec>("ttfbMs", &R::ttfb_ms),
      json::field<NumberCodec>("domContentLoadedMs", &R::dom_content_loaded_ms),
      json::field<NumberCodec>("loadMs", &R::load_ms),
      json::field<OptionalNumber>("lcpMs", &R::lcp_ms).defaulted().skip_if_empty());
  return r;
}

const json::Record<Verify>& Verify::json_record() {
  using R = Verify;
  static const auto r = json::record<R>("Verify", json::field("a11y", &R::a11y).defaulted().skip_if_empty(),
                                        json::field("perf", &R::perf).defaulted().skip_if_empty());
  return r;
}

const json::Record<ProjectState>& ProjectState::json_record() {
  using R = ProjectState;
  // Every field has a default, so {} reads as a new project's state. The fields up to updatedAt
  // are written even when empty, which the state route's test expects in this exact order; the
  // ones after it appear only when they hold something.
  static const auto r = json::record<R>(
      "ProjectState", json::field("currentStep", &R::current_step).defaulted(),
      json::field("checks", &R::checks).defaulted(), json::field("verdicts", &R::verdicts).defaulted(),
      json::field("acceptance", &R::acceptance).defaulted(), json::field("purchased", &R::purchased).defaulted(),
      json::field("feedback", &R::feedback).defaulted(), json::field("prompts", &R::prompts).defaulted(),
      json::field("updatedAt", &R::updated_at).defaulted(),
      json::field("lastUpload", &R::last_upload).defaulted().skip_if_empty(),
      json::field("lastPublish", &R::last_publish).defaulted().skip_if_empty(),
      json::field("lane", &R::lane).defaulted().skip_if_empty(),
      json::field("trustCommands", &R::trust_commands).defaulted().skip_if_empty(),
      json::field("stagesDone", &R::stages_done).defaulted().skip_if_empty(),
      json::field("verify", &R::verify).defaulted().skip_if(&no_verify),
      json::field("markers", &R::markers).defaulted().skip_if_empty());
  return r;
}

const json::Record<MachineState>& MachineState::json_record() {
  using R = MachineState;
  // The keys are the same two that ProjectState uses, and both are left out when empty.
  static const auto r =
      json::record<R>("MachineState", json::field("trustCommands", &R::trust_commands).defaulted().skip_if_empty(),
                      json::field("lastUpload", &R::last_upload).defaulted().skip_if_empty());
  return r;
}

// Filled by position, so the order has to match MachineState's members. A further machine-only
// field has to be added here, in put_machine_part and in the record above, or it would stay in the
// shared state.json.
MachineState machine_part(const ProjectState& s) { return MachineState{s.trust_commands, s.last_upload}; }

// Overwrites both fields even when m is empty. load_files relies on this to drop trust found in
// state.json, and save_split to clear the shared copy.
void put_machine_part(ProjectState& s, const MachineState& m) {
  s.trust_commands = m.trust_commands;
  s.last_upload = m.last_upload;
}

// Layout v2 files end with a line feed and layout v1 files do not; the command line tests check
// both endings.
std::string state_text(const ProjectState& s, bool final_line_feed) {
  std::string text = json::to_json_pretty(s);
  if (final_line_feed) text += '\n';
  return text;
}

std::string machine_text(const MachineState& m) { return json::to_json_pretty(m) + "\n"; }

// ------------------------------------------------------------------ the stores

namespace {

constexpr std::string_view kTable = "rez.project_state";
constexpr std::string_view kKey = "project_id";
// A state document is a few kilobytes; anything past this is not one.
constexpr std::uint64_t kMostBytes = 64u << 20;

// Only the bytes are passed on, so a caller can't tell why a read gave nothing; the loaders answer
// with defaults.
std::optional<std::string> read_small(const fs::path& path) {
  return filesys::read_regular(path, kMostBytes, /*no_links=*/false).bytes;
}

// The project ids a layout v2 state.json was found trusting in this run.
struct Warned {
  // Guards ids, since loads may come from several threads.
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};
Warned& warned() {
  static Warned w;
  return w;
}

void warn_trust_once(std::string_view id) {
  {
    // emplace returns false in second for an id already in the set, so of several loads, even
    // concurrent ones, one goes on to log. The lock ends with this block and is not held while
    // logging.
    std::lock_guard lk(warned().mu);
    if (!warned().ids.emplace(id).second) return;
  }
  const std::string p(id);
  logs::warn("state", p + "/state.json says trustCommands: true. Command trust is granted on this machine only "
                          "(POST /api/projects/" + p + "/lane), so a layout v2 project ignores that key");
}

// The change every save attempt announces, failed ones included: the
// project's write count goes up (so the caches of what was read from it load
// again, also where no file fingerprint can tell, in the database) and
// "state" is posted for the project.
void announce(const fs::path& root, std::string_view id) {
  // Runs after failed saves too, including one refused for its id, so the id is checked again
  // before it reaches the counter and the bus.
  if (!project::validate_id(id)) return;
  razud::note_file_activity(root, id);
  bus::notify_project(std::string(id), "state");
}

// An invalid id, a failed query, a missing row and a row that does not decode all give the default
// state.
ProjectState load_db(std::string_view id) {
  if (!project::validate_id(id)) return {};
  auto row = db::pg_rows_by_key(std::string(kTable), std::string(kKey), std::string(id));
  if (!row || !*row) return {};
  auto s = json::from_value<ProjectState>(**row);
  return s ? std::move(*s) : ProjectState{};
}

// The row holds the whole record, command trust and last upload included; the split exists only in
// layout v2 files.
Status save_db(std::string_view id, const ProjectState& s) {
  if (auto ok = project::validate_id(id); !ok) return ok;
  return db::pg_upsert_by_key(std::string(kTable), std::string(kKey), std::string(id), json::to_value(s));
}

// Layout v1: the whole record, no final line feed, through a temporary
// sibling renamed over state.json.
Status save_whole(const fs::path& file, const ProjectState& s) {
  std::error_code ec;
  // The first save of a project may come before its folder exists.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  auto r = paths::replace_via(project::tmp_sibling_path(file), file, state_text(s, false), 0644);
  if (!r) {
    const std::string why = std::strerror(r.error().error);
    // The step tells whether the rename or the write before it failed, and the message says which.
    if (r.error().step == paths::ReplaceError::Step::Replace) return fail("replace state.json: " + why);
    return fail("write state.json: " + why);
  }
  return {};
}

// One file of a layout v2 project through the store's atomic batch.
Status write_in_store(const fs::path& file, std::string text) {
  auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(file, std::move(text))});
  if (!w) return fail("write " + file.string() + ": " + w.error().text());
  return {};
}

}  // namespace

Result<fs::path> state_path(const fs::path& root, std::string_view id) {
  // The id becomes a folder name in the path, so it is checked before the join: an id such as ../x
  // would otherwise lead out of the root.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return root / std::string(id) / "state.json";
}

Result<fs::path> machine_path(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  return store::layout::machine_json_path(root / std::string(id));
}

// Whatever goes wrong, the result is an empty part, so a machine file that is missing or does not
// parse grants no command trust.
MachineState load_machine(const fs::path& root, std::string_view id) {
  auto path = machine_path(root, id);
  if (!path) return {};
  auto text = read_small(*path);
  if (!text) return {};
  auto m = json::read<MachineState>(*text);
  return m ? std::move(*m) : MachineState{};
}

Status save_machine(const fs::path& root, std::string_view id, const MachineState& m) {
  auto path = machine_path(root, id);
  if (!path) return std::unexpected(path.error());
  const MachineState current = load_machine(root, id);
  std::error_code ec;
  // Compares the written forms, so an unchanged part does not touch the file. Saving {} twice over
  // a trusting file shows the paths: the first call differs and removes the file, the second finds
  // both sides empty and returns.
  if (json::to_json(current) == json::to_json(m)) {
    if (fs::exists(*path, ec) || m.empty()) return {};
  } else if (m.empty()) {
    // remove also returns false, with no error, when the file is already gone, so only a real
    // error counts as a failure.
    if (!fs::remove(*path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return fail("remove " + path->string() + ": " + ec.message());
    return {};
  }
  return write_in_store(*path, machine_text(m));
}

ProjectState load_files(const fs::path& root, std::string_view id) {
  auto path = state_path(root, id);
  if (!path) return {};
  // Starts from the defaults, which stand when state.json is missing or does not parse; the
  // machine part is still joined below.
  ProjectState s;
  if (auto text = read_small(*path))
    if (auto read = json::read<ProjectState>(*text)) s = std::move(*read);
  if (store::projects::has_project_file(root, id)) {
    // Has to come before put_machine_part, which overwrites the value tested here. With
    // currentStep 7 and trustCommands true in state.json and no machine file, the result keeps
    // step 7 and drops the trust.
    if (s.trust_commands) warn_trust_once(id);
    put_machine_part(s, load_machine(root, id));
  }
  return s;
}

Status save_split(const fs::path& root, std::string_view id, const ProjectState& state) {
  auto path = state_path(root, id);
  if (!path) return std::unexpected(path.error());
  // The machine part goes first: if it can't be written, state.json is left as it was.
  if (auto m = save_machine(root, id, machine_part(state)); !m) return m;
  // Works on a copy because the caller's state must keep its trust and upload; in the copy both
  // are emptied, so neither key reaches state.json.
  ProjectState shared = state;
  put_machine_part(shared, {});
  return write_in_store(*path, state_text(shared, true));
}

Status save_files(const fs::path& root, std::string_view id, const ProjectState& state) {
  auto path = state_path(root, id);
  // Also keeps an invalid id from reaching has_project_file.
  if (!path) return std::unexpected(path.error());
  if (store::projects::has_project_file(root, id)) return save_split(root, id, state);
  return save_whole(*path, state);
}

ProjectState load(const fs::path& root, std::string_view id) {
  // The pool is looked for on each call, and while there is one the files are not read here.
  return db::pool_present() ? load_db(id) : load_files(root, id);
}

namespace {
// Where a state is read from and written to: the configured store, or the
// folder's files.
enum class Store : std::uint8_t { Configured, Files };

// The save of `state`, stamped in place.
Status save_stamped(const fs::path& root, std::string_view id, ProjectState& state, Store store = Store::Configured) {
  // Stamped before the write so the stored record carries the time, and by reference so that
  // update returns it. save works on its own copy, so its caller has to load again to see the
  // stamp.
  state.updated_at = time::now_rfc3339();
  Status saved = store == Store::Configured && db::pool_present() ? save_db(id, state) : save_files(root, id, state);
  // Comes after the write, so a cache that reloads on it finds the new state. It is not tied to
  // success because a failed split save may already have changed the machine file.
  announce(root, id);
  return saved;
}

Result<ProjectState> update_in(const fs::path& root, std::string_view id, const Change& change, Store store) {
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error());
  // Taken before the read, so no other holder of this lock can write between the read and the save
  // and have its change overwritten.
  auto lock = locks::write_lock_waiting(root, id, "state");
  if (lock.refused()) return fail(lock.refusal());
  ProjectState s = store == Store::Configured ? load(root, id) : load_files(root, id);
  // A change that returns false ends the update with no write, stamp or announcement; the caller
  // gets the state as the change left it.
  if (!change(s)) return s;
  if (auto ok = save_stamped(root, id, s, store); !ok) return std::unexpected(ok.error());
  return s;
}
}  // namespace

Status save(const fs::path& root, std::string_view id, ProjectState state) { return save_stamped(root, id, state); }

Result<ProjectState> update(const fs::path& root, std::string_view id, const Change& change) {
  return update_in(root, id, change, Store::Configured);
}

// Reads and writes the folder's files even when a database pool is present.
Result<ProjectState> update_files(const fs::path& root, std::string_view id, const Change& change) {
  return update_in(root, id, change, Store::Files);
}

// Copies trust and last upload from state.json to the machine file, so it has to run before the
// project file exists. Once it does, load_files takes these fields from the machine file and there
// is nothing left to carry. state.json is not changed, stamped or announced.
Status carry_machine_part(const fs::path& root, std::string_view id) {
  if (auto ok = project::validate_id(id); !ok) return ok;
  auto lock = locks::write_lock_waiting(root, id, "state");
  if (lock.refused()) return fail(lock.refusal());
  return save_machine(root, id, machine_part(load_files(root, id)));
}

Status forget_blocks(const fs::path& root, std::string_view id, std::span<const std::string> block_ids) {
  if (auto ok = project::validate_id(id); !ok) return ok;
  // Nothing to forget, so return before waiting for the lock.
  if (block_ids.empty()) return {};
  auto names_block = [&](std::string_view key, bool with_item) {
    for (const std::string& b : block_ids) {
      if (key == b) return true;
      // A check key may be a block id alone or the id, a colon and an item. For block b1 this
      // matches b1:0 but not b10, whose next character is no colon. The size test keeps the index
      // inside the key.
      if (with_item && key.size() > b.size() && key.starts_with(b) && key[b.size()] == ':') return true;
    }
    return false;
  };
  auto done = update(root, id, [&](ProjectState& s) {
    const std::size_t before = s.checks.size() + s.verdicts.size();
    std::erase_if(s.checks, [&](const auto& e) { return names_block(e.first, true); });
    // Verdict keys are matched whole, so a verdict under b1:0 stays when b1 is forgotten.
    std::erase_if(s.verdicts, [&](const auto& e) { return names_block(e.first, false); });
    // Entries are only erased here, so an equal total means nothing matched and update skips the
    // write.
    return s.checks.size() + s.verdicts.size() != before;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// After this, the next load of a layout v2 project whose state.json claims trust warns again.
void reset_trust_warnings() {
  std::lock_guard lk(warned().mu);
  warned().ids.clear();
}

}  // namespace rez::project_state

// Each type with a json_record above has its line here, nested ones too; Lane is a word list and
// has none.
REZ_JSON_RECORD(rez::project_state::AcceptanceMark);
REZ_JSON_RECORD(rez::project_state::Feedback);
REZ_JSON_RECORD(rez::project_state::Prompt);
REZ_JSON_RECORD(rez::project_state::UploadRecord);
REZ_JSON_RECORD(rez::project_state::PublishRecord);
REZ_JSON_RECORD(rez::project_state::A11yResult);
REZ_JSON_RECORD(rez::project_state::PerfResult);
REZ_JSON_RECORD(rez::project_state::Verify);
REZ_JSON_RECORD(rez::project_state::ProjectState);
REZ_JSON_RECORD(rez::project_state::MachineState);
