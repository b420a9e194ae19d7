#include "local/zavava_service/zavava_service.hpp"

namespace rez::zavava_service {

Result<json::Value> ensure(const std::filesystem::path& root, bool, const std::function<bool()>& answers) {
  if (!answers())
    return fail("the graph daemon does not answer for " + root.string() +
                ", and this app does not start it yet: run doz_irodaz --root " + root.string());
  json::Object o;
  o.push_back("root", root.string());
  o.push_back("running", true);
  o.push_back("answering", true);
  return json::Value(std::move(o));
}

}  // namespace rez::zavava_service
