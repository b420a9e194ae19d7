#pragma once
// Workspaces an earlier release stored under ids made from their names (a
// plan's conversion made them so, for example "shop-space") get an id of
// the workspaces' own form when the document is loaded, and this machine's
// selection, pins and last projects follow them, so the save's rules let
// the document through again. The control plane hands `renumber` to
// config::set_workspace_repair.
#include "project/config/workspace.hpp"

namespace rez::space_ids {

// True when an id changed. An id already of the "sp_" form is left to the
// save's rule.
bool renumber(config::Workspace& w);

}  // namespace rez::space_ids
