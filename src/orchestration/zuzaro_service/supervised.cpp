#include "orchestration/zuzaro_service/supervised.hpp"

#include "base/json/write.hpp"
#include "orchestration/zuzaro_service/zuzaro_service.hpp"

namespace rez::zuzaro_service {

namespace {

bool is_true(const json::Value& doc, const char* key) {
  const auto* v = doc.is_object() ? doc.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

std::optional<std::string> text_at(const json::Value& doc, const char* key) {
  const auto* v = doc.is_object() ? doc.find(key) : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

class ZuzaroEntry final : public supervisor::ManagedService {
 public:
  explicit ZuzaroEntry(ZuzaroSettings s) : settings_(std::move(s)) {}
  std::string id() const override { return "zuzaro"; }
  std::string name() const override { return "Agent daemon (rez-zuzaro)"; }
  std::string description() const override {
    return "Runs work orders, orchestrations and agents in the background, with the window closed.";
  }
  bool wanted() const override { return true; }
  std::optional<supervisor::ServiceEndpoint> endpoint() const override {
    supervisor::ServiceEndpoint e;
    e.port = zuzaro_port(settings_);
    return e;
  }
  supervisor::ServiceStatus status() override {
    return supervised_status(zuzaro_service::status(settings_, machine_host()));
  }
  Result<std::string> start() override { return act(Action::Start); }
  Result<std::string> stop() override { return act(Action::Stop); }
  std::vector<json::Value> actions() const override {
    return {supervisor::action("Start", "POST", "/api/zuzaro/service/start")};
  }

 private:
  Result<std::string> act(Action a) {
    auto done = run_action(settings_, machine_host(), a, false);
    if (!done) return fail(std::move(done.error().message));
    return std::move(done->message);
  }
  ZuzaroSettings settings_;
};

}  // namespace

supervisor::ServiceStatus supervised_status(const json::Value& doc) {
  supervisor::ServiceStatus s;
  const auto* tools = doc.is_object() ? doc.find("tools") : nullptr;
  const bool installed = tools && is_true(*tools, "installed");
  const auto active = text_at(doc, "active");
  const bool ok = is_true(doc, "answering") && active != "failed";
  if (!installed) {
    s.message = "Not installed.";
  } else if (active == "failed") {
    s.message = "It failed.";
  } else if (ok) {
    const auto* port = doc.find("port");
    s.message = "Answering on 127.0.0.1:" + (port ? json::write(*port) : std::string("null")) + ".";
  } else {
    s.message = "Not running.";
  }
  s.up = ok;
  s.own = true;
  s.this_folder = true;
  s.keeper = text_at(doc, "mode") == "systemd" ? supervisor::Keeper::Systemd : supervisor::Keeper::ThisService;
  if (const auto* health = doc.is_object() ? doc.find("health") : nullptr) s.version = text_at(*health, "version");
  return s;
}

Result<std::unique_ptr<supervisor::ManagedService>> supervised_entry(const std::filesystem::path& root) {
  auto s = settings_from_env(root);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<supervisor::ManagedService>(std::make_unique<ZuzaroEntry>(std::move(*s)));
}

}  // namespace rez::zuzaro_service
