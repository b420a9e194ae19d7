// The graph daemon doz-irodaz as the supervisor's first entry: its texts,
// where it listens, its status document read as a status, and its start
// and stop through the managed service's actions.
#include <system_error>

#include "base/env/env.hpp"
#include "base/json/write.hpp"
#include "base/text/text.hpp"
#include "kg/link/store_choice.hpp"
#include "kg/supervisor/supervisor.hpp"
#include "local/zavava_service/zavava_service.hpp"

namespace rez::supervisor {

namespace fs = std::filesystem;

namespace {

// Null for a missing key and for a document that is no object, so callers can read any shape
// without checking first. The pointer leads into doc and is good only as long as doc is.
const json::Value* member(const json::Value& doc, std::string_view key) {
  return doc.is_object() ? doc.find(std::string(key)) : nullptr;
}

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

std::optional<std::string> text_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The paths and the old-store reason are worked out once, at construction, so wanted() gives the
// same answer for the entry's whole life. The endpoint and the status are read afresh on each
// call.
class ZavavaService final : public ManagedService {
 public:
  ZavavaService(const fs::path& root, std::function<void()> on_up)
      : places_(zavava_service::zavava_paths(root)), old_store_(link::old_store_reason()), on_up_(std::move(on_up)) {}

  std::string id() const override { return "zavava"; }
  std::string name() const override { return "Graph daemon (doz-irodaz)"; }
  std::string description() const override {
    return "Holds every project's knowledge graph (Code map, Code search, Applications, graph tools) outside the "
           "window.";
  }
  bool wanted() const override { return !old_store_; }
  std::optional<ServiceEndpoint> endpoint() const override { return zavava_endpoint(places_.root); }
  ServiceStatus status() override {
    return zavava_summary(zavava_service::status(places_, zavava_service::machine_host()));
  }
  Result<std::string> start() override { return act(zavava_service::Action::Start); }
  Result<std::string> stop() override { return act(zavava_service::Action::Stop); }
  bool restart_when_down() const override { return true; }
  std::vector<json::Value> actions() const override {
    return {action("Start", "POST", "/api/zavava/service/start")};
  }
  void on_up() override {
    if (on_up_) on_up_();
  }

 private:
  // Start and Stop share this path: an error is passed on unchanged, and of a success only the
  // message is kept.
  Result<std::string> act(zavava_service::Action a) {
    auto done = zavava_service::act(places_, zavava_service::machine_host(), a, false);
    if (!done) return std::unexpected(done.error());
    return std::move(done->message);
  }

  zavava_service::ZavavaPaths places_;
  std::optional<std::string> old_store_;
  std::function<void()> on_up_;
};

}  // namespace

// The text is trimmed before it is read as a port, so "7301\n" gives 7301. An unreadable file, a
// word that is no port and port 0 all give no endpoint.
std::optional<ServiceEndpoint> zavava_endpoint(const fs::path& root) {
  auto read = zavava_service::read_text(root / ".rez" / "zavava" / "port");
  if (!read) return std::nullopt;
  auto port = env::port_word(text::trim(*read));
  if (!port || *port == 0) return std::nullopt;
  ServiceEndpoint e;
  e.root = root;
  e.port = *port;
  std::error_code ec;
  const fs::path sock = root / ".rez" / "zavava.sock";
  // symlink_status does not follow links, so a dangling link counts as present too. If the look
  // itself fails, socket stays unset and the port alone is given.
  if (fs::symlink_status(sock, ec).type() != fs::file_type::not_found && !ec) e.socket = sock;
  return e;
}

ServiceStatus zavava_summary(const json::Value& doc) {
  ServiceStatus s;
  s.other_root = text_of(member(doc, "otherRoot"));
  const auto active = text_of(member(doc, "active"));
  // A missing "active" compares unequal to "failed", so a document without it can still be ok.
  // "failed" outweighs an answer, which leaves up false in that branch below.
  const bool ok = is_true(member(doc, "answering")) && active != "failed";
  const auto* binary = member(doc, "binary");
  const bool present = binary && is_true(member(*binary, "present"));
  const auto* port = member(doc, "port");
  // The order of the branches matters: another root comes first, so it is reported as up even when
  // "answering" is false or no binary is present here.
  if (s.other_root) {
    s.message = "Another projects folder's graph daemon answers on its port (" + *s.other_root + ").";
    s.up = true;
  } else if (!present) {
    s.message = "Not installed.";
    s.up = ok;
  } else if (active == "failed") {
    s.message = "It failed.";
    s.up = ok;
  } else if (ok) {
    s.message = "Answering on 127.0.0.1:" + (port ? json::write(*port) : std::string("null")) + ".";
    s.up = true;
  } else {
    s.message = "Not running.";
  }
  const auto* problems = member(doc, "problems");
  // Searches the written-out JSON, so the phrase is found whatever shape "problems" has. No
  // "problems" member at all counts as own.
  s.own = !problems || json::write(*problems).find("it is not doz-irodaz") == std::string::npos;
  s.this_folder = !s.other_root;
  // Only the exact text "systemd" hands the keeping over; a missing or different mode leaves it
  // with this service.
  s.keeper = text_of(member(doc, "mode")) == "systemd" ? Keeper::Systemd : Keeper::ThisService;
  if (const auto* health = member(doc, "health")) s.version = text_of(member(*health, "version"));
  return s;
}

std::unique_ptr<ManagedService> zavava_entry(const fs::path& root, std::function<void()> on_up) {
  return std::make_unique<ZavavaService>(root, std::move(on_up));
}

}  // namespace rez::supervisor
