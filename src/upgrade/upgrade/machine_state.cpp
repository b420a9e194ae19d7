/*
 * Keeps a project's machine-bound state in one small JSON file. Loading reads the text, parses it
 * and hands the object to from_state; saving goes back through to_object and leaves the disk alone
 * when nothing would change. Reading is lenient, with a failed read or parse giving the empty
 * state, while saving reports its failures as text.
 */
#include "upgrade/upgrade/machine_state.hpp"

#include <system_error>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "v2/project_records/ids.hpp"
#include "store/atomic/atomic.hpp"
#include "store/text/names.hpp"
#include "upgrade/upgrade/write.hpp"

namespace rez::machine_state {

namespace fs = std::filesystem;

json::Object MachineState::to_object() const {
  json::Object o;
  if (trust_commands) o.push_back("trustCommands", json::Value(true));
  if (last_upload) o.push_back("lastUpload", *last_upload);
  return o;
}

MachineState from_state(const json::Value& state) {
  MachineState s;
  // A value of another type is ignored, so "trustCommands": "yes" leaves the flag false.
  if (const json::Value* t = state.find("trustCommands"); t && t->is_bool()) s.trust_commands = t->as_bool();
  if (const json::Value* u = state.find("lastUpload"); u && !u->is_null()) s.last_upload = *u;
  return s;
}

namespace {
std::optional<std::string> read_text(const fs::path& p) {
  auto r = upgrade::read_bytes(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}
}  // namespace

MachineState load(const fs::path& root, std::string_view id) {
  const auto text = read_text(store::layout::machine_json_path(root / std::string(id)));
  if (!text) return {};
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return {};
  return from_state(*v);
}

Result<void, std::string> save(const fs::path& root, std::string_view id, const MachineState& s) {
  // The id becomes part of a path that is written or removed, so it is checked before that path is
  // built.
  if (auto ok = project::validate_id(id); !ok) return std::unexpected(ok.error().message);
  const fs::path path = store::layout::machine_json_path(root / std::string(id));
  const std::string text = json::write_pretty(json::Value(s.to_object())) + "\n";
  std::error_code ec;
  const bool there = fs::is_regular_file(path, ec);
  if (s.empty()) {
    // A file that is already gone counts as removed: remove then returns false with ec clear.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected("remove " + path.string() + ": " + ec.message());
    return {};
  }
  // Compared byte for byte, so equal values laid out differently are written again.
  if (there && read_text(path) == text) return {};
  auto w = store::atomic::apply_batch_ok({store::atomic::FileOp::write(path, text)});
  if (!w) return std::unexpected("write " + path.string() + ": " + w.error().text());
  return {};
}

}  // namespace rez::machine_state
