// The OpenBao back end and the unavailable one, and the vault's operations
// as the rest of the system calls them: each takes the active back end once
// and asks it, so one call never mixes two back ends' answers.
#include "secrets/vault/backends.hpp"

#include <sodium.h>

#include "base/text/text.hpp"
#include "secrets/openbao/openbao.hpp"
#include "secrets/secrets_sync/secrets_sync.hpp"
#include "service/known_values/known_values.hpp"
#include "service/logs/logs.hpp"

namespace rez::vault {

namespace {

// The state string passes through unchanged, so "never" reaches callers just as the metadata gave
// it.
VaultEntry bao_entry(openbao::EntryMeta m) {
  VaultEntry e;
  e.id = std::move(m.id);
  e.name = std::move(m.name);
  e.service = std::move(m.service);
  e.project = std::move(m.project);
  e.tags = std::move(m.tags);
  e.created_at = std::move(m.created_at);
  e.updated_at = std::move(m.updated_at);
  e.sync = std::move(m.sync);
  return e;
}

// Keeps the order of the listing and empties the entries it was given.
std::vector<VaultEntry> bao_entries(std::vector<openbao::EntryMeta> listed) {
  std::vector<VaultEntry> out;
  out.reserve(listed.size());
  for (auto& m : listed) out.push_back(bao_entry(std::move(m)));
  return out;
}

// One sentence for reveal, set_shared and get_entry; error_status answers it with 404, so the
// wording has to stay in step with that.
std::string missing_entry(const std::string& id) { return "no such vault entry: '" + id + "'"; }

// The creator an existing path keeps, else this service.
std::string bao_creator(const std::optional<json::Value>& meta) {
  // Any step that is missing or has another shape gives null, and the creator then falls back to
  // kAppRole. That covers a path with no metadata yet as well as a createdBy that is not a string.
  const json::Value* cm = meta && meta->is_object() ? meta->find("custom_metadata") : nullptr;
  const json::Value* by = cm && cm->is_object() ? cm->find("createdBy") : nullptr;
  if (by && by->is_string()) return by->as_string();
  return std::string(openbao::kAppRole);
}

// The vault on the OpenBao server of the contract file: one KV path per
// entry, the value in its data, the description in its custom metadata.
class OpenBaoBackend final : public VaultBackend {
 public:
  // The client must not be null, since the methods dereference it without asking.
  explicit OpenBaoBackend(std::shared_ptr<const openbao::OpenBaoClient> c) : client_(std::move(c)) {}
  std::string name() const override { return "openbao"; }

  Result<std::vector<VaultEntry>> list(const std::optional<ScopeFilter>& filter) const override {
    // No filter leaves the defaults, which list every scope. A filter narrows even when it is
    // empty: ScopeFilter{} gives the global entries, ScopeFilter{"p1"} those of project p1.
    openbao::ListFilter f;
    if (filter) f = {false, filter->project};
    auto listed = openbao::list_vault_entries(*client_, f);
    if (!listed) return std::unexpected(listed.error());
    return bao_entries(std::move(*listed));
  }

  Result<std::optional<VaultEntry>> get(const std::string& id) const override {
    auto path = openbao::path_of_id(id);
    // An id that is not of this back end's form, such as the local file's "v-0123", belongs to no
    // entry here. That is an answer of none, not an error, and no request is made.
    if (!path) return std::optional<VaultEntry>();
    return read(*path);
  }

  Result<std::vector<VaultEntry>> list_service(const std::optional<std::string>& project,
                                               const std::string& service) const override {
    // The name "x" always passes: only the scope and service are checked.
    if (auto path = openbao::entry_path(project, service, "x"); !path) return std::unexpected(path.error());
    std::vector<openbao::EntryMeta> listed;
    // The folder is joined from the raw names, which is why they are checked just above. Project
    // "p2" with service "neon" gives "projects/p2/neon"; no project gives "global/neon".
    const std::string folder = project ? "projects/" + *project + "/" + service : "global/" + service;
    if (auto got = openbao::list_folder_entries(*client_, folder, listed); !got) return std::unexpected(got.error());
    return bao_entries(std::move(listed));
  }

  // Unlike get, a name that cannot form a path is an error here, because the caller chose it; a
  // valid path with no entry is none.
  Result<std::optional<VaultEntry>> find(const std::optional<std::string>& project, const std::string& service,
                                         const std::string& name) const override {
    auto path = openbao::entry_path(project, service, name);
    if (!path) return std::unexpected(path.error());
    return read(*path);
  }

  Result<std::string> reveal(const std::string& id) const override {
    auto path = openbao::path_of_id(id);
    if (!path) return fail(missing_entry(id));
    const auto at = openbao::parse_kv_path(*path);
    // Checked before the read, so the seed key's value is not even fetched for a refused reveal.
    if (at && is_seed_key(at->project, at->service, at->name)) return fail(std::string(kSeedKeyRefusal));
    auto v = openbao::read_field(*client_, *path, "value");
    if (!v) return std::unexpected(v.error());
    if (!*v) return fail(missing_entry(id));
    // Noted before the value is handed out, so that redact_known_values can replace it in later
    // text. The log line below names the entry and leaves the value out.
    known_values::note_known_value(**v);
    if (at) logs::info_with_details("vault", "revealed " + at->name + " (" + at->service + ")");
    return std::move(**v);
  }

  // The plain read: it does not refuse the seed key, note the value or log the access as reveal
  // does. An unknown id gives none instead of the missing-entry error.
  Result<std::optional<std::string>> value(const std::string& id) const override {
    auto path = openbao::path_of_id(id);
    if (!path) return std::optional<std::string>();
    return openbao::read_field(*client_, *path, "value");
  }

  // Reads the metadata first, because the state and creator of an existing entry carry over, then
  // writes, then reads the entry back so that the caller gets what the server holds.
  Result<VaultEntry> store(const StoreRequest& r) const override {
    auto path = openbao::entry_path(r.project, r.service, r.name);
    if (!path) return std::unexpected(path.error());
    auto meta = openbao::read_metadata(*client_, *path);
    if (!meta) return std::unexpected(meta.error());
    const json::Value* cm = *meta && (*meta)->is_object() ? (*meta)->find("custom_metadata") : nullptr;
    // A forced state wins, then the state an existing entry has, and new_state counts for a new
    // entry alone. Storing with new_state "local" over a "shared" entry therefore leaves it
    // "shared".
    const std::string state = r.forced_state ? *r.forced_state : *meta ? openbao::sync_from_metadata(cm) : r.new_state;
    // Built before the write, so metadata that is refused leaves the stored value untouched.
    auto custom = openbao::custom_metadata(r.service, r.name, r.tags, state, bao_creator(*meta));
    if (!custom) return std::unexpected(custom.error());
    if (auto wrote = openbao::write_value(*client_, *path, r.value, *custom); !wrote) return std::unexpected(wrote.error());
    // Noted as soon as the write has succeeded, so the value is known for redaction even if
    // reading the entry back fails.
    known_values::note_known_value(r.value);
    auto back = read(*path);
    if (!back) return std::unexpected(back.error());
    if (!*back)
      return fail(std::string(openbao::kBackendError) + ": the entry at " + *path + " was written but cannot be read back");
    return std::move(**back);
  }

  Status remove(const std::string& id) const override {
    auto path = openbao::path_of_id(id);
    // Removing an id that names no path here is a success, so a repeated or foreign removal needs
    // no special case in callers.
    if (!path) return {};
    if (auto gone = openbao::delete_entry(*client_, *path); !gone) return gone;
    openbao::invalidate(*client_);
    return {};
  }

  Result<VaultEntry> set_shared(const std::string& id, bool shared) const override {
    auto path = openbao::path_of_id(id);
    if (!path) return fail(missing_entry(id));
    auto meta = openbao::read_metadata(*client_, *path);
    if (!meta) return std::unexpected(meta.error());
    // Metadata that does not describe an entry is treated like no metadata at all: the id is
    // reported as missing.
    std::optional<openbao::EntryMeta> e = *meta ? openbao::entry_from_metadata(*path, **meta) : std::nullopt;
    if (!e) return fail(missing_entry(id));
    // The state "never" is final for this method. Unsharing such an entry returns it unchanged
    // without a write, and sharing it is refused.
    if (e->sync == "never") {
      if (!shared) return bao_entry(std::move(*e));
      return fail(never_shared_sentence(e->name, e->service));
    }
    // The custom metadata is built whole, so the service, name, tags and creator are passed in
    // again and just the state differs.
    auto custom = openbao::custom_metadata(e->service, e->name, e->tags, shared ? "shared" : "local", bao_creator(*meta));
    if (!custom) return std::unexpected(custom.error());
    // The value stays as it is: only the description is written again.
    if (auto wrote = openbao::write_metadata(*client_, *path, *custom); !wrote) return std::unexpected(wrote.error());
    openbao::invalidate(*client_);
    auto back = read(*path);
    if (!back) return std::unexpected(back.error());
    // The entry can be removed between the write and this read, and is then reported as missing.
    if (!*back) return fail(missing_entry(id));
    return std::move(**back);
  }

  // Keeps a value seen in another local service, always with the state "never". Repeating a value
  // already held that way writes nothing: observing "c-1" twice stores it once.
  Status upsert_observed(const std::optional<std::string>& project, const std::string& service,
                         const std::string& name, const std::string& value) const override {
    auto path = openbao::entry_path(project, service, name);
    if (!path) return std::unexpected(path.error());
    auto meta = openbao::read_metadata(*client_, *path);
    if (!meta) return std::unexpected(meta.error());
    const json::Value* cm = *meta && (*meta)->is_object() ? (*meta)->find("custom_metadata") : nullptr;
    // An entry in another state skips the comparison and is stored even when its value is equal,
    // because its state has to become "never".
    if (*meta && openbao::sync_from_metadata(cm) == "never") {
      auto held = openbao::read_field(*client_, *path, "value");
      if (!held) return std::unexpected(held.error());
      // Compared before the next line overwrites the held copy; the other way round, the two would
      // not match.
      const bool same = *held && **held == value;
      if (*held) sodium_memzero((*held)->data(), (*held)->size());
      if (same) return {};
    }
    // The forced state is what changes an existing "local" or "shared" entry; new_state alone
    // would leave it as it was.
    auto stored = store(StoreRequest{name, service, value, project, {}, "never", std::string("never")});
    if (!stored) return std::unexpected(stored.error());
    return {};
  }

  json::Value status() const override { return openbao::status_json(*client_); }
  std::shared_ptr<const openbao::OpenBaoClient> as_openbao() const override { return client_; }
  std::optional<std::string> unavailable_reason() const override { return std::nullopt; }

 private:
  // Keeps failure and absence apart: an error means the server could not answer, an empty optional
  // that there is no entry at the path.
  Result<std::optional<VaultEntry>> read(const std::string& path) const {
    auto got = openbao::read_entry(*client_, path);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<VaultEntry>();
    return std::optional<VaultEntry>(bao_entry(std::move(**got)));
  }

  std::shared_ptr<const openbao::OpenBaoClient> client_;
};

// A configured OpenBao that cannot be used: its name is OpenBao's, and
// every entry operation fails with the reason; the local file never stands
// in for it.
class UnavailableBackend final : public VaultBackend {
 public:
  // The reason is returned word for word by the entry operations, so it has to be a complete
  // sentence for the caller.
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}
  std::string name() const override { return "openbao"; }
  Result<std::vector<VaultEntry>> list(const std::optional<ScopeFilter>&) const override { return refused(); }
  Result<std::optional<VaultEntry>> get(const std::string&) const override { return refused(); }
  Result<std::vector<VaultEntry>> list_service(const std::optional<std::string>&, const std::string&) const override {
    return refused();
  }
  Result<std::optional<VaultEntry>> find(const std::optional<std::string>&, const std::string&,
                                         const std::string&) const override {
    return refused();
  }
  Result<std::string> reveal(const std::string&) const override { return refused(); }
  Result<std::optional<std::string>> value(const std::string&) const override { return refused(); }
  Result<VaultEntry> store(const StoreRequest&) const override { return refused(); }
  Status remove(const std::string&) const override { return refused(); }
  Result<VaultEntry> set_shared(const std::string&, bool) const override { return refused(); }
  Status upsert_observed(const std::optional<std::string>&, const std::string&, const std::string&,
                         const std::string&) const override {
    return refused();
  }
  // Answers normally instead of failing, so a status request can show why the vault is down.
  json::Value status() const override {
    json::Object o;
    o.push_back("backend", "openbao");
    o.push_back("state", "unavailable");
    o.push_back("error", reason_);
    return json::Value(std::move(o));
  }
  // Callers have to test for null: the name is "openbao" here too, but there is no client.
  std::shared_ptr<const openbao::OpenBaoClient> as_openbao() const override { return nullptr; }
  std::optional<std::string> unavailable_reason() const override { return reason_; }

 private:
  // An unexpected<Error> converts to any Result as well as to Status, so this one helper serves
  // all the refusing methods whatever they return.
  std::unexpected<Error> refused() const { return fail(reason_); }
  std::string reason_;
};

}  // namespace

std::shared_ptr<const VaultBackend> openbao_backend(std::shared_ptr<const openbao::OpenBaoClient> client) {
  return std::make_shared<OpenBaoBackend>(std::move(client));
}

std::shared_ptr<const VaultBackend> unavailable_backend(std::string reason) {
  return std::make_shared<UnavailableBackend>(std::move(reason));
}

Result<std::vector<VaultEntry>> list_entries(const std::optional<ScopeFilter>& filter) {
  return current_backend()->list(filter);
}

Result<VaultEntry> store_entry(const std::string& service, const std::string& name, const std::string& value,
                              const std::optional<std::string>& project, const std::vector<std::string>& tags) {
  if (auto bad = check_names(service, name)) return fail(*bad);
  // Held in a variable because the name asked for below and the store must concern the same back
  // end, even if the vault switches in between.
  const auto backend = current_backend();
  // OpenBao keeps only its own sharing; new entries there start local.
  const bool share = backend->name() == "local" && secrets_sync::shares_new_entries();
  // No state is forced, so replacing an entry keeps its sharing and the choice made here affects
  // new entries.
  auto stored = backend->store(StoreRequest{name, service, value, project, tags, share ? "shared" : "local", std::nullopt});
  // The sync is woken after a successful store alone; a failed one has nothing new to send.
  if (stored) secrets_sync::wake();
  return stored;
}

// Goes by the id alone; the other fields of e are not looked at.
Result<std::string> reveal_value(const VaultEntry& e) { return current_backend()->reveal(e.id); }

// The result is the error sentence, so none means the entry was removed or the back end had
// nothing to remove.
std::optional<std::string> remove_entry(const VaultEntry& e) {
  if (auto gone = current_backend()->remove(e.id); !gone) return gone.error().message;
  return std::nullopt;
}

Result<VaultEntry> share_entry(const std::string& id, bool shared) { return current_backend()->set_shared(id, shared); }

// None stands for a failed lookup as well as for a missing entry. A caller that must tell the two
// apart needs one of the functions returning a Result.
std::optional<VaultEntry> find_entry(const std::optional<std::string>& project, const std::string& service,
                                     const std::string& name) {
  auto found = current_backend()->find(project, service, name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

Result<std::vector<VaultEntry>> list_service_entries(const std::optional<std::string>& project,
                                                     const std::string& service) {
  return current_backend()->list_service(project, service);
}

// Stores the value as an observed one, so the entry stays on this machine and cannot be shared
// afterwards.
Status put_secret(const std::optional<std::string>& project, const std::string& service, const std::string& name,
                  const std::string& value) {
  if (auto bad = check_names(service, name)) return fail(*bad);
  return current_backend()->upsert_observed(project, service, name, value);
}

Result<VaultEntry> get_entry(const std::string& id) {
  auto got = current_backend()->get(id);
  if (!got) return std::unexpected(got.error());
  // The back end answers an unknown id with none; callers of this function get it as the
  // missing-entry error.
  if (!*got) return fail(missing_entry(id));
  return std::move(**got);
}

// Looks among the global entries and folds every failure into none, so a setting that cannot be
// read looks unset. It goes through reveal, so the value is noted for redaction and the seed key
// is refused.
std::optional<std::string> setting_value(const std::string& service, const std::string& name) {
  // The id found below is valid in the back end that issued it: one uses "o-" ids, the other "v-".
  // Taking the back end again for the reveal could ask the wrong one after a switch.
  const auto backend = current_backend();
  auto entry = backend->find(std::nullopt, service, name);
  if (!entry || !*entry) return std::nullopt;
  auto value = backend->reveal((*entry)->id);
  if (!value) return std::nullopt;
  // A view into value, hence the copy on return. "  abc\n" gives "abc", and a value of spaces
  // alone counts as unset.
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace rez::vault
