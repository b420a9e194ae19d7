/*
 * Serves the workspace routes under /api/spaces. Reads take the document from `load`; changes run
 * one operation on it inside `change`, and `lift` turns an operation's error into the HTTP failure
 * the handler returns. Many of the changing handlers then load the document again, so the answer
 * shows the stored state and not just what the operation returned. Where a request brings
 * overrides, the names in them are checked through callbacks that ask what this machine has.
 * Remembering the last project of a workspace goes another way, through the config store instead
 * of `change`.
 */
#include "panels/spaces_routes/routes.hpp"

#include <algorithm>
#include <memory>

#include "ui/ui_intel/corpora.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/api/helpers.hpp"
#include "control/state/state.hpp"
#include "files/terminal_profiles/terminal_profiles.hpp"
#include "panels/spaces_routes/queries.hpp"
#include "project/config/edits.hpp"
#include "project/config/store.hpp"
#include "project/projects/projects.hpp"
#include "project/spaces/edit.hpp"
#include "project/spaces/records.hpp"
#include "project/services/services.hpp"
#include "project/skills/skills.hpp"
#include "project/stack_sets/report.hpp"
#include "project/stack_sets/workspace.hpp"
#include "seats/materialize/materialize.hpp"
#include "v2/project_records/ids.hpp"

namespace rez::spaces_routes {

using namespace rez::spaces;

namespace {

namespace fs = std::filesystem;
using Answer = Result<json::Value, api::Failure>;
using Created = Result<http::Response, api::Failure>;
using Nodes = std::span<const ProjectNode>;

// Keeps an operation's status when it has three digits and uses 400 otherwise, so 409 stays 409
// and 0 becomes 400. Extra details are added to the body only when they are a JSON object; any
// other kind is dropped and the message goes out alone.
api::Failure failure(const SpacesError& e) {
  const std::uint16_t status = e.status >= 100 && e.status <= 999 ? e.status : 400;
  if (e.extra && e.extra->is_object()) return api::error_with(status, e.message, *e.extra);
  return api::error_body(status, e.message);
}

// Takes the result by value so that a success can be moved out without a copy. Handlers wrap
// `load` and `change` in it and can then pass the error on as it is.
template <class T>
Result<T, api::Failure> lift(SpacesResult<T> r) {
  if (!r) return std::unexpected(failure(r.error()));
  return std::move(*r);
}

const fs::path& root_of(api::Context& cx) { return cx.state().root; }

// What this machine has, for the names a change writes: a profile must be
// one of its terminal profiles, a skill in the skills bank, an MCP server
// in its server list, a service in the services catalogue, a project
// template among the ones the template catalogue offers, a palette or a
// typeface pairing in the design corpora.
Catalogue machine_catalogue(const fs::path& root) {
  // The callbacks outlive this function, so they hold their own copies of what they need and no
  // reference to `root`.
  Catalogue out;
  // No value means the name is accepted; a text is the reason for refusing it.
  out.check_profile = [](std::string_view id) -> std::optional<std::string> {
    if (terminal_profiles::find_profile(id)) return std::nullopt;
    return "'" + std::string(id) + "' is not a terminal profile of this machine.";
  };
  out.has_skill = [bank = skills::shared_bank(root)](std::string_view id) { return skills::has_skill_file(bank, id); };
  // The lists are read at the first name that needs them.
  out.has_mcp = [root, ids = std::make_shared<std::optional<std::vector<std::string>>>()](std::string_view id) {
    // The list sits behind a shared pointer so that copies of this callback share one reading, and
    // so that the callback can fill it although its call operator is const. An empty list still
    // counts as read and isn't loaded again.
    if (!*ids) *ids = materialize::server_ids(materialize::load_mcp_servers(root));
    return std::find((*ids)->begin(), (*ids)->end(), id) != (*ids)->end();
  };
  out.has_service = [](std::string_view id) {
    // Asked anew for each id, unlike the server list above, which is kept after the first reading.
    const auto ids = services::catalogue();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // Without such a probe the callback stays unset, so code that uses the catalogue has to allow
  // for that.
  if (auto carried = stack_sets::machine_probes().project_templates)
    out.has_project_template = [carried, root](std::string_view id) {
      const auto ids = carried(root);
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
  // Palettes and typefaces are the design corpora's; a corpus that does not
  // read names nothing it could refuse.
  out.has_palette = [](std::string_view id) {
    // Two layers to tell apart: a failed result means the corpus could not be read and the id
    // passes; a good result holding nothing means the id is unknown and is refused; a good result
    // with a palette passes.
    auto p = ui_intel::palette_by_id(id);
    return !p || p->has_value();
  };
  // Follows the same three cases as the palette check.
  out.has_typography = [](std::string_view id) {
    auto t = ui_intel::pairing_by_id(id);
    return !t || t->has_value();
  };
  return out;
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& i : items) a.emplace_back(i);
  return json::Value(std::move(a));
}

json::Value space_answer(const Space& s) { return json::Object{{"space", json::to_value(s)}}; }

// A changed record as stored: what the edit saved (the agent profiles a
// caller other than the window brought in lowered), else the operation's.
Space as_stored(const fs::path& root, const Space& s) {
  // This load comes after the change has ended, so the record may be gone again by now. A failed
  // load or a missing record falls back to the operation's own result instead of failing a change
  // that was already made.
  if (auto l = load(root))
    if (const Space* now = find_space(l->doc, s.id)) return *now;
  return s;
}
// Same rule as for a workspace: the stored type if it can be found, else the one passed in.
SpaceType as_stored(const fs::path& root, const SpaceType& t) {
  if (auto l = load(root))
    if (const SpaceType* now = find_type(l->doc, t.id)) return *now;
  return t;
}

// `Answer` carries only a JSON value and no status, so handlers that create something return a
// whole response to send 201.
Created created(json::Value body) { return http::Response::json_text(201, json::write(body)); }

// ---- bodies -------------------------------------------------------------------

struct CreateBody {
  std::string name;
  std::optional<std::string> icon, typeId, templateId;
  // Being optional, an absent list stays distinct from an empty one, and `create_space` receives
  // that difference unchanged.
  std::optional<std::vector<SpaceMember>> members;
  // Kept as raw JSON: decoding the body does not look inside it, so checking the contents is left
  // to the operation.
  std::optional<json::Value> overrides;
  static const json::Record<CreateBody>& json_record() {
    // Built at the first call and returned by reference from then on. The body types below do the
    // same.
    static const auto r = json::record<CreateBody>(
        "SpaceCreate", json::field("name", &CreateBody::name), json::field("icon", &CreateBody::icon),
        json::field("typeId", &CreateBody::typeId), json::field("templateId", &CreateBody::templateId),
        json::field("members", &CreateBody::members), json::field("overrides", &CreateBody::overrides));
    return r;
  }
};

struct PatchBody {
  std::optional<std::string> name, icon;
  // Unlike the optional members, this one tells an absent key from an explicit null; `patch` needs
  // both.
  json::Patch<std::string> typeId;
  static const json::Record<PatchBody>& json_record() {
    static const auto r = json::record<PatchBody>("SpacePatch", json::field("name", &PatchBody::name),
                                                  json::field("icon", &PatchBody::icon),
                                                  json::field("typeId", &PatchBody::typeId));
    return r;
  }
};

struct OverridesBody {
  json::Value overrides;
  static const json::Record<OverridesBody>& json_record() {
    static const auto r =
        json::record<OverridesBody>("OverridesBody", json::field("overrides", &OverridesBody::overrides));
    return r;
  }
};

struct SelectBody {
  std::string id;
  static const json::Record<SelectBody>& json_record() {
    static const auto r = json::record<SelectBody>("SelectBody", json::field("id", &SelectBody::id));
    return r;
  }
};

struct LastLeaving {
  std::string spaceId, projectId;
  static const json::Record<LastLeaving>& json_record() {
    static const auto r = json::record<LastLeaving>("LastLeaving", json::field("spaceId", &LastLeaving::spaceId),
                                                    json::field("projectId", &LastLeaving::projectId));
    return r;
  }
};

struct LastBody {
  // Absent when there is no project to remember; the request then only asks for the one kept for
  // `arriving`.
  std::optional<LastLeaving> leaving;
  std::string arriving;
  static const json::Record<LastBody>& json_record() {
    static const auto r = json::record<LastBody>("LastBody", json::field("leaving", &LastBody::leaving),
                                                 json::field("arriving", &LastBody::arriving));
    return r;
  }
};

struct UpsertBody {
  std::vector<SpaceMember> entries;
  static const json::Record<UpsertBody>& json_record() {
    static const auto r = json::record<UpsertBody>("UpsertBody", json::field("entries", &UpsertBody::entries));
    return r;
  }
};

struct ReplaceBody {
  std::vector<SpaceMember> members;
  static const json::Record<ReplaceBody>& json_record() {
    static const auto r = json::record<ReplaceBody>("ReplaceBody", json::field("members", &ReplaceBody::members));
    return r;
  }
};

struct PinsBody {
  std::vector<std::string> pins;
  static const json::Record<PinsBody>& json_record() {
    static const auto r = json::record<PinsBody>("PinsBody", json::field("pins", &PinsBody::pins));
    return r;
  }
};

struct PinAddBody {
  std::string projectId;
  std::optional<std::uint64_t> index;
  static const json::Record<PinAddBody>& json_record() {
    static const auto r = json::record<PinAddBody>("PinAddBody", json::field("projectId", &PinAddBody::projectId),
                                                   json::field("index", &PinAddBody::index));
    return r;
  }
};

struct TypeBody {
  std::string name;
  std::optional<std::string> icon, description, fromTemplate;
  std::optional<json::Value> overrides;
  static const json::Record<TypeBody>& json_record() {
    static const auto r = json::record<TypeBody>(
        "SpaceTypeBody", json::field("name", &TypeBody::name).defaulted(), json::field("icon", &TypeBody::icon),
        json::field("description", &TypeBody::description), json::field("overrides", &TypeBody::overrides),
        json::field("fromTemplate", &TypeBody::fromTemplate));
    return r;
  }
  // The values are matched by position, so their order has to follow `SpaceTypeBody`, where
  // `overrides` comes before `fromTemplate`, and not the order of the members here. It copies, so
  // the body stays intact.
  SpaceTypeBody op() const { return {name, icon, description, overrides, fromTemplate}; }
};

struct TemplateBody {
  std::string fromSpaceId, name;
  std::optional<std::string> description, icon;
  static const json::Record<TemplateBody>& json_record() {
    static const auto r = json::record<TemplateBody>(
        "SpaceTemplateSave", json::field("fromSpaceId", &TemplateBody::fromSpaceId),
        json::field("name", &TemplateBody::name), json::field("description", &TemplateBody::description),
        json::field("icon", &TemplateBody::icon));
    return r;
  }
};

// ---- reads --------------------------------------------------------------------

json::Value pins_answer(const Loaded& l, std::string_view id) {
  json::Object o;
  o.push_back("id", std::string(id));
  // The pins are passed through the current project nodes, so this list can be shorter than the
  // stored one.
  o.push_back("pins", text_list(visible_pins(l.doc, id, l.nodes)));
  // Taken from the document as a whole and not from `id`: it follows the selected workspace.
  // Changing the pins of a workspace that isn't selected can therefore return a pinned project
  // that is not in `pins`.
  const auto pinned = pinned_project_id(l.doc);
  o.push_back("pinnedProjectId", pinned ? json::Value(*pinned) : json::Value(nullptr));
  return json::Value(std::move(o));
}

Answer list_spaces(api::Context& cx) {
  // The window lists the workspaces often: the projects listing is kept
  // between requests while nothing it read has changed.
  projects::ListingScope kept_listing(projects::ListingScope::Reuse::Kept);
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  // Composed from the document as loaded, before any repair below.
  json::Value answer = list_answer(l->doc, l->nodes, revision());
  // The check keeps an ordinary listing free of writes; `change` is entered only when there is
  // something to mend.
  if (needs_healing(l->doc, l->nodes)) {
    // The repair works on the document that `change` hands in, not on the one loaded above. If it
    // fails, the request fails too and the composed list is not sent.
    auto repaired = change<bool>(root_of(cx), [](SpacesDoc& doc, Nodes) -> SpacesResult<bool> {
      repair_selection(doc);
      return true;
    });
    if (!repaired) return std::unexpected(failure(repaired.error()));
  }
  return answer;
}

Answer get_space(api::Context& cx, const api::Param<"id">& id) {
  // `all` is never stored, so without this check the lookup below would answer 404 for a workspace
  // that the list does show.
  if (id.value == "all") return std::unexpected(api::error_body(400, all_refusal()));
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  // Points into `l->doc`, so it is valid only while `l` lives.
  const Space* s = find_space(l->doc, id.value);
  if (!s) return std::unexpected(api::error_body(404, no_such_workspace(id.value)));
  json::Value answer = space_answer(*s);
  // Beside the stored record: the pins this machine shows for it.
  answer.as_object().push_back("pins", text_list(visible_pins(l->doc, id.value, l->nodes)));
  return answer;
}

Answer list_types(api::Context& cx) {
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  json::Array types;
  for (const auto& t : l->doc.types) types.push_back(json::to_value(t));
  return json::Value(json::Object{{"types", json::Value(std::move(types))}});
}

Answer list_templates(api::Context& cx) {
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  json::Array list;
  // Taken from `template_list` and not straight from the document, because the bundled templates
  // belong in the answer as well.
  for (const auto& t : template_list(l->doc)) list.push_back(json::to_value(t));
  return json::Value(json::Object{{"templates", json::Value(std::move(list))}});
}

// ---- changes ------------------------------------------------------------------

// A template of a stack this build carries installs the stack first,
// outside the lock and before any check (a failed install is its report's
// "error", never the request's), and records the new workspace with it.
Created create(api::Context& cx, const CreateBody& body) {
  const fs::path& root = root_of(cx);
  // Holds a value only when there is an install to report; an ordinary creation leaves it empty
  // and the answer then has no `stack` key.
  std::optional<json::Object> stack = stack_sets::install_for_template(root, body.templateId);
  SpaceCreate in{body.name, body.icon, body.typeId, body.templateId, body.members, body.overrides};
  auto s = lift(change<Space>(root, [&](SpacesDoc& doc, Nodes nodes) {
    return create_space(doc, in, nodes, time::now_rfc3339(), machine_catalogue(root_of(cx)));
  }));
  if (!s) return std::unexpected(s.error());
  // Needs the id that `create_space` gave, so it can only follow a successful change. It stands
  // before `as_stored` so that the record in the answer is read after this step.
  stack_sets::remember_template_stack(root, s->id, body.templateId);
  json::Value answer = space_answer(as_stored(root, *s));
  if (stack) answer.as_object().push_back("stack", json::Value(std::move(*stack)));
  return created(std::move(answer));
}

Answer patch(api::Context& cx, const api::Param<"id">& id, const PatchBody& body) {
  // The third value says whether `typeId` was in the body, the fourth what it was. Without the key
  // they are false and nothing, and the type stays; with null they are true and nothing, which
  // clears it; with "t1" they are true and "t1", which sets it.
  SpacePatch p{body.name, body.icon, body.typeId.given(),
               body.typeId.is_set() ? std::optional<std::string>(body.typeId.value()) : std::nullopt};
  auto s = lift(change<Space>(root_of(cx), [&](SpacesDoc& doc, Nodes) {
    return update_space(doc, id.value, p, time::now_rfc3339());
  }));
  if (!s) return std::unexpected(s.error());
  return space_answer(as_stored(root_of(cx), *s));
}

Answer remove(api::Context& cx, const api::Param<"id">& id) {
  // The operation returns the id that is selected after the deletion, so the answer needs no
  // second load.
  auto selected = lift(change<std::string>(root_of(cx), [&](SpacesDoc& doc, Nodes) { return delete_space(doc, id.value); }));
  if (!selected) return std::unexpected(selected.error());
  return json::Value(json::Object{{"ok", true}, {"selectedId", *selected}});
}

Answer put_overrides(api::Context& cx, const api::Param<"id">& id, const OverridesBody& body) {
  auto s = lift(change<Space>(root_of(cx), [&](SpacesDoc& doc, Nodes) {
    return replace_overrides(doc, id.value, body.overrides, time::now_rfc3339(), machine_catalogue(root_of(cx)));
  }));
  if (!s) return std::unexpected(s.error());
  // Stricter than `as_stored`: a failed load fails the request although the overrides are already
  // replaced, and a workspace that has gone in the meantime is answered as null.
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  const Space* now = find_space(l->doc, id.value);
  return json::Value(json::Object{{"space", now ? json::to_value(*now) : json::Value(nullptr)}});
}

Answer put_selected(api::Context& cx, const SelectBody& body) {
  auto done = lift(change<bool>(root_of(cx), [&](SpacesDoc& doc, Nodes) -> SpacesResult<bool> {
    // Only success or the error is passed on; the answer is put together from a fresh load below.
    if (auto ok = select(doc, body.id); !ok) return std::unexpected(ok.error());
    return true;
  }));
  if (!done) return std::unexpected(done.error());
  // Runs after `change` has returned and before the reload, so the answer is read once this step
  // is done too.
  after_select(root_of(cx));
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  // Reports the selection as the document now gives it, not the id from the body.
  const std::string selected = effective_selected_id(l->doc);
  const auto pinned = pinned_project_id(l->doc);
  return json::Value(json::Object{{"selectedId", selected},
                                  {"pins", text_list(visible_pins(l->doc, selected, l->nodes))},
                                  {"pinnedProjectId", pinned ? json::Value(*pinned) : json::Value(nullptr)}});
}

// Returns the reason for refusing an id, or no value when it may be remembered. The special forms
// come first so that they get their own message instead of the general one from `validate_id`.
std::optional<std::string> check_last_project(std::string_view id) {
  const std::string shown(id);
  if (id.starts_with("r:"))
    return "projectId '" + shown + "' is a project of another host; only a project of this machine can be pinned yet.";
  // The length check keeps the two pairs of underscores from overlapping: "____" is caught here,
  // while "___" both starts and ends with a pair but has three characters and goes on to
  // `validate_id`.
  if (id.size() >= 4 && id.starts_with("__") && id.ends_with("__")) return "projectId '" + shown + "' is not a project.";
  if (auto ok = project::validate_id(id); !ok) return "projectId: " + ok.error().message;
  return std::nullopt;
}

Answer post_last(api::Context& cx, const LastBody& body) {
  // Checked before anything in the body, so a caller that isn't the window gets this refusal
  // whatever it sent.
  if (auto refused = api::window_only("going from one workspace to another is the window's own")) return std::unexpected(*refused);
  // Accepts `all` besides the ids of stored workspaces, since one can leave or arrive there too.
  // This handler does not look the id up in the workspace document.
  const auto workspace_id = [](std::string_view id) { return id == "all" || is_space_id(id); };
  if (!workspace_id(body.arriving))
    return std::unexpected(api::error_body(400, "'" + body.arriving + "' is not a workspace id."));
  // Stays empty when nothing is being left. Both of its ids are checked before it is filled, so a
  // refused request never reaches the store.
  std::optional<config::SpaceProject> pair;
  if (body.leaving) {
    if (!workspace_id(body.leaving->spaceId))
      return std::unexpected(api::error_body(400, "'" + body.leaving->spaceId + "' is not a workspace id."));
    if (auto bad = check_last_project(body.leaving->projectId)) return std::unexpected(api::error_body(400, *bad));
    pair = config::SpaceProject{body.leaving->spaceId, body.leaving->projectId};
  }
  // One call both remembers the project being left and fetches the one for `arriving`, which lets
  // the store do the two under a single lock.
  auto got = config::remember_space_project(config::store_for(root_of(cx)), body.arriving, pair);
  if (!got) return std::unexpected(api::error_body(400, got.error().message));
  // Two layers again: the failure was handled above, and an empty value inside a success means no
  // project is remembered, which is answered as null.
  return json::Value(json::Object{{"projectId", *got ? json::Value(**got) : json::Value(nullptr)}});
}

Answer post_members(api::Context& cx, const api::Param<"id">& id, const UpsertBody& body) {
  // The project nodes go along because the entries are judged against the project tree: an
  // `exclude`, for example, must name sub-projects of its entry's project.
  auto s = lift(change<Space>(root_of(cx), [&](SpacesDoc& doc, Nodes nodes) {
    return upsert_entries(doc, id.value, body.entries, nodes, time::now_rfc3339());
  }));
  if (!s) return std::unexpected(s.error());
  return space_answer(as_stored(root_of(cx), *s));
}

Answer put_members(api::Context& cx, const api::Param<"id">& id, const ReplaceBody& body) {
  // The body's list takes the place of the whole stored one, so an entry left out is removed, and
  // pins of projects that are no longer members go with it.
  auto s = lift(change<Space>(root_of(cx), [&](SpacesDoc& doc, Nodes nodes) {
    return replace_members(doc, id.value, body.members, nodes, time::now_rfc3339());
  }));
  if (!s) return std::unexpected(s.error());
  return space_answer(as_stored(root_of(cx), *s));
}

Answer delete_member(api::Context& cx, const api::Param<"id">& id, const api::Param<"project_id">& project) {
  auto s = lift(change<Space>(root_of(cx), [&](SpacesDoc& doc, Nodes nodes) {
    return remove_entry(doc, id.value, project.value, nodes, time::now_rfc3339());
  }));
  if (!s) return std::unexpected(s.error());
  return space_answer(as_stored(root_of(cx), *s));
}

// Shared by the three pin routes. The list that `op` returns is dropped, because the answer needs
// the visible pins and the pinned project of the whole document, both read after the change. `id`
// serves only the answer, so `op` has to act on that same workspace.
template <class Op>
Answer pins_change(api::Context& cx, std::string_view id, Op&& op) {
  auto done = lift(change<std::vector<std::string>>(root_of(cx), std::forward<Op>(op)));
  if (!done) return std::unexpected(done.error());
  auto l = lift(load(root_of(cx)));
  if (!l) return std::unexpected(l.error());
  return pins_answer(*l, id);
}

Answer put_pins(api::Context& cx, const api::Param<"id">& id, const PinsBody& body) {
  return pins_change(cx, id.value, [&](SpacesDoc& doc, Nodes nodes) { return set_pins(doc, id.value, body.pins, nodes); });
}

Answer post_pin(api::Context& cx, const api::Param<"id">& id, const PinAddBody& body) {
  // An absent index stays absent and is not turned into 0, so `pin` can tell "no place given" from
  // a given 0.
  std::optional<std::size_t> index;
  if (body.index) index = static_cast<std::size_t>(*body.index);
  return pins_change(cx, id.value,
                     [&](SpacesDoc& doc, Nodes nodes) { return pin(doc, id.value, body.projectId, index, nodes); });
}

Answer delete_pin(api::Context& cx, const api::Param<"id">& id, const api::Param<"project_id">& project) {
  // The project nodes are not used here: unpinning needs only the two ids.
  return pins_change(cx, id.value, [&](SpacesDoc& doc, Nodes) { return unpin(doc, id.value, project.value); });
}

Created post_type(api::Context& cx, const TypeBody& body) {
  auto t = lift(change<SpaceType>(root_of(cx), [&](SpacesDoc& doc, Nodes) {
    return create_type(doc, body.op(), machine_catalogue(root_of(cx)));
  }));
  if (!t) return std::unexpected(t.error());
  return created(json::Object{{"type", json::to_value(as_stored(root_of(cx), *t))}});
}

Answer put_type(api::Context& cx, const api::Param<"id">& id, const TypeBody& body) {
  // Uses the same body and the same machine checks as creating a type; the id comes from the path.
  auto t = lift(change<SpaceType>(root_of(cx), [&](SpacesDoc& doc, Nodes) {
    return replace_type(doc, id.value, body.op(), machine_catalogue(root_of(cx)));
  }));
  if (!t) return std::unexpected(t.error());
  return json::Value(json::Object{{"type", json::to_value(as_stored(root_of(cx), *t))}});
}

Answer delete_type_route(api::Context& cx, const api::Param<"id">& id, const TypeDeleteQuery& q) {
  const bool force = q.forced();
  // Without force, a type still in use makes the operation fail and nothing is detached. With it,
  // the returned list tells which workspaces lost the type.
  auto detached = lift(change<std::vector<std::string>>(root_of(cx), [&](SpacesDoc& doc, Nodes) {
    return delete_type(doc, id.value, force);
  }));
  if (!detached) return std::unexpected(detached.error());
  return json::Value(json::Object{{"ok", true}, {"detached", text_list(*detached)}});
}

Created post_template(api::Context& cx, const TemplateBody& body) {
  SpaceTemplateSave in{body.fromSpaceId, body.name, body.description, body.icon};
  // No machine catalogue is passed: the overrides come from a workspace already stored, not from
  // the request. The answer is the operation's own record, without a reload.
  auto t = lift(change<SpaceTemplate>(root_of(cx), [&](SpacesDoc& doc, Nodes) { return save_template(doc, in); }));
  if (!t) return std::unexpected(t.error());
  return created(json::Object{{"template", json::to_value(*t)}});
}

Answer delete_template_route(api::Context& cx, const api::Param<"id">& id) {
  // The bool only gives `change` a value to return; what counts is whether the deletion gave an
  // error.
  auto done = lift(change<bool>(root_of(cx), [&](SpacesDoc& doc, Nodes) -> SpacesResult<bool> {
    if (auto ok = delete_template(doc, id.value); !ok) return std::unexpected(ok.error());
    return true;
  }));
  if (!done) return std::unexpected(done.error());
  return json::Value(json::Object{{"ok", true}});
}

}  // namespace

void router(api::Routes& routes) {
  routes.get("/api/spaces", &list_spaces);
  routes.post("/api/spaces", &create);
  // `selected`, `last`, `types` and `templates` stand where other routes have `:id`. GET
  // /api/spaces/types would also fit /api/spaces/:id with the id "types", so the fixed paths are
  // registered first; keep that order when adding one.
  routes.put("/api/spaces/selected", &put_selected);
  routes.post("/api/spaces/last", &post_last);
  routes.get("/api/spaces/types", &list_types);
  routes.post("/api/spaces/types", &post_type);
  routes.put("/api/spaces/types/:id", &put_type);
  routes.del("/api/spaces/types/:id", &delete_type_route);
  routes.get("/api/spaces/templates", &list_templates);
  routes.post("/api/spaces/templates", &post_template);
  routes.del("/api/spaces/templates/:id", &delete_template_route);
  routes.get("/api/spaces/:id", &get_space);
  routes.patch("/api/spaces/:id", &patch);
  routes.del("/api/spaces/:id", &remove);
  routes.put("/api/spaces/:id/overrides", &put_overrides);
  routes.post("/api/spaces/:id/members", &post_members);
  routes.put("/api/spaces/:id/members", &put_members);
  // The parameter names in a path must match those in the handler's `api::Param`, here `id` and
  // `project_id`.
  routes.del("/api/spaces/:id/members/:project_id", &delete_member);
  routes.put("/api/spaces/:id/pins", &put_pins);
  routes.post("/api/spaces/:id/pins", &post_pin);
  routes.del("/api/spaces/:id/pins/:project_id", &delete_pin);
}

}  // namespace rez::spaces_routes
