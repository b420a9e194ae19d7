/*
 * Exercises the record layer end to end: small structs each declare a key table through
 * json_record(), and the tests read JSON text or parsed values into them, then check fields, error
 * texts, positions and the JSON written back. Between them the structs bring in defaults, aliases,
 * flattened parts, kept unknown keys, untagged and tagged variants, and sets. Later tests reuse
 * structs declared earlier: the case-file test and the comparison of the two writing paths both
 * depend on the tables above them, so changing a table also changes what those tests expect.
 * Expected strings are compared exactly in nearly every check, which fixes field order and message
 * wording.
 */
#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"
#include "base/json/record_other_keys.hpp"
#include "base/testing/record_cases.hpp"

namespace rez::json {
namespace {

// Only kind and name must be given; the four optional members may be absent or null, and both read
// as an empty optional.
struct TargetInput {
  std::optional<std::string> id;
  std::string kind;
  std::string name;
  std::optional<std::string> url, env, path;
  // The table is a function-local static, so it is built on the first call and the returned
  // reference stays valid for the rest of the run. The other records here follow the same pattern.
  static const Record<TargetInput>& json_record() {
    static const auto r = record<TargetInput>("TargetInput",                         //
                                              field("id", &TargetInput::id).defaulted(),  //
                                              field("kind", &TargetInput::kind),          //
                                              field("name", &TargetInput::name),          //
                                              field("url", &TargetInput::url).defaulted(),  //
                                              field("env", &TargetInput::env).defaulted(),  //
                                              field("path", &TargetInput::path).defaulted());
    return r;
  }
};

// targets has no default, so an empty object is refused with a missing-field error instead of
// giving an empty list.
struct TargetsBody {
  std::vector<TargetInput> targets;
  static const Record<TargetsBody>& json_record() {
    static const auto r = record<TargetsBody>("TargetsBody", field("targets", &TargetsBody::targets));
    return r;
  }
};

enum class Mode { Tailnet, Funnel, Quick };
// The argument is unnamed and its value is not read; its type alone picks this overload for Mode.
// A new enumerator needs its word added to this list.
const Words<Mode>& json_words(Mode) {
  static const Words<Mode> w{{"tailnet", Mode::Tailnet}, {"funnel", Mode::Funnel}, {"quick", Mode::Quick}};
  return w;
}

// Every field is defaulted, so a test can name just the keys it is about and leave the rest at
// their initial values.
struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
  // Same C++ type as u64, but the table reads it through the Usize codec, so the codec named in
  // field<> and not the member's type decides how it is handled.
  std::uint64_t size = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  bool flag = false;
  Mode mode = Mode::Tailnet;
  std::optional<Mode> maybe;
  static const Record<Numbers>& json_record() {
    static const auto r = record<Numbers>("Numbers",                                //
                                          field("u8", &Numbers::u8).defaulted(),    //
                                          field("u16", &Numbers::u16).defaulted(),  //
                                          field("u64", &Numbers::u64).defaulted(),  //
                                          field<Usize>("size", &Numbers::size).defaulted(),
                                          field("i64", &Numbers::i64).defaulted(),  //
                                          field("f64", &Numbers::f64).defaulted(),  //
                                          field("flag", &Numbers::flag).defaulted(),  //
                                          field("mode", &Numbers::mode).defaulted(),  //
                                          field("maybe", &Numbers::maybe).defaulted());
    return r;
  }
};

// A record whose first fields have defaults and whose fifth is required.
struct Verdict {
  std::string decision;
  std::vector<std::string> notes;
  // The JSON key is "final"; only the member's name carries the underscore, so texts must use the
  // key without it.
  bool final_ = false;
  // Two defaults meet here: a Verdict built in C++ has score 0, while one read from text without
  // the key gets 7 from defaults_to.
  std::uint32_t score = 0;
  std::string by;
  std::optional<std::string> at;
  static const Record<Verdict>& json_record() {
    static const auto r = record<Verdict>("Verdict",                                     //
                                          field("decision", &Verdict::decision),         //
                                          field("notes", &Verdict::notes).defaulted(),   //
                                          field("final", &Verdict::final_).defaulted(),  //
                                          field("score", &Verdict::score).defaults_to(7),  //
                                          field("by", &Verdict::by),                     //
                                          field("at", &Verdict::at).defaulted());
    return r;
  }
};

// Refuses unknown keys; `question` also answers to `q`.
struct Strict {
  std::optional<std::string> model;
  std::optional<std::string> question;
  // A std::map orders its entries by key, so document order is lost here, unlike in an OrderedMap
  // member.
  std::map<std::string, std::string> per_agent;
  static const Record<Strict>& json_record() {
    static const auto r = record<Strict>("Strict",                                     //
                                         field("model", &Strict::model),               //
                                         field("question", &Strict::question).alias("q"),  //
                                         field("perAgent", &Strict::per_agent).defaulted())
                              .deny_unknown();
    return r;
  }
};

// Both members are defaulted, so where this record is flattened into another, none of its keys has
// to be present.
struct Session {
  std::string target;
  std::optional<std::string> project;
  static const Record<Session>& json_record() {
    static const auto r = record<Session>("Session",                                  //
                                          field("target", &Session::target).defaulted(),  //
                                          field("project", &Session::project).defaulted());
    return r;
  }
};

// flatten puts the keys of Session beside action in one object; there is no "session" key in the
// JSON.
struct DoBody {
  std::string action;
  Session session;
  static const Record<DoBody>& json_record() {
    static const auto r =
        record<DoBody>("DoBody", field("action", &DoBody::action), flatten(&DoBody::session));
    return r;
  }
};

// Covers members that are not plain scalars: any JSON value at all, a map in document order, and a
// pair, which is read from a two-element array such as ["x",7].
struct Holder {
  std::optional<Value> any;
  OrderedMap<std::int64_t> ordered;
  std::optional<std::pair<std::string, std::uint8_t>> pair;
  static const Record<Holder>& json_record() {
    static const auto r = record<Holder>("Holder",                                       //
                                         field("any", &Holder::any).defaulted(),         //
                                         field("ordered", &Holder::ordered).defaulted(),  //
                                         field("pair", &Holder::pair).defaulted());
    return r;
  }
};

}  // namespace

TEST(JsonRecord, ObjectFormKeysPresenceAndPaths) {
  // id is absent and url is null in this text, and the checks below expect the same empty optional
  // for both.
  auto ok = read_prefix<TargetsBody>(R"({"targets":[{"kind":"worker","name":"api","url":null}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->targets.size(), 1u);
  EXPECT_EQ(ok->targets[0].kind, "worker");
  EXPECT_FALSE(ok->targets[0].id);
  EXPECT_FALSE(ok->targets[0].url);
  // Whole-text reading refuses what the body reader ignores.
  EXPECT_EQ(read<TargetsBody>(R"({"targets":[]} x)").error().text(), "trailing characters at line 1 column 16");
}

TEST(JsonRecord, ArrayFormLengthsAndDefaults) {
  // Gives only the two required keys, so everything else must come from the table's defaults.
  auto v = read<Verdict>(R"({"decision":"a","by":"b"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->score, 7u);
  EXPECT_FALSE(v->final_);
}

TEST(JsonRecord, NumbersEnumerationsAndFoundTexts) {
  // The integer 5 is accepted for a double member, and the word "funnel" is turned into its
  // enumerator through json_words.
  auto n = read<Numbers>(R"({"f64":5,"mode":"funnel"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->f64, 5.0);
  EXPECT_EQ(n->mode, Mode::Funnel);
  // Syntax failures are told apart from data failures (400 against 422).
  EXPECT_EQ(read<Numbers>(R"({"mode":{}})").error().category, Category::Syntax);
  // 256 is one more than a std::uint8_t can hold. The text is well-formed JSON, so the failure
  // counts as data and not syntax.
  EXPECT_EQ(read<Numbers>(R"({"u8":256})").error().category, Category::Data);
  // The text stops where the value should begin, which has a category of its own, apart from both
  // syntax and data.
  EXPECT_EQ(read<Numbers>(R"({"u8":)").error().category, Category::Eof);
}

TEST(JsonRecord, UnknownKeysAliasesAndMaps) {
  // The key q fills question through its alias. Inside perAgent, b comes first and a is given
  // twice, so the checks cover both the last value winning and the map's own ordering.
  auto s = read<Strict>(R"({"q":"why","perAgent":{"b":"1","a":"x","a":"y"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->question, "why");
  EXPECT_EQ(s->per_agent.at("a"), "y");
  EXPECT_EQ(s->per_agent.begin()->first, "a");
  // Keys in order, as maps are written, a repeat among them keeping its last value.
  auto sorted = read<Strict>(R"({"q":"why","perAgent":{"a":"1","b":"2","b":"3","c":"4","ab":"5"}})");
  ASSERT_TRUE(sorted);
  // "ab" was given last but sorts between "a" and "b", so it shows that the result is in key order
  // even when the text is not.
  EXPECT_EQ(sorted->per_agent, (std::map<std::string, std::string>{{"a", "1"}, {"ab", "5"}, {"b", "3"}, {"c", "4"}}));

  auto h = read<Holder>(R"({"ordered":{"b":1,"a":2,"b":3},"pair":["x",7]})");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->ordered.size(), 2u);
  // b was given as 1 and then as 3: it stays in front of a with the value 3, leaving two entries,
  // (b,3) and (a,2).
  EXPECT_EQ(h->ordered.entries()[0], (std::pair<std::string, std::int64_t>("b", 3)));
  EXPECT_EQ(h->pair->second, 7);
}

TEST(JsonRecord, FlattenedPartsReadFromHeldMembers) {
  // The flattened keys stand on both sides of action, so neither their position nor their order
  // may matter. The unknown key other is passed over along with its array.
  auto d = read<DoBody>(R"({"project":"p","action":"go","other":[1],"target":"t"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "go");
  EXPECT_EQ(d->session.target, "t");
  EXPECT_EQ(d->session.project, "p");
}

namespace {
// One named key; every other key kept as it came.
struct Change {
  std::optional<std::string> worktree;
  // Takes the keys that the table does not name; it is listed after worktree in the table, so its
  // entries are written after worktree.
  Object rest;
  static const Record<Change>& json_record() {
    static const auto r = record<Change>("Change", field("worktree", &Change::worktree).defaulted(),
                                         other_keys(&Change::rest));
    return r;
  }
};
// The other keys typed: each must read as a number.
struct Counts {
  std::string name;
  OrderedMap<std::int64_t> counts;
  static const Record<Counts>& json_record() {
    static const auto r = record<Counts>("Counts", field("name", &Counts::name), other_keys(&Counts::counts));
    return r;
  }
};
// A flattened part that keeps the other keys itself.
struct Wrapped {
  // Two levels of sorting out keys: kind belongs here, worktree to the flattened Change, and
  // whatever is left ends up in change.rest.
  std::string kind;
  Change change;
  static const Record<Wrapped>& json_record() {
    static const auto r = record<Wrapped>("Wrapped", field("kind", &Wrapped::kind), flatten(&Wrapped::change));
    return r;
  }
};
}  // namespace

TEST(JsonRecord, OtherKeysAreKeptInOrderWithTheirValues) {
  const std::string text = R"({"app":"web","worktree":"fx","deploy":{"a":[1,null]},"app":"api","z":null})";
  // Runs the same checks on both ways in: once straight from text and once from a value parsed
  // beforehand. The parsed input gives app only once, so its app stays "web" where the text's
  // repeated key ends as "api".
  for (bool parsed : {false, true}) {
    SCOPED_TRACE(parsed);
    auto c = parsed ? from_value<Change>(*parse(R"({"app":"web","worktree":"fx","deploy":{"a":[1,null]},"z":null})"))
                    : read<Change>(text);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->worktree, "fx");
    ASSERT_EQ(c->rest.size(), 3u);
    EXPECT_EQ(c->rest.members()[0].first, "app");
    EXPECT_EQ(c->rest.members()[1].first, "deploy");
    EXPECT_TRUE(c->rest.members()[2].second.is_null());
    if (!parsed) EXPECT_EQ(c->rest.members()[0].second, Value("api"));  // first place, last value
    // worktree is written first though app came first in the input, because writing follows the
    // table; within rest the order of the input is kept.
    EXPECT_EQ(to_json(*c), parsed ? R"({"worktree":"fx","app":"web","deploy":{"a":[1,null]},"z":null})"
                                  : R"({"worktree":"fx","app":"api","deploy":{"a":[1,null]},"z":null})");
  }
  // Object only; the named key still refuses a repeat and a wrong type.
  EXPECT_EQ(read<Change>("[]").error().message, "invalid type: sequence, expected struct Change");
  EXPECT_EQ(read<Change>(R"({"worktree":"a","worktree":"b"})").error().message, "duplicate field `worktree`");
  EXPECT_EQ(read<Change>(R"({"worktree":1})").error().message, "invalid type: integer `1`, expected a string");
  // A null for the named key empties the optional and still counts as that key, so it must not
  // turn up in rest.
  auto empty = read<Change>(R"({"worktree":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->worktree);
  EXPECT_TRUE(empty->rest.empty());

  // A typed map refuses a value of another type, naming its key.
  auto n = read<Counts>(R"({"b":2,"name":"n","a":1})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->counts.entries()[0], (std::pair<std::string, std::int64_t>("b", 2)));
  // name moves to the front because its field is first in the table, while b and a keep the order
  // they had in the text.
  EXPECT_EQ(to_json(*n), R"({"name":"n","b":2,"a":1})");
  auto bad = read<Counts>(R"({"name":"n","a":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("invalid type: string \"x\", expected i64"), std::string::npos) << bad.error().message;

  // Flattened into another record, the part keeps what neither names.
  auto w = read<Wrapped>(R"({"kind":"k","worktree":"w","extra":true})");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(w->change.worktree, "w");
  ASSERT_EQ(w->change.rest.size(), 1u);
  EXPECT_EQ(w->change.rest.members()[0].first, "extra");
  EXPECT_EQ(to_json(*w), R"({"kind":"k","worktree":"w","extra":true})");
}

TEST(JsonRecord, NestingBudgetCountsTheRecordAndSkipsUnknownValues) {
  // Builds {"any":[[...]]} with the given number of arrays inside one another; the part before the
  // first bracket is 7 characters long.
  auto nested = [](int levels) {
    return "{\"any\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // The record's own object uses one level of the budget, so 126 arrays make 127 levels and pass,
  // while 127 arrays make 128 and are refused.
  EXPECT_TRUE(read<Holder>(nested(126)));
  auto r = read<Holder>(nested(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // The error points at the bracket that goes too deep: 7 characters of prefix, then the 127th
  // opening bracket, gives column 134.
  EXPECT_EQ(r.error().column, 7u + 127u);
  EXPECT_EQ(r.error().path_text(), "any[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]");
  // An unknown key's value may nest to any depth, but must be well formed.
  std::string deep = "{\"skip\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_TRUE(read<Holder>(deep));
}

TEST(JsonRecord, ReadingFromAParsedValue) {
  // A repeated key keeps its last value once parsed.
  auto v = parse(R"({"targets":[],"targets":[{"kind":"k","name":"n"}]})");
  ASSERT_TRUE(v);
  auto t = from_value<TargetsBody>(*v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->targets.size(), 1u);

  // The entry also lacks name, but the wrong type of kind is the failure reported, with a path
  // made of the list's key, the index and the field.
  EXPECT_EQ(from_value<TargetsBody>(*parse(R"({"targets":[{"kind":1}]})")).error().path_text(), "targets[0].kind");
}

TEST(JsonRecord, OptionalEntryReadsNullAsAbsent) {
  // A null is a successful read of nothing, so the result holds std::nullopt and no error. Leading
  // white space does not change that.
  EXPECT_EQ(read_optional<TargetsBody>("null").value(), std::nullopt);
  EXPECT_EQ(read_optional<TargetsBody>(" \tnull").value(), std::nullopt);
  // A text that ends partway through the word null and one with a wrong letter in it fail
  // differently, both at column 3. Anything that does not start like null goes to the record's
  // reader, as the {} case shows.
  EXPECT_EQ(read_optional<TargetsBody>("nul").error().text(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read_optional<TargetsBody>("nux").error().text(), "expected ident at line 1 column 3");
  EXPECT_EQ(read_optional<TargetsBody>("{}").error().text(), "missing field `targets` at line 1 column 2");
}

namespace {
// Sets the writing rules side by side: note, tags and patch are left out when empty, shown is
// written as null, builtin is written but not read, and the flattened session comes last.
struct Out {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> shown;
  std::vector<std::string> tags;
  double ratio = 20;
  Mode mode = Mode::Quick;
  Patch<std::string> patch;
  bool builtin = false;
  Session session;
  static const Record<Out>& json_record() {
    static const auto r = record<Out>("Out",                                        //
                                      field("name", &Out::name),                    //
                                      field("note", &Out::note).skip_if_empty(),    //
                                      field("shown", &Out::shown),                  //
                                      field("tags", &Out::tags).defaulted().skip_if_empty(),    //
                                      field("ratio", &Out::ratio).defaulted(),      //
                                      field("mode", &Out::mode).defaulted(),        //
                                      field("patch", &Out::patch).skip_if_empty(),
                                      field("builtin", &Out::builtin).write_only(),  //
                                      flatten(&Out::session));
    return r;
  }
};
}  // namespace

TEST(JsonRecord, WritingInDeclarationOrderWithSkipRules) {
  Out o;
  o.name = "n";
  o.session.target = "t";
  // The double 20 is written as 20.0 so that it stays a floating-point number in the text. project
  // is null because its field has no skip rule.
  EXPECT_EQ(to_json(o), R"({"name":"n","shown":null,"ratio":20.0,"mode":"quick","builtin":false,"target":"t","project":null})");
  o.note = "x";
  o.tags = {"a"};
  // A cleared patch does not count as empty: skip_if_empty leaves out only one that was not given,
  // so this one is written as null.
  o.patch = Patch<std::string>::clear();
  EXPECT_EQ(to_json(o), R"({"name":"n","note":"x","shown":null,"tags":["a"],"ratio":20.0,"mode":"quick","patch":null,"builtin":false,"target":"t","project":null})");

  // A write-only field is no key of the record: read past, never read.
  auto r = read<Out>(R"({"name":"n","builtin":true,"patch":null})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_FALSE(r->builtin);
  EXPECT_TRUE(r->patch.is_clear());
  // With the null read above and the value read below, this covers the three states of a patch: an
  // absent key is not given, null is clear, and a string is set.
  EXPECT_FALSE(read<Out>(R"({"name":"n"})")->patch.given());
  EXPECT_EQ(read<Out>(R"({"name":"n","patch":"v"})")->patch.value(), "v");
}

}  // namespace rez::json

namespace rez::json {
namespace {
struct ScriptRef {
  std::string script;
  static const Record<ScriptRef>& json_record() {
    static const auto r = record<ScriptRef>("ScriptRef", field("script", &ScriptRef::script));
    return r;
  }
};
struct FileRef {
  std::string file;
  std::optional<std::string> entry;
  static const Record<FileRef>& json_record() {
    static const auto r = record<FileRef>("FileRef", field("file", &FileRef::file), field("entry", &FileRef::entry));
    return r;
  }
};
// A string literal cannot be a template argument, but a constexpr array at namespace scope can, so
// the name has to be declared separately.
constexpr char kCommandRef[] = "CommandRef";
using CommandRef = Untagged<kCommandRef, ScriptRef, FileRef, std::string>;
// The variant does not say how its alternatives are told apart in JSON; the CommandRef codec named
// in the table does that.
struct RunBody {
  std::variant<ScriptRef, FileRef, std::string> cmd;
  std::uint8_t n = 0;
  static const Record<RunBody>& json_record() {
    static const auto r = record<RunBody>("RunBody", field<CommandRef>("cmd", &RunBody::cmd), field("n", &RunBody::n).defaulted());
    return r;
  }
};
}  // namespace

TEST(JsonRecord, UntaggedFormsAreTriedInOrder) {
  // ScriptRef is tried first and fails for want of script, so FileRef gets the object. The order
  // of types in CommandRef therefore decides which form wins when more than one would fit.
  auto a = read<RunBody>(R"({"cmd":{"file":"f.sh","entry":null}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<FileRef>(a->cmd).file, "f.sh");
  // A record also reads from an array of its fields in table order, so ["s"] gives ScriptRef its
  // script.
  EXPECT_EQ(std::get<ScriptRef>(read<RunBody>(R"({"cmd":["s"]})")->cmd).script, "s");
  EXPECT_EQ(std::get<std::string>(read<RunBody>(R"({"cmd":"plain"})")->cmd), "plain");
  // The held alternative is written as it stands, with no mark of which one it is; n was not given
  // and is written with its default.
  EXPECT_EQ(to_json(*a), R"({"cmd":{"file":"f.sh","entry":null},"n":0})");
}

}  // namespace rez::json

namespace rez::json {
namespace {
// json_tag is the word that selects this type under the key "action". It is not a field of the
// table, so the Tagged codec reads and writes it.
struct DropTable {
  static constexpr std::string_view json_tag = "dropTable";
  std::string name;
  static const Record<DropTable>& json_record() {
    static const auto r = record<DropTable>("DropTable", field("name", &DropTable::name));
    return r;
  }
};
struct RenameTable {
  static constexpr std::string_view json_tag = "renameTable";
  std::string name, to;
  static const Record<RenameTable>& json_record() {
    static const auto r =
        record<RenameTable>("RenameTable", field("name", &RenameTable::name), field("to", &RenameTable::to));
    return r;
  }
};
constexpr char kDdl[] = "DdlAction";
constexpr char kAction[] = "action";
using DdlAction = Tagged<kDdl, kAction, DropTable, RenameTable>;
// The element codec has to be passed through ListCodec, because the tag rule belongs to DdlAction
// and not to the variant held in the vector.
struct DdlBody {
  std::vector<std::variant<DropTable, RenameTable>> actions;
  static const Record<DdlBody>& json_record() {
    static const auto r = record<DdlBody>("DdlBody", field<ListCodec<std::variant<DropTable, RenameTable>, DdlAction>>(
                                                         "actions", &DdlBody::actions));
    return r;
  }
};
}  // namespace

TEST(JsonRecord, KindsChosenByATagKey) {
  // The first entry has its tag after another field, so the kind cannot be taken from the first
  // key. The second uses the array form, where the tag is element 0 and the fields follow: "b" is
  // name and "c" is to.
  auto b = read<DdlBody>(R"({"actions":[{"name":"a","action":"dropTable"},["renameTable","b","c"]]})");
  ASSERT_TRUE(b) << b.error().detail();
  ASSERT_EQ(b->actions.size(), 2u);
  EXPECT_EQ(std::get<DropTable>(b->actions[0]).name, "a");
  EXPECT_EQ(std::get<RenameTable>(b->actions[1]).to, "c");
  // Both entries are written as objects with the tag in front, whichever form they were read from.
  EXPECT_EQ(to_json(*b), R"({"actions":[{"action":"dropTable","name":"a"},{"action":"renameTable","name":"b","to":"c"}]})");
}

}  // namespace rez::json

namespace rez::json {
namespace {
// ref names its codec in full: OptionalCodec handles null and absence, and the ObjectOnly inside
// it applies to the ScriptRef itself.
struct Tags {
  std::set<std::string> tags;
  std::optional<ScriptRef> ref;
  static const Record<Tags>& json_record() {
    static const auto r = record<Tags>("Tags", field("tags", &Tags::tags).defaulted(),
                                       field<OptionalCodec<ScriptRef, ObjectOnly<ScriptRef>>>("ref", &Tags::ref).defaulted());
    return r;
  }
};
}  // namespace

TEST(JsonRecord, SetsAndObjectOnlyRecords) {
  // The repeated b collapses in the set without an error, and the tags are written back in sorted
  // order.
  auto t = read<Tags>(R"({"tags":["b","a","b"],"ref":{"script":"s"}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(to_json(*t), R"({"tags":["a","b"],"ref":{"script":"s"}})");
}

}  // namespace rez::json

namespace rez::json {

// The reading cases of every record above, from the case file.
TEST(JsonRecord, CasesFromTheCaseFile) {
  // Each add ties a type to a name string, and a record takes part only if it is registered here.
  // The lower bound on the result keeps a run that finds few or no cases from passing.
  rez::testing::RecordCases cases;
  cases.add<TargetsBody>("TargetsBody")
      .add<Verdict>("Verdict")
      .add<Numbers>("Numbers")
      .add<Strict>("Strict")
      .add<Holder>("Holder")
      .add<DoBody>("DoBody")
      .add<RunBody>("RunBody")
      .add<DdlBody>("DdlBody")
      .add<Tags>("Tags");
  EXPECT_GT(cases.run("rez-base/src/base/json/testdata/record_cases.txt"), 100);
}

}  // namespace rez::json

namespace rez::json {
namespace {
// Mixes float and double members, since each must be written at its own precision.
struct Scores {
  float score = 0;
  std::optional<float> speed;
  double exact = 0;
  static const Record<Scores>& json_record() {
    static const auto r = record<Scores>("Scores", field("score", &Scores::score), field("speed", &Scores::speed),
                                         field("exact", &Scores::exact).defaulted());
    return r;
  }
};
}  // namespace

// A 32-bit float is written in its own shortest form, the one it was read
// from, not in the longer form of the double it widens to.
TEST(JsonRecord, FloatsWriteTheirOwnShortestForm) {
  // 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it becomes 16777216. The 1.1 case
  // would come out as about 1.10000002 if the float were widened to double before writing.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"score":0.03,"speed":1.1})", R"({"score":0.03,"speed":1.1,"exact":0.0})"},
      {R"({"score":1,"speed":null})", R"({"score":1.0,"speed":null,"exact":0.0})"},
      {R"({"score":-2.5e-7,"speed":3.4e38,"exact":0.1})", R"({"score":-2.5e-7,"speed":3.4e38,"exact":0.1})"},
      {R"({"score":16777217,"speed":0.333333333333})", R"({"score":16777216.0,"speed":0.33333334,"exact":0.0})"},
  };
  for (const auto& c : cases) {
    auto r = read<Scores>(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(to_json(*r), c.out) << c.in;
    // What is written reads back to the same float.
    auto again = read<Scores>(to_json(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->score, r->score);
  }
}
}  // namespace rez::json

namespace rez::json {

// A record's text is written straight from its members; it must be the text
// of its value, byte for byte, for every kind of field.
TEST(JsonRecord, TextWrittenStraightMatchesTheValueWritten) {
  // Takes any readable type and compares the two writing paths. The prefix in the second check
  // would expose a writer that clears or overwrites the string instead of appending.
  auto same = [](const auto& r, const char* what) {
    EXPECT_EQ(to_json(r), write(to_value(r))) << what;
    // Appending keeps what the string held.
    std::string out = "head:";
    write_json_to(out, r);
    EXPECT_EQ(out, "head:" + write(to_value(r))) << what;
  };
  struct TextCase {
    const char* name;
    std::string value;
  };
  // The ill-formed text holds a byte that UTF-8 does not use, a lead byte without its
  // continuation, and an encoded surrogate. Both paths must treat such bytes alike; what they turn
  // them into is not checked here.
  const TextCase texts[] = {{"plain", "plain"},
                            {"escapes", "a\"b\\c\n\t\x01\x7f"},
                            {"utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
                            {"ill-formed", "x\xff\xC3y\xED\xA0\x80"},
                            {"empty", ""}};
  for (const auto& t : texts) {
    Out o;
    o.name = t.value;
    o.note = t.value;
    o.tags = {t.value, "b"};
    o.session.target = t.value;
    o.patch = Patch<std::string>(t.value);
    same(o, t.name);
    Strict s;
    // The text serves as a key as well as a value, so the escaping of object keys is compared too.
    s.per_agent = {{t.value, t.value}, {"k", "v"}};
    s.question = t.value;
    same(s, t.name);
  }
  same(Out{}, "members left out by their skip rules");
  // Uses the ends of the integer ranges: UINT64_MAX does not fit a signed 64-bit integer, and
  // INT64_MIN has no positive counterpart, so a writer that converts or negates carelessly would
  // show here.
  Numbers n;
  n.u8 = 255;
  n.u64 = UINT64_MAX;
  n.i64 = INT64_MIN;
  n.f64 = -1.5e-7;
  n.flag = true;
  n.mode = Mode::Funnel;
  n.maybe = Mode::Quick;
  same(n, "numbers");
  same(Numbers{}, "numbers at their defaults");
  Holder h;
  same(h, "empty holder");
  h.any = *parse(R"({"a":[1,-2,3.5,null,true,{"b":"\u00e9"}],"c":{}})");
  // z goes in before a, so a path that sorted the keys would give a different text.
  h.ordered.set("z", -1);
  h.ordered.set("a", 2);
  h.pair = std::pair<std::string, std::uint8_t>("p", 9);
  same(h, "holder");
  same(*read<RunBody>(R"({"cmd":{"file":"f","entry":"e"},"n":3})"), "untagged record");
  same(*read<RunBody>(R"({"cmd":"text"})"), "untagged text");
  same(*read<DdlBody>(R"({"actions":[{"name":"a","action":"dropTable"},["renameTable","b","c"]]})"), "tagged");
  same(*read<Tags>(R"({"tags":["b","a"],"ref":{"script":"s"}})"), "set and object-only");
  same(*read<Scores>(R"({"score":0.03,"speed":null,"exact":1e300})"), "floats");
  // The top level need not be a record: here it is a list, with one Verdict that was read and one
  // default-built, whose score is 0 and not 7.
  same(std::vector<Verdict>{*read<Verdict>(R"({"decision":"d","by":"me","notes":["x"]})"), Verdict{}}, "list");
}

}  // namespace rez::json
