#pragma once
// {"generations": every generation record, newest first, "current": the
// current generation's number or null}.
#include "base/json/value.hpp"
#include "zid/app_graph/app_graph.hpp"

namespace rez::app_generations {

app_graph::Answer<json::Value> list_generations(sqlite::Conn& c);

}  // namespace rez::app_generations
