#include "service/pool_watch/hold.hpp"
#include "kg/kg/backend.hpp"
#include "kg/link/store_choice.hpp"
#include "local/zavava_service/zavava_service.hpp"
#include "service/logs/logs.hpp"

namespace rez::link {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStaysConnect = "the knowledge graph stays on its old stores until the daemon answers: ";

// The keep-up for the folder: the installed program upgraded from the copy
// beside this program and started when it does not answer, and waited for.
// A service whose client answers on the port file's port while
// DOZ_IRODAZ_PORT names another is left as it is: the client asks the port
// the service wrote, which the keep-up would not find it on.
Result<json::Value> ensure_connect(const fs::path& root) {
  auto places = zavava_service::zavava_paths(root);
  zavava::ZavavaClient client(root);
  if (zavava::port(client) != places.port() && zavava::is_up(client)) {
    json::Object o;
    o.push_back("answering", true);
    return json::Value(std::move(o));
  }
  auto outcome = zavava_service::ensure(places, zavava_service::machine_host());
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->state);
}

}  // namespace

std::shared_ptr<zavava::ZavavaClient> client_for_root(const fs::path& root) {
  auto c = std::make_shared<zavava::ZavavaClient>(root);
  c->starter = [root] {
    if (pool_watch::is_held("zavava")) return false;
    auto status = ensure_connect(root);
    if (!status) return false;
    const auto* answering = status->find("answering");
    return answering && answering->is_bool() && answering->as_bool();
  };
  return c;
}

bool adopt_if_up(const fs::path& root) {
  if (kg::is_held()) return false;
  return adopt_when_up(root);
}

bool adopt_when_up(const fs::path& root) {
  if (old_store_reason()) return false;
  if (kg::zavava_client()) return false;
  auto client = client_for_root(root);
  if (!zavava::is_up(*client)) return false;
  const bool installed = kg::install_zavava(std::move(client));
  if (installed)
    logs::info_with_details("zavava", "the graph daemon answers now: the knowledge graph reads and writes through it "
                                      "from here on");
  return installed;
}

void connect_at_start(const fs::path& root) {
  if (auto reason = old_store_reason()) {
    logs::info_with_details("zavava", *reason);
    kg::mark_decided();
    return;
  }
  auto status = ensure_connect(root);
  auto client = client_for_root(root);
  if (!status) {
    logs::warn("zavava", kStaysConnect + status.error().message);
  } else if (zavava::is_up(*client)) {
    logs::info_with_details("zavava", "the knowledge graph reads and writes through doz-irodaz");
    kg::install_zavava(std::move(client));
  } else {
    logs::warn("zavava", std::string(kStaysConnect) + "its health check did not pass");
  }
  kg::mark_decided();
}

}  // namespace rez::link
