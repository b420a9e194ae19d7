// The card store on a project made through the control plane in this
// process: the Inbox copy following its card through refresh, update,
// expiry and answer, the delivery moves, and the cards that only show.
#include "planning/interactive_cards/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/control_plane/in_process.hpp"
#include "base/clock/clock.hpp"
#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "planning/questions/list.hpp"

namespace ic = rez::interactive_cards;
namespace json = rez::json;
namespace questions = rez::questions;

namespace {

json::Value js_store(std::string_view t) {
  auto v = json::parse(t);
  EXPECT_TRUE(v.has_value()) << t;
  return v ? *v : json::Value();
}

struct Plane {
  rez::control_plane::InProcess plane;
  Plane() { EXPECT_EQ(plane.call("POST", "/api/projects", R"({"id":"p1","title":"P1"})").status, 200u); }
  const std::filesystem::path& root() const { return plane.root(); }
  questions::QuestionData question(const std::string& id) const {
    auto all = questions::list_raw(root(), "p1");
    EXPECT_TRUE(all) << (all ? "" : all.error());
    if (all)
      for (const auto& q : *all)
        if (q.id == id) return q;
    ADD_FAILURE() << "no question " << id;
    return {};
  }
  ic::CardData show(std::string kind, std::string_view props, std::uint64_t ttl = 60, std::string agent = "a1") {
    ic::ShowInput in;
    in.kind = std::move(kind);
    in.props = js_store(props);
    in.ttl_seconds = ttl;
    in.asked_by.actor = "cli";
    if (!agent.empty()) in.asked_by.agent = agent;
    auto shown = ic::show_card(root(), "p1", in);
    EXPECT_TRUE(shown) << (shown ? "" : shown.error().sentence);
    return shown ? shown->card : ic::CardData{};
  }
};

// The text a card stands for in lists: its title, else the first line of
// the first text among prompt, title, caption and text (an empty first line
// stops the search), else its kind.
// A records-layer text is classed by how it begins; the prefix needs its
// space, and anything else is a failure, or not found for a missing project.
TEST(CardStore, StoreErrorTextsAndTheirClasses) {
  using K = ic::CardError::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string sentence;
  } cases[] = {
      {"conflict: x", K::Conflict, "x"},
      {"conflict:x", K::Failure, "conflict:x"},
      {"bad: the title", K::BadRequest, "the title"},
      {"bad:x", K::Failure, "bad:x"},
      {"no such card: ic_9", K::NotFound, "no such card: ic_9"},
      {"no such card", K::NotFound, "no such card"},
      {"read p1: no such project: p1", K::NotFound, "read p1: no such project: p1"},
      {"disk full", K::Failure, "disk full"},
      {"", K::Failure, ""},
  };
  for (const auto& c : cases) {
    const ic::CardError e = ic::from_text(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.sentence, c.sentence) << c.text;
  }
}

TEST(CardStore, LabelOfACard) {
  struct Case {
    std::optional<std::string> title;
    const char* props;
    const char* want;
  } cases[] = {
      {"Release?", R"({"prompt":"Ship it?"})", "Release?"},
      {std::nullopt, R"({"prompt":"Ship it?\r\nthe notes follow"})", "Ship it?"},
      {std::nullopt, R"({"title":"Pick one\nor two","prompt":"Which?"})", "Which?"},
      {std::nullopt, R"({"prompt":3,"caption":"A chart"})", "A chart"},
      {std::nullopt, R"({"prompt":"\nsecond line","text":"never read"})", "confirm"},
      {std::nullopt, R"({"text":"Read me"})", "Read me"},
      {std::nullopt, R"({})", "confirm"},
      {std::nullopt, R"(["prompt"])", "confirm"},
  };
  for (const auto& c : cases) {
    ic::CardData card;
    card.kind = "confirm";
    card.title = c.title;
    card.props = json::parse(c.props).value();
    EXPECT_EQ(ic::card_label(card), c.want) << c.props;
  }
}

TEST(CardStore, QuestionFollowsItsCardThroughRefreshUpdateAndExpiry) {
  rez::clock::ManualClock clock(1'800'000'000'000);
  Plane t;
  const ic::CardData card = t.show("confirm", R"({"prompt":"Ship it?","detail":"Tests pass."})");
  ASSERT_TRUE(card.question_id);
  auto q = t.question(*card.question_id);
  EXPECT_EQ(q.title, "Ship it?");
  EXPECT_EQ(q.body, "Tests pass.");
  EXPECT_EQ(q.source, "card:ic_001");

  // The person renames the card: the question follows.
  ic::UpdateInput rename;
  rename.by = "human";
  rename.title = ic::UpdateInput::Title::Set;
  rename.title_text = "Release";
  ASSERT_TRUE(ic::update_and_sync(t.root(), "p1", card.id, rename));
  q = t.question(*card.question_id);
  EXPECT_EQ(q.title, "Release");
  EXPECT_EQ(q.body, "Ship it?\n\nTests pass.");

  // Past its time the card reads expired; the sweep settles its question.
  clock.advance(61'000);
  auto read = ic::get_card(t.root(), "p1", card.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(ic::effective_status(*read), "expired");
  EXPECT_EQ(read->status, "open");
  EXPECT_EQ(ic::expiry_sweep(t.root()), 1u);
  q = t.question(*card.question_id);
  EXPECT_EQ(q.status, "dismissed");
  ASSERT_TRUE(q.delivery);
  EXPECT_EQ(q.delivery->detail, "the card expired before it was answered");
  EXPECT_EQ(ic::expiry_sweep(t.root()), 0u);
  auto late = ic::answer_card(t.root(), "p1", card.id, {js_store(R"({"confirmed":true})"), "human", "panel"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().sentence, "card ic_001 is expired — it no longer takes an answer");
}

TEST(CardStore, AnswersDeliveriesAndCardsThatOnlyShow) {
  rez::clock::ManualClock clock(1'800'000'000'000);
  Plane t;
  const ic::CardData choice = t.show("choice", R"({"options":["A","B"],"allowFree":true})", 3600);
  ASSERT_TRUE(choice.question_id);
  auto bad = ic::answer_card(t.root(), "p1", choice.id, {js_store(R"({"optionIds":["o1"]})"), "human", "mcp"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sentence, "via must be panel or api");
  auto answered = ic::answer_and_sync(t.root(), "p1", choice.id, {js_store(R"({"optionIds":["o2"],"text":"why not"})"), "human", "api"});
  ASSERT_TRUE(answered) << answered.error().sentence;
  const json::Value view = ic::card_view("p1", *answered);
  ASSERT_TRUE(view.find("summary"));
  EXPECT_EQ(view.find("summary")->as_string(), "B — why not");
  auto q = t.question(*choice.question_id);
  EXPECT_EQ(q.status, "answered");
  ASSERT_TRUE(q.answer);
  EXPECT_EQ(q.answer->via, "inbox");
  EXPECT_EQ(q.answer->option_ids, std::vector<std::string>{"o2"});
  EXPECT_EQ(q.answer->text, "why not");

  // A delivery that may move only from queued leaves a pending one; an
  // empty list always moves it, and the question gets the same.
  ic::record_delivery(t.root(), "p1", choice.id, "submitted", std::nullopt, {"queued"});
  EXPECT_EQ(ic::get_card(t.root(), "p1", choice.id)->delivery->state, "pending");
  ic::record_delivery(t.root(), "p1", choice.id, "submitted", std::string("typed"), {});
  EXPECT_EQ(ic::get_card(t.root(), "p1", choice.id)->delivery->state, "submitted");
  EXPECT_EQ(t.question(*choice.question_id).delivery->state, "submitted");

  // A markdown card has no Inbox copy; its answer is only seen.
  const ic::CardData shown = t.show("markdown", R"({"text":"Read me"})");
  EXPECT_FALSE(shown.question_id);
  auto seen = ic::answer_card(t.root(), "p1", shown.id, {js_store(R"({"ack":true})"), "human", "panel"});
  ASSERT_TRUE(seen);
  ic::settle_at_once(t.root(), "p1", *seen);
  auto after = ic::get_card(t.root(), "p1", shown.id);
  EXPECT_EQ(after->delivery->state, "skipped");
  EXPECT_EQ(after->delivery->detail, "a card that was only shown: the agent is not told it was seen");

  // A card whose asker names no terminal is skipped as such.
  const ic::CardData nobody = t.show("confirm", R"({"prompt":"Who?"})", 60, "");
  auto yes = ic::answer_card(t.root(), "p1", nobody.id, {js_store(R"({"confirmed":true})"), "human", "panel"});
  ASSERT_TRUE(yes);
  ic::settle_at_once(t.root(), "p1", *yes);
  EXPECT_EQ(ic::get_card(t.root(), "p1", nobody.id)->delivery->detail, "nothing says which terminal showed it");
  // A card that asks nothing is only shown, whoever showed it.
  const ic::CardData unnamed = t.show("markdown", R"({"text":"Read me too"})", 60, "");
  auto read = ic::answer_card(t.root(), "p1", unnamed.id, {js_store(R"({"ack":true})"), "human", "panel"});
  ASSERT_TRUE(read);
  EXPECT_FALSE(ic::settle_at_once(t.root(), "p1", *read));
  EXPECT_EQ(ic::get_card(t.root(), "p1", unnamed.id)->delivery->detail,
            "a card that was only shown: the agent is not told it was seen");

  // The notice an agent is typed names the card and the answer.
  ic::CardData long_label = *answered;
  long_label.title = std::string(81, 'x');
  EXPECT_EQ(ic::answer_notice(long_label),
            "[REZ] Answer to card " + choice.id + " \"" + std::string(80, 'x') + "…\": B — why not (full record: rez_interactive_list)");
}

// A folder store keeps neither a counter nor tombstones, so the next card
// number is read from the cards it holds. Settled cards over 8 MB go oldest
// first; when the oldest settled card is the one with the highest number,
// its number must not come back for the next card.
TEST(CardStore, APrunedCardsNumberIsNeverGivenAgainInAFolderStore) {
  Plane t;
  // A table of ten columns and 200 rows of 500 characters: about 1 MB.
  std::string columns, row;
  for (int c = 0; c < 10; ++c) {
    columns += std::string(c ? "," : "") + R"({"key":"c)" + std::to_string(c) + R"(","label":"C"})";
    row += std::string(c ? "," : "") + R"("c)" + std::to_string(c) + R"(":")" + std::string(500, 'x') + "\"";
  }
  std::string rows;
  for (int r = 0; r < 200; ++r) rows += std::string(r ? "," : "") + "{" + row + "}";
  std::vector<std::string> tables;
  for (int i = 0; i < 8; ++i) {
    const std::string props =
        R"({"caption":"t)" + std::to_string(i) + R"(","columns":[)" + columns + R"(],"rows":[)" + rows + "]}";
    tables.push_back(t.show("table", props, 3600).id);
  }
  ASSERT_EQ(tables.back(), "ic_008");
  // The newest card is settled first, so it is the oldest settled one.
  const ic::CardData newest = t.show("markdown", R"({"text":"Read me"})", 3600);
  ASSERT_EQ(newest.id, "ic_009");
  ASSERT_TRUE(ic::answer_card(t.root(), "p1", newest.id, {js_store(R"({"ack":true})"), "human", "panel"}));
  for (const auto& id : tables)
    ASSERT_TRUE(ic::answer_card(t.root(), "p1", id, {js_store(R"({"ack":true})"), "human", "panel"})) << id;

  auto cards = ic::load_cards(t.root(), "p1");
  ASSERT_TRUE(cards);
  std::vector<std::string> ids;
  for (const auto& c : *cards) ids.push_back(c.id);
  EXPECT_LT(ids.size(), 9u) << "over 8 MB of settled cards, the oldest go";
  EXPECT_NE(std::find(ids.begin(), ids.end(), "ic_009"), ids.end()) << "the highest number stays";

  const ic::CardData next = t.show("markdown", R"({"text":"And me"})", 3600);
  EXPECT_EQ(next.id, "ic_010");
  auto again = ic::load_cards(t.root(), "p1");
  ASSERT_TRUE(again);
  std::set<std::string> seen;
  for (const auto& c : *again) EXPECT_TRUE(seen.insert(c.id).second) << "two cards " << c.id;
  for (const auto& c : *again)
    if (c.id == "ic_009") EXPECT_EQ(c.status, "answered");
}

}  // namespace

namespace {

// A waiting call counts for the answer's delivery only while its caller is
// there: one whose caller left is passed over at once, before its own wait
// notices and ends.
TEST(CardWaiters, ACallWhoseCallerLeftIsNotCounted) {
  Plane t;
  const ic::CardData card = t.show("confirm", R"({"prompt":"Go?"})");
  const std::string key = ic::change_key(t.root(), "p1", card.id);
  auto left = std::make_shared<std::atomic<bool>>(false);
  {
    auto here = ic::register_waiter(key);
    auto leaving = ic::register_waiter(key, left);
    EXPECT_EQ(ic::waiting_calls(key), 2u);
    left->store(true);
    EXPECT_EQ(ic::waiting_calls(key), 1u);
    here.reset();
    EXPECT_EQ(ic::waiting_calls(key), 0u);
    auto yes = ic::answer_card(t.root(), "p1", card.id, {js_store(R"({"confirmed":true})"), "human", "panel"});
    ASSERT_TRUE(yes);
    ic::settle_at_once(t.root(), "p1", *yes);
    EXPECT_NE(ic::get_card(t.root(), "p1", card.id)->delivery->state, "tool");
  }
  EXPECT_EQ(ic::waiting_calls(key), 0u);
}

}  // namespace
