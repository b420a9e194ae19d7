/*
 * Checks the id rule, the error answers and the opening of a tab in one process, with no server
 * and no window. A helper fills each request with callbacks that give a fixed layout and record
 * the events handed over. A refusal is therefore checked by its answer and by the absence of an
 * event.
 */
#include "ui/ui_view/ui_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json/write.hpp"

namespace rez::ui_view {
namespace {

// The view routes' error answer: the message as given under `error`.
TEST(ViewErrors, OwnedAndBorrowedFormsGiveOneBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"the Settings workspace has no Project panel", R"({"error":"the Settings workspace has no Project panel"})"},
      {"", R"({"error":""})"},
  };
  for (const auto& [message, body] : cases) {
    // The owned form gets a copy of the message, the borrowed one a view of it. Status 409 differs
    // from the answer's default of 200, so a form that dropped its status would fail here.
    const auto owned = error_response(409, message);
    const auto borrowed = error_response_text(409, std::string_view(message));
    EXPECT_EQ(owned.status, 409u);
    EXPECT_EQ(json::write(owned.body), body);
    EXPECT_EQ(borrowed.status, 409u);
    EXPECT_EQ(json::write(borrowed.body), body);
  }
}

TEST(ViewIds, TheRuleOfTheProjectPanelsTabs) {
  // Lengths 48 and 49 stand on both sides of the limit. The last case gives its length of 4, since
  // a plain literal would end at the zero byte and leave "mc", a valid id.
  const std::pair<std::string, bool> cases[] = {
      {"skills", true},
      {"mcp", true},
      {"agent_roles-2", true},
      {"9lives", true},
      {std::string(48, 'a'), true},
      {std::string(49, 'a'), false},
      {"", false},
      {" ", false},
      {"Skills", false},
      {"my view", false},
      {"-mcp", false},
      {"_mcp", false},
      {"mcp/x", false},
      {"mcp.", false},
      {"caf\xc3\xa9", false},  // a letter outside ASCII
      {std::string("mc\0p", 4), false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_view_id(id), valid) << id;
}

struct Sent {
  std::vector<std::string> events;
};

// The request keeps a reference to `sent`, so `sent` must outlive it. The defaults describe a
// window caller whose event is taken.
OpenViewRequest request(Sent& sent, std::string id, std::string view, bool window = true, bool delivered = true,
                        bool headless = false) {
  OpenViewRequest r;
  r.project_id = std::move(id);
  r.view = std::move(view);
  r.window = window;
  r.headless = headless;
  r.layout_views = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"overview", "skills", "mcp"};
  };
  // Records the event before answering, so an event the window does not take still counts as sent.
  r.deliver = [&sent, delivered](const std::string& event, const json::Value& payload) {
    sent.events.push_back(event + " " + json::write(payload));
    return delivered;
  };
  r.needs_desktop = [] { return json::Object{{"error", "needs_desktop"}, {"hint", "open the window"}}; };
  return r;
}

TEST(OpenView, ChecksInOrderThenTheEvent) {
  // A null `body` leaves the text unchecked and compares only the status. `sent` is true for the
  // two undelivered cases as well, because the event was handed over.
  struct Case {
    const char* name;
    std::string id, view;
    bool window, delivered, headless;
    std::uint16_t status;
    const char* body;
    bool sent;
  } cases[] = {
      {"agent or tool", "p1", "skills", false, true, false, 403,
       R"({"error":"showing a tab in the window is the person's: it takes the human seat (X-REZ-Client: ui), which an agent grant cannot claim"})",
       false},
      {"the caller check comes first", "__settings__", "Bad", false, true, false, 403, nullptr, false},
      {"settings", "__settings__", "skills", true, true, false, 400,
       R"({"error":"the Settings workspace has no Project panel"})", false},
      {"blank view", "p1", "  ", true, true, false, 400,
       R"({"error":"view is the id of a tab of the Project panel, like skills or mcp"})", false},
      {"upper case", "p1", "Skills", true, true, false, 400, nullptr, false},
      {"not in the layout", "p1", "charter", true, true, false, 404,
       R"({"error":"this project has no 'charter' tab","views":["overview","skills","mcp"]})", false},
      {"delivered, trimmed", "p1", " mcp\n", true, true, false, 200, R"({"ok":true,"delivered":true,"view":"mcp"})", true},
      {"global workspace", "__global__", "skills", true, true, false, 200,
       R"({"ok":true,"delivered":true,"view":"skills"})", true},
      {"not delivered in a window", "p1", "skills", true, false, false, 200,
       R"({"ok":true,"delivered":false,"view":"skills"})", true},
      {"not delivered, headless", "p1", "skills", true, false, true, 409,
       R"({"error":"needs_desktop","hint":"open the window"})", true},
  };
  for (const auto& c : cases) {
    Sent sent;
    const OpenViewAnswer a = open_view(request(sent, c.id, c.view, c.window, c.delivered, c.headless));
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.body) EXPECT_EQ(json::write(a.body), c.body) << c.name;
    EXPECT_EQ(sent.events.size(), c.sent ? 1u : 0u) << c.name;
    // The expected view comes from the answer, so the input " mcp\n" must reach the window as
    // "mcp". The 409 body has no `view`, and that case asked for skills.
    if (c.sent && !sent.events.empty())
      EXPECT_EQ(sent.events[0], "ui://open-view {\"projectId\":\"" + c.id + "\",\"view\":\"" +
                                    std::string(a.status == 200 ? a.body.find("view")->as_string() : "skills") + "\"}")
          << c.name;
  }
  // A layout that cannot be read must end in 400 with its error text unchanged, and no event goes
  // out.
  Sent sent;
  OpenViewRequest broken = request(sent, "p1", "skills");
  broken.layout_views = []() -> Result<std::vector<std::string>> { return fail("no such project type: pcb"); };
  const OpenViewAnswer a = open_view(broken);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::write(a.body), R"({"error":"no such project type: pcb"})");
  EXPECT_TRUE(sent.events.empty());
}

}  // namespace
}  // namespace rez::ui_view
