#pragma once
// Whether this run keeps the knowledge graph in the graph service or on the
// service's older stores (the graph library's file store), from
// DOZ_IRODAZ and REZ_DEV; the graph service's client of a projects folder;
// the switch to it once it answers, and the decision at start.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kg/zavava/zavava.hpp"

namespace rez::link {

// None: the graph service holds the knowledge graph; else why not.
std::optional<std::string> old_store_reason();

// A client of the folder's service whose starter, unless the process holds
// "zavava", asks the managed service to run and answers whether it does.
std::shared_ptr<zavava::ZavavaClient> client_for_root(const std::filesystem::path& root);

// Installs the folder's client when the environment allows the service,
// the loops do not own the switch, none is installed and the service
// answers now; true when this call installed it.
bool adopt_if_up(const std::filesystem::path& root);
// The same switch for the service supervisor, which sees the service come
// up after the start-up decision: it does not defer to the loops.
bool adopt_when_up(const std::filesystem::path& root);

// The start-up decision, once per start (the `zavava` loop's body): the
// older stores when the environment says so, else the service's client
// installed when it answers; the decision marked made in every case.
void connect_at_start(const std::filesystem::path& root);

}  // namespace rez::link
