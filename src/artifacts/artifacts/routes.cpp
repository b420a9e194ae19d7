/*
 * Serves the HTTP API for a project's artifacts, its documents, the artifact settings and the page
 * templates. router binds each path to a handler, and handlers for an existing artifact find the
 * folder with folder_of and load the artifact with read. Those that rewrite its sidecar do so
 * under hold, on a copy read inside the same block, and journal the change once the block has
 * ended. Calls to the artifacts host are made outside hold, so a slow host does not keep other
 * writers waiting. notify_change wraps handlers to announce successful changes.
 */
#include "artifacts/artifacts/routes.hpp"

#include "artifacts/artifacts/publish.hpp"
#include "artifacts/pdf/pdf.hpp"
#include "base/json/parse.hpp"
#include "project/config/store.hpp"
#include "project/config/workspace.hpp"
#include "artifacts/artifacts/queries.hpp"
#include "artifacts/artifacts/settings.hpp"
#include "artifacts/artifacts/store.hpp"
#include "artifacts/artifacts/templates.hpp"
#include "base/env/env.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "control/api/adapter.hpp"
#include "control/state/state.hpp"
#include "project/changelog/changelog.hpp"
#include "project/mdx_gate/gate.hpp"
#include "project/project_store/artifacts.hpp"
#include "service/bus/bus.hpp"
#include "repo/repo_setup/queries.hpp"

namespace rez::artifacts {

namespace {

// title is the one field that is not optional, and create_artifact still refuses it when it trims
// to nothing. template_id travels as "template", a word C++ reserves.
struct NewBody {
  std::string title;
  std::optional<std::string> kind, html, template_id, source, description, id;
  static const json::Record<NewBody>& json_record() {
    using B = NewBody;
    static const auto r = json::record<B>(
        "NewBody", json::field("title", &B::title), json::field("kind", &B::kind), json::field("html", &B::html),
        json::field("template", &B::template_id), json::field("source", &B::source),
        json::field("description", &B::description), json::field("id", &B::id));
    return r;
  }
};

// An absent field means "leave as it is". if_hash is a condition on the edit and is not stored;
// unlock both permits the edit of a locked artifact and clears its lock.
struct UpdateBody {
  std::optional<std::string> html, title, kind, description, source, if_hash;
  std::optional<bool> locked, unlock, superseded;
  static const json::Record<UpdateBody>& json_record() {
    using B = UpdateBody;
    static const auto r = json::record<B>(
        "UpdateBody", json::field("html", &B::html), json::field("title", &B::title), json::field("kind", &B::kind),
        json::field("description", &B::description), json::field("source", &B::source),
        json::field("ifHash", &B::if_hash), json::field("locked", &B::locked), json::field("unlock", &B::unlock),
        json::field("superseded", &B::superseded));
    return r;
  }
  // Presence counts here, not the value: superseded with "unlock": false is not superseded alone.
  // if_hash is left out of the test, so superseded with an ifHash still qualifies. update_artifact
  // lets such a body past the lock and the hash test, so a new field in UpdateBody has to be added
  // here too, or it would slip past both.
  bool superseded_only() const {
    return superseded && !html && !title && !kind && !description && !source && !locked && !unlock;
  }
};

struct LockBody {
  bool locked = false;
  static const json::Record<LockBody>& json_record() {
    static const auto r = json::record<LockBody>("LockBody", json::field("locked", &LockBody::locked));
    return r;
  }
};

struct AnswersBody {
  // A body without answers is read as an empty set, not as "keep the old ones", because
  // save_answers replaces what is stored.
  json::Value answers = json::Value(json::Object{});
  std::optional<bool> complete;
  static const json::Record<AnswersBody>& json_record() {
    using B = AnswersBody;
    static const auto r = json::record<B>("AnswersBody", json::field("answers", &B::answers).defaulted(),
                                          json::field("complete", &B::complete));
    return r;
  }
};

using Reply = Result<http::Response, api::Failure>;

api::Failure failure(const api::ApiError& e) { return api::error_body(e.status, e.message); }
api::Failure failure(std::uint16_t status, std::string sentence) { return api::error_body(status, std::move(sentence)); }

http::Response ok(std::uint16_t status, json::Object o) {
  return http::Response::json_text(status, json::write(json::Value(std::move(o))));
}

Result<fs::path, api::Failure> folder_of(api::Context& cx, const api::Project& p) {
  auto d = dir(cx.state().root, p.id);
  if (!d) return std::unexpected(failure(400, d.error().message));
  return std::move(*d);
}

// The result of the append is dropped on purpose: the change is already on disk by then, and a
// failed journal entry must not turn it into a failed request.
void journal(api::Context& cx, const api::Project& p, std::string_view tool, json::Object args) {
  (void)changelog::append(cx.state().root, p.id, tool, json::Value(std::move(args)));
}

// A locked artifact's refusal: the sentence, locked and lockedAt.
api::Failure locked_refusal(const Sidecar& s, std::string_view what) {
  // lockedAt is null when the sidecar holds no time, so the key is there in both cases. what is
  // the verb of the sentence, such as "edit" or "delete".
  return api::Failure(api::error_with(
      409, "this artifact is locked — pass unlock:true to " + std::string(what) + " it",
      json::Value(json::Object{{"locked", true},
                               {"lockedAt", s.locked_at ? json::Value(*s.locked_at) : json::Value(nullptr)}})));
}

// A text with something in it but white space.
std::optional<std::string> kept(const std::optional<std::string>& v) {
  // The trim only decides whether the text counts; what comes back is the original with its outer
  // white space. Callers that want it trimmed do that themselves, as create_artifact does for the
  // kind.
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

// Callers compare with >, so a page of exactly kMaxPageBytes passes. The limit counts bytes, so a
// character outside ASCII weighs more than one.
api::ApiError too_big() {
  return api::ApiError{413, "an artifact may be at most " + std::to_string(kMaxPageBytes) + " bytes"};
}

Reply list_artifacts(api::Context& cx, const api::Project& p) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto all = list(*folder);
  if (!all) return std::unexpected(failure(400, all.error().message));
  json::Array rows;
  for (Artifact& a : *all) rows.push_back(std::move(a.row));
  return ok(200, json::Object{{"artifacts", json::Value(std::move(rows))}});
}

std::string template_ids() {
  std::string out;
  // The separator goes before each id but the first, so ids a and b give "a, b".
  for (const ArtifactTemplate& t : templates_table()) out += (out.empty() ? "" : ", ") + std::string(t.id);
  return out;
}

Reply create_artifact(api::Context& cx, const NewBody& b, const api::Project& p) {
  const std::string title(text::trim(b.title));
  if (title.empty()) return std::unexpected(failure(400, "title is required"));
  // The template is looked up even when the body brings its own html, so an unknown name is
  // refused although its page would not have been used.
  const ArtifactTemplate* tpl = template_by_id(b.template_id.value_or("blank"));
  if (!tpl)
    return std::unexpected(
        failure(400, "unknown template '" + *b.template_id + "' — choose one of: " + template_ids()));
  const std::string page = b.html ? *b.html : fill_template(tpl->html, title);
  // Measured on the finished page, so a template filled with a long title is held to the same
  // limit as html from the body.
  if (page.size() > kMaxPageBytes) return std::unexpected(failure(too_big()));
  Sidecar s;
  s.short_id = short_id();
  // The short id is drawn once and serves both the generated id and the public id below. An id
  // from the body is used without it, and one that trims to nothing goes on to check_id instead of
  // being replaced by a generated one.
  s.id = b.id ? std::string(text::trim(*b.id)) : slug(title) + "-" + s.short_id;
  if (auto valid = check_id(s.id); !valid) return std::unexpected(failure(400, valid.error().message));
  // The body's kind wins, then the kind the page itself declares through meta_kind, then the
  // default. One of the branches sets it, which the journal call below relies on when it
  // dereferences s.kind.
  if (auto k = kept(b.kind))
    s.kind = std::string(text::trim(*k));
  else
    s.kind = meta_kind(page).value_or(default_kind());
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code ec;
  // The return value is no use as a test: it is false for a folder that already exists. Only ec
  // tells a failure.
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(failure(400, ec.message()));
  json::Value row;
  {
    auto held = hold(*folder, s.id);
    // symlink_status looks at the link itself, so a link that points nowhere also counts as taken.
    // The test and the writes share one hold, so two requests for the same id cannot both find it
    // free.
    if (fs::exists(fs::symlink_status(html_path(*folder, s.id), ec)))
      return std::unexpected(failure(409, "an artifact '" + s.id + "' already exists"));
    // Set once, at creation. update_artifact leaves it alone when the title changes, so a renamed
    // artifact keeps its published address.
    s.public_id = public_id(title, s.short_id);
    s.title = title;
    s.description = kept(b.description);
    s.source = kept(b.source);
    s.created_at = s.updated_at = time::now_rfc3339();
    if (auto w = write_page(html_path(*folder, s.id), page); !w) return std::unexpected(failure(400, w.error().message));
    if (auto w = write_sidecar(*folder, s); !w) return std::unexpected(failure(400, w.error().message));
    row = to_meta(*folder, s, page);
  }
  journal(cx, p, "artifact_create", json::Object{{"id", s.id}, {"kind", *s.kind}});
  return ok(201, json::Object{{"artifact", std::move(row)}});
}

Reply get_artifact(api::Context& cx, const ReadQuery& q, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  json::Object o{{"artifact", std::move(a->row)}};
  // The page is added only on request, which keeps the usual answer small. Row and page are
  // separate members, so moving the row out first leaves the page intact.
  if (env::is_truthy(q.html)) o.push_back("html", json::Value(std::move(a->page)));
  return ok(200, std::move(o));
}

Reply update_artifact(api::Context& cx, const UpdateBody& b, const api::Project& p, const api::Param<"aid">& aid) {
  if (b.html && b.html->size() > kMaxPageBytes) return std::unexpected(failure(too_big()));
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  json::Value row;
  {
    // The hash test and the write it guards are one step.
    auto held = hold(*folder, aid.value);
    auto a = read(*folder, aid.value);
    if (!a) return std::unexpected(failure(a.error()));
    const bool only_superseded = b.superseded_only();
    // Sending "locked": false is an edit like the others and is refused on a locked artifact
    // unless unlock is true as well. Marking it superseded is the one change a lock does not stop.
    if (a->sidecar.locked && !b.unlock.value_or(false) && !only_superseded)
      return std::unexpected(locked_refusal(a->sidecar, "edit"));
    // The refusal carries the current hash and page, so the caller can merge and try again without
    // another read. Without ifHash the last write wins.
    if (b.if_hash && !only_superseded && *b.if_hash != a->hash())
      return std::unexpected(api::Failure(api::error_with(
          409, "the artifact changed on disk since you read it",
          json::Value(json::Object{{"hash", a->hash()}, {"html", a->page}}))));
    Sidecar s = a->sidecar;
    // A blank title or kind is ignored, because an artifact keeps the one it has. A blank
    // description or source below does clear the stored one, since kept turns it into nullopt.
    if (b.title && !text::trim(*b.title).empty()) s.title = std::string(text::trim(*b.title));
    if (b.kind && !text::trim(*b.kind).empty()) s.kind = std::string(text::trim(*b.kind));
    if (b.description) s.description = kept(b.description);
    if (b.source) s.source = kept(b.source);
    // The order matters: unlock opens first, then locked has the last word. A body with "unlock":
    // true and "locked": true edits a locked artifact and leaves it locked.
    if (b.unlock.value_or(false)) s.set_locked(false);
    if (b.locked) s.set_locked(*b.locked);
    if (b.superseded) s.superseded = *b.superseded;
    // a->page is emptied here, so neither it nor a->hash() may be used further down. From here
    // page stands for what is on disk, whether or not the body replaces it, and to_meta describes
    // that text.
    std::string page = std::move(a->page);
    if (b.html) {
      if (auto w = write_page(html_path(*folder, s.id), *b.html); !w) return std::unexpected(failure(400, w.error().message));
      page = *b.html;
    }
    // Marking an artifact superseded does not count as an edit of it, so its time stays. Any other
    // accepted body renews the time, even one that carries no change.
    if (!only_superseded) s.updated_at = time::now_rfc3339();
    if (auto w = write_sidecar(*folder, s); !w) return std::unexpected(failure(400, w.error().message));
    row = to_meta(*folder, s, page);
  }
  journal(cx, p, "artifact_update", json::Object{{"id", aid.value}});
  return ok(200, json::Object{{"artifact", std::move(row)}});
}

// Asks for no unlock flag: "locked": false opens a locked artifact here, while update_artifact
// refuses the same body. updated_at is left alone, and asking for the state it already has still
// writes the sidecar and a journal entry.
Reply lock_artifact(api::Context& cx, const LockBody& b, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  json::Value row;
  bool locked = false;
  {
    auto held = hold(*folder, aid.value);
    auto a = read(*folder, aid.value);
    if (!a) return std::unexpected(failure(a.error()));
    Sidecar s = a->sidecar;
    s.set_locked(b.locked);
    if (auto w = write_sidecar(*folder, s); !w) return std::unexpected(failure(400, w.error().message));
    locked = s.locked;
    row = to_meta(*folder, s, a->page);
  }
  journal(cx, p, "artifact_lock", json::Object{{"id", aid.value}, {"locked", locked}});
  return ok(200, json::Object{{"artifact", std::move(row)}});
}

Reply remove_artifact(api::Context& cx, const DeleteLockQuery& q, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  if (a->sidecar.locked && !env::is_truthy(q.unlock)) return std::unexpected(locked_refusal(a->sidecar, "delete"));
  // A published copy is taken down first; a forced removal goes on
  // without it.
  if (a->sidecar.published) {
    const PublishConfig c = publish_config(cx.state().root);
    // host_unpublish would refuse a missing token too; testing it here lets force skip the call
    // altogether. Without force the answer is the 412 of publish_error, and the local files stay
    // as they are.
    if (!c.token) {
      if (!env::is_truthy(q.force)) return std::unexpected(publish_error(PublishError{PublishError::Kind::NotConfigured, {}}));
    } else if (auto down = host_unpublish(c, p.id, a->sidecar.public_id); !down && !env::is_truthy(q.force)) {
      return std::unexpected(publish_error(down.error()));
    }
  }
  {
    auto held = hold(*folder, aid.value);
    std::error_code ec;
    // fs::remove returns false with a clear ec when the file is already gone, for instance when
    // another request deleted it after the read above. Both results are tested for that reason,
    // and the sentence for that case is supplied by hand.
    if (!fs::remove(html_path(*folder, aid.value), ec) || ec)
      return std::unexpected(failure(400, ec ? ec.message() : std::string("No such file or directory")));
    // These companions may never have been made, and the artifact is gone once its page is, so the
    // outcome of each removal is ignored.
    for (const fs::path& f : {sidecar_path(*folder, aid.value), pdf_path(*folder, aid.value), answers_path(*folder, aid.value)})
      fs::remove(f, ec);
  }
  journal(cx, p, "artifact_remove", json::Object{{"id", aid.value}});
  return http::Response::empty(204);
}

Reply get_answers(api::Context& cx, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Read only to make sure the artifact exists, so an unknown id gets the store's own error
  // instead of a view of answers.
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  auto doc = read_answers(*folder, aid.value);
  if (!doc) return std::unexpected(failure(400, doc.error().message));
  return http::Response::json_text(200, json::write(answers_view(*doc)));
}

// Each answer is a text or a list of texts.
bool answers_shape(const json::Value& answers) {
  // An empty object and an empty list both pass. {"q1": "yes", "q2": ["a", "b"]} passes too; a
  // number, a null or a list inside a list fails the whole set.
  if (!answers.is_object()) return false;
  for (const auto& [k, v] : answers.as_object()) {
    if (v.is_string()) continue;
    if (!v.is_array()) return false;
    for (const json::Value& e : v.as_array())
      if (!e.is_string()) return false;
  }
  return true;
}

Reply save_answers(api::Context& cx, const AnswersBody& b, const api::Project& p, const api::Param<"aid">& aid) {
  if (!answers_shape(b.answers))
    return std::unexpected(failure(422, "answers: data did not match any variant of untagged enum AnswerValue"));
  if (auto refused = check_answers(b.answers)) return std::unexpected(failure(*refused));
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  json::Value view;
  {
    auto held = hold(*folder, aid.value);
    auto a = read(*folder, aid.value);
    if (!a) return std::unexpected(failure(a.error()));
    // Needed only for the complete flag: the new answers replace the old set and are not merged
    // with it.
    auto before = read_answers(*folder, aid.value);
    AnswersDoc doc;
    doc.answers = b.answers;
    doc.saved_at = time::now_rfc3339();
    // A body without complete keeps the earlier mark, so a later save does not reopen a finished
    // form. When the earlier document cannot be read, the mark falls back to false.
    doc.complete = b.complete.value_or(before ? before->complete : false);
    // Ties the answers to the page they were given for: once the page is edited, its hash no
    // longer equals this one.
    doc.artifact_hash = a->hash();
    if (auto w = write_answers(*folder, aid.value, doc); !w) return std::unexpected(failure(400, w.error().message));
    view = answers_view(doc);
  }
  journal(cx, p, "artifact_answers_save", json::Object{{"id", aid.value}});
  return http::Response::json_text(200, json::write(view));
}

Reply publish(api::Context& cx, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  const PublishConfig c = publish_config(cx.state().root);
  if (!c.token) return std::unexpected(publish_error(PublishError{PublishError::Kind::NotConfigured, {}}));
  if (a->page.size() > kMaxPageBytes) return std::unexpected(failure(too_big()));
  // Taken before the upload from the same read as the page, so it describes the bytes that are
  // sent. This relies on read putting a text "sha256" in the row.
  const std::string sha = a->row.find("sha256")->as_string();
  auto up = host_publish(c, p.id, a->sidecar.public_id, a->sidecar.title, a->page);
  if (!up) return std::unexpected(publish_error(up.error()));
  json::Value row;
  {
    // The upload ran without hold, so the artifact may have changed meanwhile. Only the published
    // part is set on a fresh copy of the sidecar; writing back the older one would undo an edit or
    // a lock made during the upload.
    auto held = hold(*folder, aid.value);
    auto now = read(*folder, aid.value);
    if (!now) return std::unexpected(failure(now.error()));
    Sidecar s = now->sidecar;
    // Hash and size are those of the uploaded page, not of now->page. If the page was edited
    // during the upload, the record still says truthfully what is online.
    s.published = Published{up->url, up->version, time::now_rfc3339(), sha, static_cast<std::int64_t>(a->page.size())};
    if (auto w = write_sidecar(*folder, s); !w) return std::unexpected(failure(400, w.error().message));
    row = to_meta(*folder, s, now->page);
  }
  journal(cx, p, "artifact_publish", json::Object{{"id", aid.value}, {"url", up->url}, {"version", up->version}});
  return ok(200, json::Object{{"artifact", std::move(row)}});
}

Reply unpublish(api::Context& cx, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  // An artifact that was never published needs no token and no host: the call goes on to clear an
  // already empty record and succeeds.
  if (a->sidecar.published) {
    const PublishConfig c = publish_config(cx.state().root);
    // The local record is cleared only after the host agrees, so a failure leaves it in place and
    // the call can be repeated. A copy the host no longer has counts as taken down.
    if (auto down = host_unpublish(c, p.id, a->sidecar.public_id); !down) return std::unexpected(publish_error(down.error()));
  }
  json::Value row;
  {
    auto held = hold(*folder, aid.value);
    auto now = read(*folder, aid.value);
    if (!now) return std::unexpected(failure(now.error()));
    Sidecar s = now->sidecar;
    s.published.reset();
    if (auto w = write_sidecar(*folder, s); !w) return std::unexpected(failure(400, w.error().message));
    row = to_meta(*folder, s, now->page);
  }
  journal(cx, p, "artifact_unpublish", json::Object{{"id", aid.value}});
  return ok(200, json::Object{{"artifact", std::move(row)}});
}

struct DocumentBody {
  std::string path, content;
  std::optional<std::string> if_hash;
  bool force = false;
  static const json::Record<DocumentBody>& json_record() {
    using B = DocumentBody;
    static const auto r =
        json::record<B>("ArtifactBody", json::field("path", &B::path), json::field("content", &B::content),
                        json::field("ifHash", &B::if_hash), json::field("force", &B::force).defaulted());
    return r;
  }
};

// One of the project's own documents, by path, with its content hash.
Result<json::Value, api::Failure> get_document(api::Context& cx, const repo_setup::PathQuery& q, const api::Project& p) {
  auto text = project::read_artifact(cx.state().root, p.id, q.path);
  if (!text) return std::unexpected(api::error_body(text.error().message));
  // The hash is the one post_document expects back as ifHash.
  return json::Value(json::Object{{"content", *text}, {"hash", content_hash(*text)}});
}

// A write of one document under ifHash; an agent's .mdx passes the
// document check first.
Result<json::Value, api::Failure> post_document(api::Context& cx, const DocumentBody& b, const api::Project& p) {
  // Without ifHash the document is written whatever is there now, which is also the way to create
  // one. With it, a document that cannot be read or has another hash gives 409, and the second
  // case returns the current text to merge onto.
  if (b.if_hash) {
    auto now = project::read_artifact(cx.state().root, p.id, b.path);
    if (!now)
      return std::unexpected(failure(409, "the artifact you read ('" + b.path +
                                              "') no longer exists — it was removed or renamed; write without ifHash "
                                              "to create it anew"));
    if (const std::string h = content_hash(*now); h != *b.if_hash)
      return std::unexpected(api::Failure(api::error_with(
          409, "the artifact changed since you read it — merge onto the current content and retry",
          json::Value(json::Object{{"hash", h}, {"content", *now}}))));
  }
  // Runs before the write, so a refused document leaves the stored one untouched. force is handed
  // to the gate, which decides what it permits; a refusal is still honoured below.
  const mdx_gate::Gate gate = mdx_gate::gate_write(b.path, b.content, false, b.force);
  if (gate.refusal) {
    const json::Value* sentence = gate.refusal->find("error");
    return std::unexpected(api::Failure(api::error_with(422, sentence && sentence->is_string() ? sentence->as_string() : "",
                                                        *gate.refusal)));
  }
  auto where = project::write_artifact(cx.state().root, p.id, b.path, b.content);
  if (!where) return std::unexpected(api::error_body(where.error().message));
  // The hash is of the content just sent, so the caller can use it for its next write without
  // reading the document again.
  json::Value answer(json::Object{{"path", *where}, {"hash", content_hash(b.content)}});
  mdx_gate::attach_mdx(answer, gate.report);
  // Only a write that the gate reports as forced is journalled here, with the number of problems
  // it went through with: a report listing two gives 2, one without a list gives 0.
  if (gate.report)
    if (const json::Value* forced = gate.report->find("forced"); forced && forced->is_bool() && forced->as_bool()) {
      const json::Value* problems = gate.report->find("problems");
      const std::int64_t n = problems && problems->is_array() ? static_cast<std::int64_t>(problems->as_array().size()) : 0;
      (void)changelog::append(cx.state().root, p.id, "mdx_forced", json::Value(json::Object{{"path", b.path}, {"problems", n}}));
    }
  return answer;
}

// POST …/pdf: the body's `out`, when it reads as {"out": text}.
std::optional<std::string> pdf_out(const http::Request& r) {
  // A missing, malformed or differently shaped body is not an error. It gives nullopt, and
  // pdf_out_path then settles the place without a wish from the caller.
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* out = v->find("out");
  if (!out || !out->is_string()) return std::nullopt;
  return out->as_string();
}

Reply export_pdf(api::Context& cx, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  auto out = pdf_out_path(p.dir, pdf_out(cx.request()), *folder, aid.value);
  if (!out) return std::unexpected(failure(400, out.error().message));
  const std::optional<std::string> configured = configured_pdf_browser(cx.state().root);
  // Looked for before printing, so that a machine without a browser gets a 501 with a hint on what
  // to do, apart from the 502 of a print that was tried and failed.
  if (!pdf::find_browser(configured))
    return std::unexpected(api::Failure(
        api::error_with(501, "no pdf engine", json::Value(json::Object{{"hint", std::string(pdf::kNoEngineHint)}}))));
  // Prints from the stored file, not from the page read above; that read serves to refuse an
  // unknown id.
  auto bytes = pdf::print_to_pdf(configured, html_path(*folder, aid.value), *out);
  if (!bytes) return std::unexpected(failure(502, bytes.error().message));
  journal(cx, p, "artifact_pdf", json::Object{{"id", aid.value}, {"bytes", static_cast<std::int64_t>(*bytes)}});
  return ok(200, json::Object{{"path", out->string()}, {"bytes", static_cast<std::int64_t>(*bytes)}});
}

// The page as stored, framed in a sandbox of its own origin.
Reply serve_page(api::Context& cx, const api::Project& p, const api::Param<"aid">& aid) {
  auto folder = folder_of(cx, p);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto a = read(*folder, aid.value);
  if (!a) return std::unexpected(failure(a.error()));
  http::Response r = http::Response::text(200, std::move(a->page), "text/html; charset=utf-8");
  // Without allow-same-origin the browser gives the page an opaque origin: its scripts run, but
  // they cannot use the daemon's origin, its storage or its API as a page of the daemon could.
  // Adding that word would let a stored page act as the daemon's own interface.
  r.headers.set("content-security-policy", "sandbox allow-scripts allow-forms allow-popups allow-modals");
  // Keeps the browser from showing an old copy after an edit, as the address stays the same.
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("x-robots-tag", "noindex");
  return r;
}

json::Value read_settings(api::Context& cx) { return settings_view(cx.state().root); }

Result<json::Value, api::Failure> save_settings(api::Context& cx, const SettingsBody& b) {
  auto view = update_settings(cx.state().root, b);
  if (!view) return std::unexpected(failure(view.error()));
  return std::move(*view);
}

Result<json::Value, api::Failure> list_templates(api::Context&, const TemplatesQuery& q) {
  // An id of only white space counts as absent and gives the list, not a 404.
  const std::string id = q.id ? std::string(text::trim(*q.id)) : std::string();
  if (id.empty()) {
    json::Array all;
    for (const ArtifactTemplate& t : templates_table()) all.push_back(template_summary(t));
    return json::Value(json::Object{{"templates", json::Value(std::move(all))}});
  }
  const ArtifactTemplate* t = template_by_id(id);
  if (!t) return std::unexpected(failure(404, "no such template: " + id));
  return json::Value(json::Object{{"template", template_summary(*t)}, {"html", t->html}});
}

}  // namespace

http::Response notify_change(router::Call& call, const router::Handler& next) {
  // The handler runs first, because only its status tells whether something changed. A refused
  // edit, say a 409 on a locked artifact, therefore announces nothing.
  http::Response r = next(call);
  const std::string& m = call.request.method;
  const bool change = m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
  if (change && r.status >= 200 && r.status <= 299)
    if (auto id = call.param("id")) bus::notify_project(std::string(*id), "artifacts");
  return r;
}

void router(api::Routes& routes) {
  // This path also fits the pattern of GET artifacts/:aid below, with "list" as the id; the fixed
  // path is registered first.
  routes.get("/api/projects/:id/artifacts/list", &list_artifacts);
  routes.post("/api/projects/:id/artifacts/new", &create_artifact);
  // The names after the colons are part of the contract: the handlers take the artifact as
  // Param<"aid">, and notify_change looks up "id".
  routes.get("/api/projects/:id/artifacts/:aid", &get_artifact);
  routes.put("/api/projects/:id/artifacts/:aid", &update_artifact);
  routes.del("/api/projects/:id/artifacts/:aid", &remove_artifact);
  routes.post("/api/projects/:id/artifacts/:aid/lock", &lock_artifact);
  routes.get("/api/projects/:id/artifacts/:aid/answers", &get_answers);
  routes.put("/api/projects/:id/artifacts/:aid/answers", &save_answers);
  routes.get("/api/projects/:id/artifacts/:aid/html", &serve_page);
  routes.post("/api/projects/:id/artifacts/:aid/publish", &publish);
  routes.post("/api/projects/:id/artifacts/:aid/unpublish", &unpublish);
  routes.post("/api/projects/:id/artifacts/:aid/pdf", &export_pdf);
  routes.post("/api/projects/:id/artifacts", &post_document);
  routes.get("/api/projects/:id/artifact", &get_document);
  routes.get("/api/artifacts/settings", &read_settings);
  routes.put("/api/artifacts/settings", &save_settings);
  routes.get("/api/artifacts/templates", &list_templates);
}

}  // namespace rez::artifacts
