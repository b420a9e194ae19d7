/*
 * Works out who is syncing and supplies the clock that stamps their changes. Values given by the
 * caller win; the machine database is opened only for what is missing, and the person's name has
 * further fallbacks while the device id has none. Clocks are shared across the process by device.
 */
#include "sync/local/local.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/env/env.hpp"
#include "base/text/text.hpp"
#include "store/machine/machine.hpp"
#include "store/text/hlc.hpp"

namespace rez::sync::data_sync {

std::string person_name(const std::optional<std::string>& setting) {
  if (setting) {
    const auto t = text::trim(*setting);
    if (!t.empty()) return std::string(t);
  }
  for (const char* var : {"USER", "USERNAME"})
    if (auto v = env::given(var)) return *v;
  return "someone";
}

Result<SyncIdentity, std::string> identity_for(const std::filesystem::path& project_folder,
                                               const std::optional<std::string>& device,
                                               const std::optional<std::string>& person) {
  const auto folder = std::filesystem::absolute(project_folder).lexically_normal();
  SyncIdentity id;
  id.project = folder.filename().string();
  if (id.project.empty()) id.project = folder.parent_path().filename().string();
  if (device) id.device = *device;
  if (person) id.person = *person;
  if (device && person) return id;
  // For /r/p/ the normalised path has an empty last part, so the project is found one level up and
  // the root two: p and /r, the same as for /r/p.
  const auto root = folder.filename().empty() ? folder.parent_path().parent_path() : folder.parent_path();
  auto db = store::machine::open_at_root(root);
  if (!db) return std::unexpected("could not open the machine database of " + root.string() + ": " + db.error().text);
  if (!device) {
    auto d = store::machine::device_id(**db);
    if (!d) return std::unexpected("could not read this machine's device id: " + d.error().text);
    id.device = *d;
  }
  if (!person) {
    auto s = store::store_db::get_setting(**db, "sync.person");
    // A setting that cannot be read counts as not set and leads to the environment names, not to
    // an error.
    id.person = person_name(s ? *s : std::nullopt);
  }
  return id;
}

// Callers with the same device get the same clock, which keeps their stamps in one rising order.
// The mutex covers only the map lookup; the returned function shares ownership of the clock and
// ticks it without that mutex.
runner::StampClock store_clock(const std::string& device) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<store::hlc::Hlc>> clocks;
  std::shared_ptr<store::hlc::Hlc> clock;
  {
    std::lock_guard lock(mu);
    auto& c = clocks[device];
    if (!c) c = std::make_shared<store::hlc::Hlc>(device);
    clock = c;
  }
  return [clock] { return store::hlc::tick(*clock); };
}

}  // namespace rez::sync::data_sync
