// The API catalogue rows of the machine health check's routes: method, path,
// the one-line contract.
#include "local/system_check_api/catalogue_rows.hpp"

namespace rez::system_check_api {

namespace {

// clang-format off
constexpr routes::CatalogueRow kSystemCheckCatalogueRows[] = {
    {"GET", "/api/system/check?refresh=",
     "the machine health check → {checkedAt (ms), level (ok|info|warn|fail, the highest of the rows), counts:{ok, info, warn, fail}, host:{os (os-release PRETTY_NAME), rezOs, virtual|null, cpus, memoryMb}, rows:[{id, group (machine|memory|desktop|disk|gpu), title, level, detail, fix?:{kind (action|command), label, action?, command?, needsAdmin, needsReboot}, tag?}]}; the report is held 15 s unless refresh is 1 or true; a probe that did not finish answers {error, rows:[]}"},
    {"POST", "/api/system/check/fix",
     "apply a row's fix by its action id {id: force-quit-wait|manager-reexec|oom-dropin|swap-file} → {ok:true, message} or 400 {ok:false, error}; each step runs with argv in its own process group under a limit, a root step only through pkexec (never sudo; without pkexec the error names the command to run); the next GET probes again"},
};
// clang-format on

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and its
// length follows the array. The row texts repeat facts that check.cpp decides: the 15 s hold in
// check(), the keys build_report() pushes and the action ids fix_job() compares. A change to one
// of those needs the same change in the text, since nothing ties them together at compile time.
std::span<const routes::CatalogueRow> catalogue_rows() { return kSystemCheckCatalogueRows; }

}  // namespace rez::system_check_api
