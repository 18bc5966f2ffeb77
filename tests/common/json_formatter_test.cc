/*
 * Checks, byte for byte, the lines that JSONFormatter makes of log entries, and the JSON writer
 * and parser beside it. Most tests run a table of cases: MakeEntry builds an entry with a fixed
 * time, FormatOrDie formats it, and the result is compared with literal text. That text depends on
 * the process's time zone wherever it holds a time, so those tests pin the zone with
 * ScopedTimeZone, while others turn the time member off. Members come out sorted by key, so the
 * expected strings hold them in that order and not in the order the fields were given.
 */
#include "common/json_formatter.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "common/json_writer.h"
#include "proto/updater/updater.pb.h"
#include "support/test_support.h"

namespace orvane::common {
namespace {

using namespace std::chrono;
using log::Level;
using log::Value;
using log::ValueList;
using log::ValueMap;

// Runs a test body in a fixed local zone, restoring the previous one afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. TZ
  // belongs to the whole process, so the object must live for as long as times are formatted.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // A TZ that was not set is removed again and not set to "", since the C library treats an
    // empty TZ differently from a missing one.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2021-03-04T05:06:07.123456789 UTC
const system_clock::time_point kTime =
    sys_days(year(2021) / 3 / 4) + hours(5) + minutes(6) + seconds(7) + nanoseconds(123456789);
// Right only while the zone is UTC. The nine digits also need a system_clock that counts in
// nanoseconds.
constexpr std::string_view kTimeText = R"("time":"2021-03-04T05:06:07.123456789Z")";

log::Entry MakeEntry(log::Fields fields, std::string message = "Killing 42",
                     Level level = Level::kInfo) {
  return log::Entry{kTime, level, std::move(message), std::move(fields)};
}

// A failure to format does not stop the test: it is recorded, and the empty string returned then
// fails the caller's comparison too, so the remaining cases of a table still run. ASSERT macros
// cannot be used here because the function returns a value.
std::string FormatOrDie(JSONFormatter& f, const log::Entry& e) {
  auto line = f.Format(e);
  if (!line) {
    ADD_FAILURE() << line.error().Message();
    return {};
  }
  return *line;
}

struct LineCase {
  const char* name;
  log::Entry entry;
  std::string want;  // without the time member and the line feed; {T} marks where it goes
};

// Replaces the first {T} only; text without the marker just gains the line feed. The marker is
// needed because the time member is not always last: "took" sorts after "time", so that case has
// {T} in the middle.
std::string WithTime(std::string_view want) {
  std::string s(want);
  auto at = s.find("{T}");
  if (at != std::string::npos) s.replace(at, 3, kTimeText);
  return s + "\n";
}

TEST(JSONFormatterTest, Lines) {
  ScopedTimeZone tz("UTC0");
  const std::string bad_utf8 = std::string("a\xff") + "b\xe2\x82" + "c\xed\xa0\x80" + "d";
  // Keys sort by byte value at every depth, so "B" comes before "a". A field that clashes with a
  // standard member moves to a "fields." name, and that copy wins over a field already there.
  const LineCase cases[] = {
      {"no fields", MakeEntry({}), R"({"level":"info","message":"Killing 42",{T}})"},
      {"error field", MakeEntry({{"error", Errorf("disk full")}}, "Failed", Level::kError),
       R"({"error":"disk full","level":"error","message":"Failed",{T}})"},
      {"wrapped error field",
       MakeEntry({{"error", Wrap(Errorf("disk full"), "failed to write")}}, "x", Level::kFatal),
       R"({"error":"failed to write: disk full","level":"fatal","message":"x",{T}})"},
      {"field named level", MakeEntry({{"level", "mine"}}),
       R"({"fields.level":"mine","level":"info","message":"Killing 42",{T}})"},
      {"field named message goes to fields.msg", MakeEntry({{"message", 7}}),
       R"({"fields.msg":7,"level":"info","message":"Killing 42",{T}})"},
      {"field named time", MakeEntry({{"time", "noon"}}, "m", Level::kDebug),
       R"({"fields.time":"noon","level":"debug","message":"m",{T}})"},
      {"copy overwrites a field of the copy's name",
       MakeEntry({{"time", "a"}, {"fields.time", "b"}}),
       R"({"fields.time":"a","level":"info","message":"Killing 42",{T}})"},
      {"html characters", MakeEntry({{"<k>", "a&b"}}, R"(<a href="x">&</a>)"),
       R"({"\u003ck\u003e":"a\u0026b","level":"info","message":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",{T}})"},
      {"invalid utf-8 and valid multibyte",
       MakeEntry({{"bad", bad_utf8}, {"good", "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd"}}),
       "{\"bad\":\"a\\ufffdb\\ufffd\\ufffdc\\ufffd\\ufffd\\ufffdd\","
       "\"good\":\"\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd\",\"level\":\"info\","
       "\"message\":\"Killing 42\",{T}}"},
      {"line and paragraph separators", MakeEntry({}, "a\xe2\x80\xa8z\xe2\x80\xa9"),
       R"({"level":"info","message":"a\u2028z\u2029",{T}})"},
      {"control characters", MakeEntry({}, "\x01\b\f\n\r\t\x1f\x7f\"\\/"),
       "{\"level\":\"info\",\"message\":\"\\u0001\\u0008\\u000c\\n\\r\\t\\u001f\x7f\\\"\\\\/\","
       "{T}}"},
      {"nested maps and lists",
       MakeEntry({{"m", ValueMap{{"z", 1},
                                 {"a", ValueList{true, nullptr, "s", -5,
                                                 std::numeric_limits<std::uint64_t>::max()}},
                                 {"e", ValueMap{}},
                                 {"l", ValueList{}},
                                 {"B", ValueMap{{"y", false}, {"x", Errorf("inner")}}}}}}),
       R"({"level":"info","m":{"B":{"x":"inner","y":false},"a":[true,null,"s",-5,18446744073709551615],"e":{},"l":[],"z":1},"message":"Killing 42",{T}})"},
      {"empty value", MakeEntry({{"nothing", Value()}}),
       R"({"level":"info","message":"Killing 42","nothing":null,{T}})"},
      {"unknown level", MakeEntry({}, "m", static_cast<Level>(9)),
       R"({"level":"unknown","message":"m",{T}})"},
      {"durations are nanoseconds", MakeEntry({{"took", milliseconds(1500)}}),
       R"({"level":"info","message":"Killing 42",{T},"took":1500000000})"},
  };
  JSONFormatter f;
  for (const auto& c : cases) {
    EXPECT_EQ(FormatOrDie(f, c.entry), WithTime(c.want)) << c.name;
  }
}

// Numbers get the fewest digits that read back as the same double. Plain notation runs from 1e-6
// to below 1e21, with an exponent outside that range and no zero padding in it: 1e-7, not 1e-07.
// Negative zero keeps its sign.
TEST(JSONFormatterTest, Floats) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  JSONFormatter f;
  f.disable_timestamp = true;
  for (auto [v, text] : cases) {
    // The doubled braces are fmt's escape for single ones, so 0.1 gives
    // {"f":0.1,"level":"info","message":"m"}.
    EXPECT_EQ(FormatOrDie(f, MakeEntry({{"f", v}}, "m")),
              fmt::format(R"({{"f":{},"level":"info","message":"m"}})", text) + "\n")
        << text;
  }
}

// One unsupported number fails the whole entry, however deep it sits and although the field "ok"
// is fine. No zone is pinned because no line is produced.
TEST(JSONFormatterTest, UnsupportedFloatsFail) {
  const std::pair<Value, const char*> cases[] = {
      {std::nan(""), "NaN"},
      {ValueList{1, std::numeric_limits<double>::infinity()}, "+Inf"},
      {ValueMap{{"x", -std::numeric_limits<double>::infinity()}}, "-Inf"},
  };
  JSONFormatter f;
  for (const auto& [v, word] : cases) {
    EXPECT_EQ(ERROR_MESSAGE(f.Format(MakeEntry({{"ok", 1}, {"v", v}}))),
              std::string("failed to marshal fields to JSON, json: unsupported value: ") + word);
  }
}

TEST(JSONFormatterTest, FieldMapRenamesStandardMembersOnly) {
  ScopedTimeZone tz("UTC0");
  JSONFormatter f;
  f.field_map = {{"time", "@timestamp"}, {"message", "msg"}, {"level", "lvl"}};
  // The clash copies use the fixed names, so the fields also stay under their own.
  EXPECT_EQ(FormatOrDie(f, MakeEntry({{"time", "t"}, {"message", "m"}, {"level", "l"}}, "hello")),
            R"({"@timestamp":"2021-03-04T05:06:07.123456789Z","fields.level":"l","fields.msg":"m",)"
            R"("fields.time":"t","level":"l","lvl":"info","message":"m","msg":"hello","time":"t"})"
            "\n");
  // A renamed member overwrites a field of its new name.
  f.field_map = {{"message", "text"}};
  // The new map replaces the old one whole, so time and level are back under their own names and
  // WithTime applies. The field "text" is lost without a "fields.text" copy, since clash copies
  // are made for the fixed names only.
  EXPECT_EQ(FormatOrDie(f, MakeEntry({{"text", "lost"}}, "hello")),
            WithTime(R"({"level":"info","text":"hello",{T}})"));
}

// The clash copy is made even though no time member is written, so the field appears twice: as
// "fields.time" and, with nothing to overwrite it, as "time".
TEST(JSONFormatterTest, DisableTimestamp) {
  JSONFormatter f;
  f.disable_timestamp = true;
  EXPECT_EQ(FormatOrDie(f, MakeEntry({{"time", "x"}}, "m", Level::kWarning)),
            "{\"fields.time\":\"x\",\"level\":\"warning\",\"message\":\"m\",\"time\":\"x\"}\n");
}

TEST(JSONFormatterTest, TimeInLocalZone) {
  const auto base = sys_days(year(2021) / 3 / 4) + hours(5) + minutes(6) + seconds(7);
  struct Case {
    // POSIX zone strings count the offset westwards, so "<+03>-3" is three hours ahead of UTC:
    // 05:06:07 becomes 08:06:07. With "<-0930>9:30" the same instant falls on the previous day, at
    // 19:36:07.
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC0", base, "2021-03-04T05:06:07Z"},
      {"UTC0", base + milliseconds(100), "2021-03-04T05:06:07.1Z"},
      {"UTC0", base + nanoseconds(1), "2021-03-04T05:06:07.000000001Z"},
      {"UTC0", base + microseconds(120), "2021-03-04T05:06:07.00012Z"},
      {"<+03>-3", base + milliseconds(500), "2021-03-04T08:06:07.5+03:00"},
      {"<-0930>9:30", base, "2021-03-03T19:36:07-09:30"},
      {"<+0545>-5:45", base, "2021-03-04T10:51:07+05:45"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    // The fraction loses its trailing zeros, and its dot when nothing is left: 100 ms gives ".1",
    // 120 µs gives ".00012". A zero offset is written as Z.
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want) << c.tz;
  }
}

// A digit before N cuts the fraction and does not round it: %6N of 123456789 is 123456, not
// 123457. %% must be consumed as a pair, so that %%N yields the text "%N" and no digits. An empty
// layout means the default format.
TEST(JSONFormatterTest, TimestampFormatLayout) {
  ScopedTimeZone tz("<+03>-3");
  JSONFormatter f;
  f.disable_timestamp = false;
  const std::pair<const char*, const char*> cases[] = {
      {"%Y/%m/%d %H:%M:%S.%3N %z", "2021/03/04 08:06:07.123 +0300"},
      {"%S.%N", "07.123456789"},
      {"%6N|%1N|%%N|%%", "123456|1|%N|%"},
      {"%a %A %j %Z %%Z %%z", "Thu Thursday 063 +03 %Z %z"},
      {"", "2021-03-04T08:06:07.123456789+03:00"},
  };
  for (auto [layout, want] : cases) {
    f.timestamp_format = layout;
    EXPECT_EQ(FormatOrDie(f, MakeEntry({}, "m")),
              fmt::format(R"({{"level":"info","message":"m","time":"{}"}})", want) + "\n")
        << layout;
  }
}

// In the protobuf JSON mapping 64-bit integers are strings, hence "100" in quotes. Field names
// keep their underscores, unset fields are left out and an empty message is {}.
TEST(JSONFormatterTest, ProtocolMessagesUseTheJSONMapping) {
  proto::updater::BuildInfo info;
  info.set_version("1.2.0");
  info.mutable_archive_file()->set_size(100);
  JSONFormatter f;
  f.disable_timestamp = true;
  EXPECT_EQ(
      FormatOrDie(f, MakeEntry({{"build", info}}, "Latest")),
      R"({"build":{"archive_file":{"size":"100"},"version":"1.2.0"},"level":"info","message":"Latest"})"
      "\n");

  // Strings inside the message are escaped like every other string; nested
  // messages keep their mapping.
  proto::updater::UpgradePath path;
  auto* p = path.add_patches();
  p->set_version("<2>");
  p->mutable_default_file()->set_url("https://x/a&b");
  p->mutable_default_file()->set_size(-3);
  EXPECT_EQ(FormatOrDie(f, MakeEntry({{"path", ValueList{path, proto::updater::File()}}}, "m")),
            R"({"level":"info","message":"m","path":[{"patches":[{"default_file":)"
            R"({"size":"-3","url":"https://x/a\u0026b"},"version":"\u003c2\u003e"}]},{}]})"
            "\n");
}

TEST(JSONFormatterTest, MessageTheMappingCannotConvertFallsBack) {
  google::protobuf::Any any;
  any.set_type_url("type.googleapis.com/nope.Unknown");
  any.set_value(std::string("xy\xff", 3));
  // A precondition: the type URL names no known type, so the mapping must fail here, or the check
  // below would not reach the fallback.
  ASSERT_FALSE(MessageToJSON(any).has_value());
  JSONFormatter f;
  f.disable_timestamp = true;
  // Declaration order, bytes in base64.
  EXPECT_EQ(FormatOrDie(f, MakeEntry({{"any", any}}, "m")),
            R"({"any":{"type_url":"type.googleapis.com/nope.Unknown","value":"eHn/"},)"
            R"("level":"info","message":"m"})"
            "\n");
}

// Texts are compared rather than values, so a number may be parsed into another type as long as it
// is written the same. The largest uint64 would lose digits if it passed through a double.
TEST(JSONWriterTest, ParseReadsWhatMarshalWrites) {
  const Value v = ValueMap{{"a", ValueList{1, -2, 2.5, "x\xe2\x80\xa8<", nullptr, true}},
                           {"b", ValueMap{{"c", std::numeric_limits<std::uint64_t>::max()}}}};
  auto text = MarshalJSON(v);
  ASSERT_OK(text);
  auto back = ParseJSON(*text);
  ASSERT_OK(back);
  auto again = MarshalJSON(*back);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *text);
}

TEST(JSONWriterTest, ParseDecodesEscapesAndRejectsBrokenText) {
  auto v = ParseJSON(R"( {"s":"\u00e9\ud83d\ude00\ud800x\/\b","n":1e400} )");
  ASSERT_FALSE(v.has_value());  // 1e400 does not fit a double
  v = ParseJSON(R"( {"s":"\u00e9\ud83d\ude00\ud800x\/\b","n":-0.5e1} )");
  ASSERT_OK(v);
  const auto* m = v->As<ValueMap>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m->at("s").As<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx/\b");
  EXPECT_EQ(*m->at("n").As<double>(), -5.0);

  // Each text breaks one rule of strict JSON, such as a trailing comma, a leading zero, a raw line
  // feed in a string or a second value after the first.
  for (const char* bad : {"", "{", "[1,]", R"({"a" 1})", "01", "1.", "-", "tru", R"("\x")",
                          "\"a\nb\"", "1 2", R"({"a":1,})", "[\"\\u12\"]"}) {
    EXPECT_FALSE(ParseJSON(bad).has_value()) << bad;
  }
  // The brackets balance, so the text is well formed; it is the depth of 5000 that gets it
  // rejected.
  EXPECT_FALSE(ParseJSON(std::string(5000, '[') + std::string(5000, ']')).has_value());
}

}  // namespace
}  // namespace orvane::common
