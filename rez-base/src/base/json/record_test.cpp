#include "base/json/record.hpp"

#include <gtest/gtest.h>

#include "base/json/parse.hpp"

namespace rez::json {
namespace {

struct TargetInput {
  std::optional<std::string> id;
  std::string kind;
  std::string name;
  std::optional<std::string> url, env, path;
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

struct TargetsBody {
  std::vector<TargetInput> targets;
  static const Record<TargetsBody>& json_record() {
    static const auto r = record<TargetsBody>("TargetsBody", field("targets", &TargetsBody::targets));
    return r;
  }
};

enum class Mode { Tailnet, Funnel, Quick };
const Words<Mode>& json_words(Mode) {
  static const Words<Mode> w{{"tailnet", Mode::Tailnet}, {"funnel", Mode::Funnel}, {"quick", Mode::Quick}};
  return w;
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint64_t u64 = 0;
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
  bool final_ = false;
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

struct DoBody {
  std::string action;
  Session session;
  static const Record<DoBody>& json_record() {
    static const auto r =
        record<DoBody>("DoBody", field("action", &DoBody::action), flatten(&DoBody::session));
    return r;
  }
};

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

template <class T>
std::string body_error(std::string_view text) {
  auto r = read_prefix<T>(text);
  if (r) return "OK";
  return r.error().detail();
}

struct Case {
  std::string text;
  std::string detail;
};

template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(body_error<T>(c.text), c.detail) << c.text;
}

}  // namespace

TEST(JsonRecord, ObjectFormKeysPresenceAndPaths) {
  check<TargetsBody>({
      {R"({})", "missing field `targets` at line 1 column 2"},
      {R"({"targets":[]})", "OK"},
      {R"({"Targets":1,"targets ":{"x":[1]},"targets":[],"Targets":2})", "OK"},
      {R"({"targets":null})", "targets: invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"targets":[],"targets":[]})", "duplicate field `targets` at line 1 column 23"},
      {"{\"targets\":[],\n\"targets\"  :[]}", "duplicate field `targets` at line 2 column 11"},
      {R"({"targets":[{"name":"a"}]})", "targets[0]: missing field `kind` at line 1 column 24"},
      {R"({"targets":[{"kind":"w","name":"a"},{"kind":5,"name":"b"}]})",
       "targets[1].kind: invalid type: integer `5`, expected a string at line 1 column 45"},
      {R"({"targets":[{"kind":tru}]})", "targets[0].kind: expected ident at line 1 column 24"},
      {R"({"targets":[{"kind":"w","name":"a"} {}]})", "targets[1]: expected `,` or `]` at line 1 column 37"},
      {R"({"targets":[],})", "trailing comma at line 1 column 15"},
      {R"({"targets":[] "x":1})", "expected `,` or `}` at line 1 column 15"},
      {R"({"nested":{"t":[1,}})", "nested: expected value at line 1 column 19"},
      {R"({"targets":[]} trailing text)", "OK"},
      {R"({"t\u0061rgets":[{"\u006bind":"w","name":"\u00e9"}]})", "OK"},
      {"{\"caf\u00e9\":\"\u00e9\",\"targets\":5}", "targets: invalid type: integer `5`, expected a sequence at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {"nope", "expected ident at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected struct TargetsBody at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct TargetsBody at line 1 column 3"},
      {"null", "invalid type: null, expected struct TargetsBody at line 1 column 4"},
  });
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
  check<TargetsBody>({
      {R"([[]])", "OK"},
      {R"([])", "invalid length 0, expected struct TargetsBody with 1 element at line 1 column 2"},
      {R"([[],1])", "trailing characters at line 1 column 5"},
      {R"([[],])", "trailing comma at line 1 column 5"},
      {R"([[["i","worker"]]])", "[0][0]: invalid length 2, expected struct TargetInput with 6 elements at line 1 column 16"},
      {R"([[[null]]])", "[0][0]: invalid length 1, expected struct TargetInput with 6 elements at line 1 column 8"},
      {R"([[[null,"worker","n"]]])", "OK"},
      {R"([[[null,"worker","n",null,null,null]]])", "OK"},
  });
  check<Verdict>({
      {R"([])", "invalid length 0, expected struct Verdict with 6 elements at line 1 column 2"},
      {R"(["approve"])", "invalid length 4, expected struct Verdict with 6 elements at line 1 column 11"},
      {R"(["approve",[],true,3,"me"])", "OK"},
      {R"(["approve",[],true,3,"me",null,1])", "trailing characters at line 1 column 32"},
      {R"({"decision":"a","by":"b","final":null})", "final: invalid type: null, expected a boolean at line 1 column 37"},
  });
  auto v = read<Verdict>(R"({"decision":"a","by":"b"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->score, 7u);
  EXPECT_FALSE(v->final_);
}

TEST(JsonRecord, NumbersEnumerationsAndFoundTexts) {
  check<Numbers>({
      {R"({"u8":255,"u16":65535,"u64":18446744073709551615,"i64":-9223372036854775808})", "OK"},
      {R"({"u8":256})", "u8: invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "u8: invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"u8":1.0})", "u8: invalid type: floating point `1.0`, expected u8 at line 1 column 9"},
      {R"({"u16":1e2})", "u16: invalid type: floating point `100.0`, expected u16 at line 1 column 10"},
      {R"({"u16":"5"})", "u16: invalid type: string \"5\", expected u16 at line 1 column 10"},
      {R"({"u64":18446744073709551616})",
       "u64: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"size":-1})", "size: invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"i64":-0})", "i64: invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"i64":9223372036854775808})", "i64: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"f64":true})", "f64: invalid type: boolean `true`, expected f64 at line 1 column 11"},
      {R"({"f64":1e999})", "f64: number out of range at line 1 column 12"},
      {R"({"flag":[1]})", "flag: invalid type: sequence, expected a boolean at line 1 column 8"},
      {R"({"flag":{"a":1}})", "flag: invalid type: map, expected a boolean at line 1 column 8"},
      {R"({"mode":"quick"})", "OK"},
      {R"({"mode":{"quick":null}})", "OK"},
      {R"({"mode":"x\"y"})", "mode: unknown variant `x\"y`, expected one of `tailnet`, `funnel`, `quick` at line 1 column 14"},
      {R"({"mode":{"x":null}})", "mode: unknown variant `x`, expected one of `tailnet`, `funnel`, `quick` at line 1 column 12"},
      {R"({"mode":{"quick":1}})", "mode.quick: invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"mode":{}})", "mode: expected value at line 1 column 10"},
      {R"({"mode":{"quick":null,"funnel":null}})", "mode: expected value at line 1 column 21"},
      {R"({"mode":5})", "mode: expected value at line 1 column 9"},
      {R"({"mode":null})", "mode: expected value at line 1 column 9"},
      {R"({"maybe":null})", "OK"},
  });
  auto n = read<Numbers>(R"({"f64":5,"mode":"funnel"})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->f64, 5.0);
  EXPECT_EQ(n->mode, Mode::Funnel);
  // Syntax failures are told apart from data failures (400 against 422).
  EXPECT_EQ(read<Numbers>(R"({"mode":{}})").error().category, Category::Syntax);
  EXPECT_EQ(read<Numbers>(R"({"u8":256})").error().category, Category::Data);
  EXPECT_EQ(read<Numbers>(R"({"u8":)").error().category, Category::Eof);
}

TEST(JsonRecord, UnknownKeysAliasesAndMaps) {
  check<Strict>({
      {R"({"modle":1})", "modle: unknown field `modle`, expected one of `model`, `q`, `question`, `perAgent` at line 1 column 8"},
      {R"({"model" :1})", "model: invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"x"  : 1})", "x: unknown field `x`, expected one of `model`, `q`, `question`, `perAgent` at line 1 column 6"},
      {R"({"q":"a","question":"b"})", "duplicate field `question` at line 1 column 19"},
      {R"({"question":"a"})", "OK"},
      {R"({"perAgent":{"a":"x","a":"y"}})", "OK"},
      {R"({"perAgent":{"a":1}})", "perAgent.a: invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"perAgent":{"a":"x" "b"}})", "perAgent.?: expected `,` or `}` at line 1 column 22"},
      {R"({"perAgent":[]})", "perAgent: invalid type: sequence, expected a map at line 1 column 12"},
      {R"(["m","q"])", "OK"},
  });
  auto s = read<Strict>(R"({"q":"why","perAgent":{"b":"1","a":"x","a":"y"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->question, "why");
  EXPECT_EQ(s->per_agent.at("a"), "y");
  EXPECT_EQ(s->per_agent.begin()->first, "a");

  auto h = read<Holder>(R"({"ordered":{"b":1,"a":2,"b":3},"pair":["x",7]})");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->ordered.size(), 2u);
  EXPECT_EQ(h->ordered.entries()[0], (std::pair<std::string, std::int64_t>("b", 3)));
  EXPECT_EQ(h->pair->second, 7);
  check<Holder>({
      {R"({"pair":["x"]})", "pair: invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"pair":["x",1,2]})", "pair: trailing characters at line 1 column 16"},
      {R"({"pair":["x",300]})", "pair[1]: invalid value: integer `300`, expected u8 at line 1 column 16"},
  });
}

TEST(JsonRecord, FlattenedPartsReadFromHeldMembers) {
  auto d = read<DoBody>(R"({"project":"p","action":"go","other":[1],"target":"t"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "go");
  EXPECT_EQ(d->session.target, "t");
  EXPECT_EQ(d->session.project, "p");
  check<DoBody>({
      {R"(["go"])", "invalid type: sequence, expected struct DoBody at line 1 column 0"},
      {R"({"action":"go","target":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
      {R"({"action":"go","target":null})", "invalid type: unit value, expected a string at line 1 column 29"},
      {R"({"action":"go","target":"a","target":"b"})", "duplicate field `target` at line 1 column 41"},
      {R"({"action":"go","project":null})", "OK"},
      {R"({"target":"a"})", "missing field `action` at line 1 column 14"},
  });
}

TEST(JsonRecord, NestingBudgetCountsTheRecordAndSkipsUnknownValues) {
  auto nested = [](int levels) {
    return "{\"any\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  EXPECT_TRUE(read<Holder>(nested(126)));
  auto r = read<Holder>(nested(127));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 7u + 127u);
  EXPECT_EQ(r.error().path_text(), "any[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]");
  // An unknown key's value may nest to any depth, but must be well formed.
  std::string deep = "{\"skip\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_TRUE(read<Holder>(deep));
  check<Holder>({
      {R"({"skip":"unterminated})", "skip: EOF while parsing a string at line 1 column 22"},
      {R"({"skip":[1,[2,{"a":[],"b":"\"}"}],{}, -1.5e3, true, null], "any":1})", "OK"},
      {R"({"skip":[1 2]})", "skip: expected `,` or `]` at line 1 column 12"},
      {R"({"skip":{"a" 1}})", "skip: expected `:` at line 1 column 14"},
      {R"({"skip":{"a":1,}})", "skip: key must be a string at line 1 column 16"},
      {R"({"skip":[1,]})", "skip: expected value at line 1 column 12"},
      {R"({"skip":[01]})", "skip: invalid number at line 1 column 11"},
      {R"({"skip":{"a":[}})", "skip: expected value at line 1 column 15"},
      {R"({"skip":[[[)", "skip: EOF while parsing a list at line 1 column 11"},
  });
}

TEST(JsonRecord, ReadingFromAParsedValue) {
  // A repeated key keeps its last value once parsed.
  auto v = parse(R"({"targets":[],"targets":[{"kind":"k","name":"n"}]})");
  ASSERT_TRUE(v);
  auto t = from_value<TargetsBody>(*v);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->targets.size(), 1u);

  struct VCase {
    std::string json;
    std::string text;
  };
  const VCase cases[] = {
      {R"("s")", "invalid type: string \"s\", expected struct TargetsBody"},
      {R"({})", "missing field `targets`"},
      {R"([[],1])", "invalid length 2, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct TargetsBody with 1 element"},
      {R"({"targets":[{"kind":1}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = from_value<TargetsBody>(*parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().text(), c.text) << c.json;
    EXPECT_FALSE(r.error().has_position());
  }
  EXPECT_EQ(from_value<TargetsBody>(*parse(R"({"targets":[{"kind":1}]})")).error().path_text(), "targets[0].kind");
  const VCase enum_cases[] = {
      {R"({"mode":{"quick":null,"funnel":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"mode":{"quick":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"u8":300})", "invalid value: integer `300`, expected u8"},
      {R"({"u8":null})", "invalid type: null, expected u8"},
  };
  for (const auto& c : enum_cases) EXPECT_EQ(from_value<Numbers>(*parse(c.json)).error().text(), c.text) << c.json;
  EXPECT_TRUE(from_value<Numbers>(*parse(R"({"mode":{"quick":null},"f64":2})")));
  auto strict = from_value<Strict>(*parse(R"({"zzz":1})"));
  EXPECT_EQ(strict.error().text(), "unknown field `zzz`, expected one of `model`, `q`, `question`, `perAgent`");
}

TEST(JsonRecord, OptionalEntryReadsNullAsAbsent) {
  EXPECT_EQ(read_optional<TargetsBody>("null").value(), std::nullopt);
  EXPECT_EQ(read_optional<TargetsBody>(" \tnull").value(), std::nullopt);
  EXPECT_EQ(read_optional<TargetsBody>("nul").error().text(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read_optional<TargetsBody>("nux").error().text(), "expected ident at line 1 column 3");
  EXPECT_EQ(read_optional<TargetsBody>("{}").error().text(), "missing field `targets` at line 1 column 2");
}

namespace {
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
  EXPECT_EQ(to_json(o), R"({"name":"n","shown":null,"ratio":20.0,"mode":"quick","builtin":false,"target":"t","project":null})");
  o.note = "x";
  o.tags = {"a"};
  o.patch = Patch<std::string>::clear();
  EXPECT_EQ(to_json(o), R"({"name":"n","note":"x","shown":null,"tags":["a"],"ratio":20.0,"mode":"quick","patch":null,"builtin":false,"target":"t","project":null})");

  // A write-only field is no key of the record: read past, never read.
  auto r = read<Out>(R"({"name":"n","builtin":true,"patch":null})");
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_FALSE(r->builtin);
  EXPECT_TRUE(r->patch.is_clear());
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
constexpr char kCommandRef[] = "CommandRef";
using CommandRef = Untagged<kCommandRef, ScriptRef, FileRef, std::string>;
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
  auto a = read<RunBody>(R"({"cmd":{"file":"f.sh","entry":null}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<FileRef>(a->cmd).file, "f.sh");
  EXPECT_EQ(std::get<ScriptRef>(read<RunBody>(R"({"cmd":["s"]})")->cmd).script, "s");
  EXPECT_EQ(std::get<std::string>(read<RunBody>(R"({"cmd":"plain"})")->cmd), "plain");
  EXPECT_EQ(body_error<RunBody>(R"({"cmd":5, "n":1})"),
            "cmd: data did not match any variant of untagged enum CommandRef at line 1 column 8");
  EXPECT_EQ(body_error<RunBody>(R"({"cmd":{"x":1}})"),
            "cmd: data did not match any variant of untagged enum CommandRef at line 1 column 15");
  EXPECT_EQ(to_json(*a), R"({"cmd":{"file":"f.sh","entry":null},"n":0})");
}

}  // namespace rez::json

namespace rez::json {
namespace {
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
  auto b = read<DdlBody>(R"({"actions":[{"name":"a","action":"dropTable"},["renameTable","b","c"]]})");
  ASSERT_TRUE(b) << b.error().detail();
  ASSERT_EQ(b->actions.size(), 2u);
  EXPECT_EQ(std::get<DropTable>(b->actions[0]).name, "a");
  EXPECT_EQ(std::get<RenameTable>(b->actions[1]).to, "c");
  EXPECT_EQ(to_json(*b), R"({"actions":[{"action":"dropTable","name":"a"},{"action":"renameTable","name":"b","to":"c"}]})");
  check<DdlBody>({
      {R"({"actions":[{"name":"a"}]})", "actions[0]: missing field `action` at line 1 column 24"},
      {R"({"actions":[[]]})", "actions[0]: missing field `action` at line 1 column 14"},
      {R"({"actions":[{"action":"x"}]})", "actions[0].action: unknown variant `x`, expected `dropTable` or `renameTable` at line 1 column 25"},
      {R"({"actions":[{"action":1}]})", "actions[0].action: invalid type: integer `1`, expected variant identifier at line 1 column 23"},
      {R"({"actions":[{"action":"dropTable","action":"dropTable"}]})", "actions[0]: duplicate field `action` at line 1 column 42"},
      {R"({"actions":["dropTable"]})", "actions[0]: invalid type: string \"dropTable\", expected internally tagged enum DdlAction at line 1 column 23"},
      {R"({"actions":[{"action":"renameTable","name":"a"}]})", "actions[0]: missing field `to` at line 1 column 48"},
      {R"({"actions":[{"action":"dropTable","name":"a","name":"b"}]})", "actions[0]: duplicate field `name` at line 1 column 57"},
  });
  auto v = from_value<DdlBody>(*parse(R"({"actions":[{"action":"dropTable"}]})"));
  EXPECT_EQ(v.error().text(), "missing field `name`");
}

}  // namespace rez::json

namespace rez::json {
namespace {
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
  auto t = read<Tags>(R"({"tags":["b","a","b"],"ref":{"script":"s"}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tags, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(to_json(*t), R"({"tags":["a","b"],"ref":{"script":"s"}})");
  EXPECT_EQ(body_error<Tags>(R"({"ref":["s"]})"), "ref: invalid type: sequence, expected struct ScriptRef at line 1 column 7");
  EXPECT_EQ(from_value<Tags>(*parse(R"({"ref":["s"]})")).error().text(), "invalid type: sequence, expected struct ScriptRef");
}

}  // namespace rez::json
