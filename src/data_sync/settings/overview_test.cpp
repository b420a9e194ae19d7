// The sync overview from copies of the loop state: each target's state by
// its statuses and back-off, the waiting projects, the flags and times.
#include <gtest/gtest.h>

#include "base/json/write.hpp"
#include "data_sync/settings/settings.hpp"

namespace rez::data_sync {
namespace {

SyncStatus st(std::string target, std::string project, std::string at, std::string state,
              std::optional<std::string> code = std::nullopt) {
  return sync_status(std::move(target), std::move(project), std::move(at), state, state + " message", std::move(code),
                     false);
}

TEST(Overview, TargetStatesWaitingAndFlags) {
  LoopView v;
  v.targets = {"usb", "nas", "srv", "new"};
  v.projects = {"a", "b"};  // c is left out on this machine
  v.backing_off = {"usb"};
  v.statuses = {
      st("usb", "a", "2026-01-01T10:00:00Z", "ok"),
      st("usb", "b", "2026-01-01T11:00:00Z", "offline", "offline"),
      st("nas", "a", "2026-01-01T09:00:00Z", "error", "auth"),
      st("nas", "b", "2026-01-01T12:00:00Z", "unchanged"),
      st("srv", "a", "2026-01-01T08:00:00Z", "auth", "auth"),
      st("srv", "b", "2026-01-01T13:00:00Z", "error", "server"),
      st("srv", "c", "2026-01-01T14:00:00Z", "ok"),
  };
  v.local_work = {{"usb", "a"}, {"usb", "b"}, {"usb", "c"}, {"nas", "b"}};
  v.blocked = {{"b", json::Value(json::Array{})}, {"a", json::Value(json::Array{})}};
  v.running = {{"nas", "a", "schedule"}};
  const json::Value o = overview_of(v, {"z", "a"}, "2026-01-02T00:00:00Z");
  EXPECT_EQ(json::write(o),
            R"({"now":"2026-01-02T00:00:00Z","targets":[)"
            // backing off after being offline wins; the failure is shown
            R"({"id":"usb","state":"offline","lastOkAt":"2026-01-01T10:00:00Z","error":"offline message","class":"offline","waiting":2},)"
            // a later "unchanged" does not clear the latest failure
            R"({"id":"nas","state":"error","lastOkAt":"2026-01-01T12:00:00Z","error":"error message","class":"auth","waiting":1},)"
            // the latest of several failures counts
            R"({"id":"srv","state":"error","lastOkAt":"2026-01-01T14:00:00Z","error":"error message","class":"server","waiting":0},)"
            R"({"id":"new","state":"never","lastOkAt":null,"error":null,"class":null,"waiting":0}],)"
            R"("targetCount":4,"syncing":true,"running":[{"target":"nas","project":"a","why":"schedule"}],)"
            R"("waiting":["a","b","z"],"waitingProjects":3,"offline":true,"error":true,"blocked":["a","b"],)"
            R"("lastSyncAt":"2026-01-01T14:00:00Z"})");

  // Quiet: a target synced once, nothing waiting or failing.
  LoopView q;
  q.targets = {"usb"};
  q.statuses = {st("usb", "a", "2026-01-01T10:00:00Z", "offline"), st("usb", "a", "2026-01-01T09:00:00Z", "ok")};
  const json::Value quiet = overview_of(q, {}, "t");
  EXPECT_EQ(json::write(quiet),
            R"({"now":"t","targets":[{"id":"usb","state":"ok","lastOkAt":"2026-01-01T09:00:00Z","error":null,"class":null,"waiting":0}],)"
            R"("targetCount":1,"syncing":false,"running":[],"waiting":[],"waitingProjects":0,"offline":false,"error":false,)"
            R"("blocked":[],"lastSyncAt":"2026-01-01T09:00:00Z"})");
}

}  // namespace
}  // namespace rez::data_sync
