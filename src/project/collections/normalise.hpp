#pragma once
// What readers of a project's collections pass each declaration through.

namespace rez::project {
struct CollectionSpec;
}

namespace rez::collections {

// Brings a declaration into its normal form: the preset approvals are no
// longer human-only on the status field. Never fails.
void normalise_spec(project::CollectionSpec& spec);

}  // namespace rez::collections
