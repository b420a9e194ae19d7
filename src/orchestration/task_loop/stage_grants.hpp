#pragma once
// The grants the stage seats of an automation-started loop work under: one
// live grant per stage seat, named from the seat, for the loop's project
// only, marked with the automation that started the loop.
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.hpp"
#include "orchestration/task_loop/task_loop.hpp"

namespace rez::task_loop {

// "aur-" and the first 8 hex digits of the SHA-256 of the stage's seat name.
std::string grant_name(std::string_view seat);

struct StageGrant {
  bool under_grant = false;
  std::optional<std::string> token;     // the token to give the seat now
  std::optional<std::string> grant_id;  // the minted grant
};
// A loop with an origin: the live grant of the seat's name revoked, a new
// one minted (the stage's tool sets, the project only, the seat-grant
// lifetime, the default standing order, origin "automation:<id>"); plan only
// answers that there would be one. With a grant token and no origin: that
// token. Otherwise no grant.
Result<StageGrant> mint_stage_grant(std::string_view project, const Loop& loop, std::string_view seat,
                                    std::string_view role, bool plan_only);
// The live grant of that name revoked, when there is one (a failure ignored).
void revoke_seat_grant(std::string_view name);
// The same for the seat of every stage run of the loop, in its order.
void revoke_stage_grants(const Loop& loop);

}  // namespace rez::task_loop
