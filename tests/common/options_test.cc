/*
 * Exercises option handling end to end: setup registers a record's fields as CLI11 flags, the app
 * parses a command line, and Parse fills the record from flags, the environment and the values
 * captured by setup. The order of these three calls matters, because bad flag text is reported
 * while the app parses and bad environment text when Parse runs. Registration leaves state outside
 * both app and record, and environment variables belong to the process, so the fixture resets the
 * first and restores the second around its tests. Tests without the fixture pin name splitting,
 * log levels, map values, decode hooks, durations and CSV.
 */
#include "common/options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <optional>

#include "common/csv.h"
#include "common/duration.h"
#include "common/log_level.h"
#include "support/test_support.h"

namespace orvane::common {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using StringMap = std::map<std::string, std::string>;
using Int64Map = std::map<std::string, std::int64_t>;
using Strings = std::vector<std::string>;

// The program's options record, as start-up declares it.
struct UpdaterOptions {
  // The type needs its namespace because the member has the same name; a bare LogLevel would
  // change meaning inside the class. With no initializer here, the default is the debug level,
  // which the tests below rely on.
  common::LogLevel LogLevel;
  std::string ServerURL = "https://updates.example/";
  std::string Channel;
  std::string UpdaterChannel;

  // A static member is one of two ways a record supplies its field list; AllKinds uses a friend
  // function instead. The descriptors are built from references to r, so decoded values land in
  // that very record.
  static std::vector<OptionField> OptionFields(UpdaterOptions& r) {
    return {
        Field("LogLevel", r.LogLevel,
              {.env = "ORVANE_UPDATER_LOG_LEVEL",
               .flag = "log-level",
               .desc = "the log level. Valid values (case-insensitive): panic, fatal, error, warn, "
                       "warning, info, debug."}),
        Field("ServerURL", r.ServerURL, {.env = "ORVANE_UPDATER_SERVER_URL", .flag = "server-url"}),
        Field("Channel", r.Channel, {.env = "ORVANE_CHANNEL", .flag = "channel"}),
        Field("UpdaterChannel", r.UpdaterChannel,
              {.env = "ORVANE_UPDATER_CHANNEL", .flag = "updater-channel"}),
    };
  }
};

// One field of every supported kind, with non-zero initial values, all named from
// the field names.
struct AllKinds {
  // The initial values differ from zero so that a test can tell "kept the default" from "decoded
  // empty text to zero", as with Retries 3 against 0.
  bool Verbose = true;
  int Retries = 3;
  std::int64_t Budget = 1;
  nanoseconds Timeout = 30s;
  double Ratio = 0.5;
  std::string Name = "initial";
  Strings Tags = {"x", "y", "z"};
  StringMap Labels = {{"init", "1"}};
  Int64Map Limits = {{"init", 1}};
  common::LogLevel Level = log::Level::kInfo;

  // Defined inside the class, this friend is found through argument-dependent lookup on AllKinds,
  // so it covers the non-member way of supplying the list.
  friend std::vector<OptionField> OptionFields(AllKinds& r) {
    // The tag ",v" has an empty long name before the comma: the name is still derived as --verbose
    // and v becomes the shorthand. The other fields have no tags at all.
    return {
        Field("Verbose", r.Verbose, {.flag = ",v"}),
        Field("Retries", r.Retries),
        Field("Budget", r.Budget),
        Field("Timeout", r.Timeout),
        Field("Ratio", r.Ratio),
        Field("Name", r.Name),
        Field("Tags", r.Tags),
        Field("Labels", r.Labels),
        Field("Limits", r.Limits),
        Field("Level", r.Level),
    };
  }
};

// Holds the derived environment names of AllKinds, one per field. Keep it in step with the record:
// a field missing here could pick up a value from the developer's own environment.
const Strings kAllKindsEnv = {"VERBOSE", "RETRIES", "BUDGET", "TIMEOUT", "RATIO",
                              "NAME",    "TAGS",    "LABELS", "LIMITS",  "LEVEL"};

// Isolates each test from the option store and from the caller's environment. Changes to variables
// have to go through SetEnv or UnsetEnv, since TearDown restores just the names those two have
// recorded.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registrations from an earlier test would otherwise still be there, as the store outlives the
    // CLI::App and the record they were made for.
    ResetOptionStore();
    // Clears the names that would alter expected defaults if the shell running the tests had them
    // set. UnsetEnv records the old values first, so clearing them is undone later.
    for (const char* name :
         {"ORVANE_UPDATER_LOG_LEVEL", "ORVANE_UPDATER_SERVER_URL", "ORVANE_CHANNEL",
          "ORVANE_UPDATER_CHANNEL", "MAX_RETRY_COUNT", "SECRET"}) {
      UnsetEnv(name);
    }
    for (const auto& name : kAllKindsEnv) UnsetEnv(name);
  }

  // Runs after failed assertions too, so an ASSERT that leaves a test early does not leak
  // variables into the next one.
  void TearDown() override {
    ResetOptionStore();
    // A saved nullopt means the variable did not exist and has to be removed. Setting it to ""
    // would not do, because empty text counts as set.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    // Must come before the write, or the new value would be recorded as the original.
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void UnsetEnv(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  // Parses a command line (without the program name) the way start-up does; the
  // parser's error text on failure.
  static std::optional<std::string> ParseArgs(CLI::App& app, Strings args) {
    // The parser takes the first element as the program name and skips it. Without this entry the
    // first real argument would be lost.
    args.insert(args.begin(), "orvane-updater");
    std::vector<const char*> argv;
    // The pointers refer into the strings of args, so args must not change between here and the
    // end of the parse.
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
      // CLI11 reports failure by throwing. The same app may be parsed again, which some tests do
      // after changing the arguments.
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

 private:
  void Save(const std::string& name) {
    // The first save wins. If a test sets a name twice, the second call must not replace the
    // original with the test's own value.
    if (saved_.contains(name)) return;
    // The text is copied into a std::string at once, since a later setenv or unsetenv may
    // invalidate the pointer from getenv.
    const char* v = std::getenv(name.c_str());
    saved_.emplace(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Original values by variable name; nullopt stands for a variable that was not set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// ---- Names ------------------------------------------------------------------

TEST(SplitTest, FieldNamesBreakIntoWords) {
  // The table fixes the word rules that derived names build on. In a run of capitals followed by a
  // small letter, the last capital starts the next word: "PDFLoader" gives "PDF" and "Loader",
  // "ABc" gives "A" and "Bc". Digits and punctuation form words of their own, and an empty name
  // gives no words.
  struct Case {
    std::string name;
    Strings words;
  } cases[] = {
      {"LogLevel", {"Log", "Level"}},
      {"ServerURL", {"Server", "URL"}},
      {"PDFLoader", {"PDF", "Loader"}},
      {"Int64Map", {"Int", "64", "Map"}},
      {"UpdaterChannel", {"Updater", "Channel"}},
      {"MaxRetryCount", {"Max", "Retry", "Count"}},
      {"HTTP2Server", {"HTTP", "2", "Server"}},
      {"ABc", {"A", "Bc"}},
      {"lowercase", {"lowercase"}},
      {"max-retries_v2", {"max", "-", "retries", "_", "v", "2"}},
      {"", {}},
      // Letters and digits in the Unicode sense, not only ASCII.
      {"\u00c4rger\u00dcber\u00d6l", {"\u00c4rger", "\u00dcber", "\u00d6l"}},
      {"Port\u0663Number", {"Port", "\u0663", "Number"}},
      // Invalid UTF-8 is one word, however it looks.
      {"Bad\xffName", {"Bad\xffName"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.name), c.words) << c.name;
}

// A record without tags, so both names have to come from the field: MaxRetryCount becomes
// --max-retry-count and MAX_RETRY_COUNT.
struct Retries {
  int MaxRetryCount = 2;
  static std::vector<OptionField> OptionFields(Retries& r) {
    return {Field("MaxRetryCount", r.MaxRetryCount)};
  }
};

TEST_F(OptionsTest, NamesAndHelpTextAreDerivedFromTheFieldName) {
  CLI::App app("orvane-updater");
  Retries r;
  ASSERT_OK(setup(app, &r, "", ""));
  // The no-throw lookup returns null for an unknown flag, which the assertion below turns into a
  // readable failure instead of an exception.
  const CLI::Option* opt = app.get_option_no_throw("--max-retry-count");
  ASSERT_NE(opt, nullptr);
  // The leading space is expected: the suffix " (environment NAME)" is appended to the
  // description, which is empty for this field.
  EXPECT_EQ(opt->get_description(), " (environment MAX_RETRY_COUNT)");
  EXPECT_THAT(app.help(), ::testing::HasSubstr("(environment MAX_RETRY_COUNT)"));

  // The derived environment name is also the one Parse reads.
  SetEnv("MAX_RETRY_COUNT", "7");
  // The variable was set after setup, so this also shows that the environment is read later than
  // registration. With no flag given, 7 replaces the initial 2.
  ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
  ASSERT_OK(Parse(&r));
  EXPECT_EQ(r.MaxRetryCount, 7);
}

TEST_F(OptionsTest, TaggedNamesAndHelpText) {
  CLI::App app("orvane-updater");
  UpdaterOptions o;
  ASSERT_OK(setup(app, &o, "", ""));
  const CLI::Option* level = app.get_option_no_throw("--log-level");
  ASSERT_NE(level, nullptr);
  // Here the suffix follows a real description, after one space. The description text itself must
  // stay as tagged.
  EXPECT_EQ(level->get_description(),
            "the log level. Valid values (case-insensitive): panic, fatal, error, warn, warning, "
            "info, debug. (environment ORVANE_UPDATER_LOG_LEVEL)");
  EXPECT_EQ(level->get_type_name(), "string");
  // The default text comes from the value in the record at setup, a default-constructed level, and
  // is shown by its name.
  EXPECT_EQ(level->get_default_str(), "debug");
  const CLI::Option* url = app.get_option_no_throw("--server-url");
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(url->get_description(), " (environment ORVANE_UPDATER_SERVER_URL)");
  EXPECT_NE(app.get_option_no_throw("--updater-channel"), nullptr);
}

// Holds one field excluded by its tag, one excluded for being const, and one that is registered
// although its tags carry surplus parts.
struct Skips {
  std::string Secret = "kept";
  const std::string Fixed = "fixed";
  std::string Shown;
  static std::vector<OptionField> OptionFields(Skips& r) {
    return {Field("Secret", r.Secret, {.env = "-", .flag = "secret"}), Field("Fixed", r.Fixed),
            Field("Shown", r.Shown, {.env = "SHOWN,ignored", .flag = "shown,s,ignored"})};
  }
};

// The "-" tag removes the field from both sources: its flag tag is ignored, and a SECRET variable
// has no effect.
TEST_F(OptionsTest, DashEnvTagAndConstFieldsAreLeftOut) {
  CLI::App app("orvane-updater");
  Skips s;
  ASSERT_OK(setup(app, &s, "", ""));
  EXPECT_EQ(app.get_option_no_throw("--secret"), nullptr);
  EXPECT_EQ(app.get_option_no_throw("--fixed"), nullptr);
  // SHOWN is not among the names SetUp clears, but setting it through SetEnv still gets it
  // restored.
  SetEnv("SECRET", "leaked");
  SetEnv("SHOWN", "from env");
  ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
  ASSERT_OK(Parse(&s));
  EXPECT_EQ(s.Secret, "kept");
  // Only the part before the first "," names the variable and the shorthand.
  EXPECT_EQ(s.Shown, "from env");
  EXPECT_EQ(app.get_option("--shown")->get_description(), " (environment SHOWN)");
  // Parses the same app a second time while SHOWN is still set, so "short" also has to win over
  // "from env".
  ASSERT_EQ(ParseArgs(app, {"-s", "short"}), std::nullopt);
  ASSERT_OK(Parse(&s));
  EXPECT_EQ(s.Shown, "short");
}

TEST_F(OptionsTest, ShorthandTagKeepsTheDerivedName) {
  CLI::App app("orvane-updater");
  AllKinds k;
  ASSERT_OK(setup(app, &k, "", ""));
  const CLI::Option* opt = app.get_option_no_throw("--verbose");
  ASSERT_NE(opt, nullptr);
  EXPECT_TRUE(opt->check_sname("v"));
  // Makes the record differ from the expected result, so a true afterwards shows that the calls
  // below wrote the field.
  k.Verbose = false;
  // A boolean flag needs no value; its presence means true.
  ASSERT_EQ(ParseArgs(app, {"-v"}), std::nullopt);
  ASSERT_OK(Parse(&k));
  EXPECT_TRUE(k.Verbose);
}

// The shorthand part "pt" has two characters, while a shorthand must be a single ASCII character.
struct LongShorthand {
  int Port = 0;
  static std::vector<OptionField> OptionFields(LongShorthand& r) {
    return {Field("Port", r.Port, {.flag = "port,pt"})};
  }
};

// Both fields claim --name, so the second registration collides with the first.
struct SameFlagTwice {
  std::string A, B;
  static std::vector<OptionField> OptionFields(SameFlagTwice& r) {
    return {Field("A", r.A, {.flag = "name"}), Field("B", r.B, {.flag = "name"})};
  }
};

// Bad tags come back as an error result from setup rather than as an exception out of CLI11.
TEST_F(OptionsTest, BadFlagNamesFailSetup) {
  CLI::App app("orvane-updater");
  LongShorthand l;
  EXPECT_EQ(ERROR_MESSAGE(setup(app, &l, "", "")),
            "flag --port: shorthand \"pt\" is more than one ASCII character");
  SameFlagTwice twice;
  // Matches just the beginning, because the rest of the text is not pinned by this test.
  EXPECT_THAT(ERROR_MESSAGE(setup(app, &twice, "", "")),
              ::testing::StartsWith("failed to add flag --name: "));
}

// ---- Precedence -------------------------------------------------------------

TEST_F(OptionsTest, FlagBeatsEnvironmentBeatsInitialValue) {
  // Each row gives the environment, the arguments and the outcome. The two empty-value rows differ
  // on purpose: an empty ServerURL is a valid text and replaces the default, while an empty level
  // is no level and makes Parse fail.
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    Strings args;
    std::optional<log::Level> level;  // nullopt: Parse fails
    // Repeats the initial value in UpdaterOptions, so rows that don't touch the URL can leave it
    // out. The failing rows give "" here, which is not compared.
    std::string server_url = "https://updates.example/";
    std::string error = {};
  } cases[] = {
      {"nothing given", {}, {}, log::Level::kDebug},
      {"environment", {{"ORVANE_UPDATER_LOG_LEVEL", "INFO"}}, {}, log::Level::kInfo},
      {"flag over environment",
       {{"ORVANE_UPDATER_LOG_LEVEL", "INFO"}},
       {"--log-level", "warn"},
       log::Level::kWarning},
      {"flag with equals sign", {}, {"--log-level=Error"}, log::Level::kError},
      {"empty text counts as set", {{"ORVANE_UPDATER_SERVER_URL", ""}}, {}, log::Level::kDebug, ""},
      {"text flag over environment",
       {{"ORVANE_UPDATER_SERVER_URL", "https://env/"}},
       {"--server-url", "https://flag/"},
       log::Level::kDebug,
       "https://flag/"},
      {"unknown level in environment",
       {{"ORVANE_UPDATER_LOG_LEVEL", "verbose"}},
       {},
       std::nullopt,
       "",
       "failed to decode ORVANE_UPDATER_LOG_LEVEL: not a valid log Level: \"verbose\""},
      {"empty level in environment",
       {{"ORVANE_UPDATER_LOG_LEVEL", ""}},
       {},
       std::nullopt,
       "",
       "failed to decode ORVANE_UPDATER_LOG_LEVEL: not a valid log Level: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, not per row, so the store and both variables have to be
    // cleared again here. Otherwise the INFO of one row would reach the next.
    ResetOptionStore();
    for (const char* name : {"ORVANE_UPDATER_LOG_LEVEL", "ORVANE_UPDATER_SERVER_URL"}) {
      UnsetEnv(name);
    }
    for (const auto& [name, value] : c.env) SetEnv(name, value);

    CLI::App app("orvane-updater");
    UpdaterOptions o;
    ASSERT_OK(setup(app, &o, "", ""));
    // Succeeds even for the rows with a bad environment value, since those fail in Parse.
    ASSERT_EQ(ParseArgs(app, c.args), std::nullopt);
    auto parsed = Parse(&o);
    if (!c.level) {
      EXPECT_EQ(ERROR_MESSAGE(parsed), c.error);
      // After a failed Parse the record's contents are not checked.
      continue;
    }
    ASSERT_OK(parsed);
    EXPECT_EQ(o.LogLevel.level(), *c.level);
    EXPECT_EQ(o.ServerURL, c.server_url);
  }
}

// Unlike a bad environment value, a bad flag value stops the command line parse itself, and the
// message starts with the flag name instead of "failed to decode".
TEST_F(OptionsTest, UnknownLevelFlagIsRejectedWhileParsing) {
  CLI::App app("orvane-updater");
  UpdaterOptions o;
  ASSERT_OK(setup(app, &o, "", ""));
  auto err = ParseArgs(app, {"--log-level", "verbose"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "--log-level: not a valid log Level: \"verbose\"");
  // Parse was not called, and the refused text must not have reached the record.
  EXPECT_EQ(o.LogLevel.level(), log::Level::kDebug);
}

TEST_F(OptionsTest, FlagsArePersistentThroughSubcommands) {
  CLI::App app("orvane-updater");
  UpdaterOptions o;
  ASSERT_OK(setup(app, &o, "", ""));
  // With fallthrough, flags written after "launch" that the subcommand doesn't know are handed to
  // the parent app. Without it they would be rejected as unexpected arguments.
  app.add_subcommand("launch", "Launch")->fallthrough();
  SetEnv("ORVANE_CHANNEL", "env");
  ASSERT_EQ(ParseArgs(app, {"launch", "--log-level", "trace", "--channel", "beta"}), std::nullopt);
  ASSERT_OK(Parse(&o));
  EXPECT_EQ(o.LogLevel.level(), log::Level::kTrace);
  EXPECT_EQ(o.Channel, "beta");
}

// Level names are read without regard to case and printed in lower case. The text is not always
// given back as typed: "warn" prints as "warning".
TEST(LogLevelTest, SetStringAndType) {
  LogLevel l;
  EXPECT_EQ(l.level(), log::Level::kDebug);
  EXPECT_EQ(l.Type(), "string");
  struct Case {
    std::string text;
    log::Level level;
    std::string shown;
  } cases[] = {
      {"panic", log::Level::kPanic, "panic"},       {"FATAL", log::Level::kFatal, "fatal"},
      {"Error", log::Level::kError, "error"},       {"warn", log::Level::kWarning, "warning"},
      {"warning", log::Level::kWarning, "warning"}, {"info", log::Level::kInfo, "info"},
      {"debug", log::Level::kDebug, "debug"},       {"trace", log::Level::kTrace, "trace"},
  };
  // One object is reused for all rows, so it ends at trace, the last row. The check after the
  // failed Set below depends on that order.
  for (const auto& c : cases) {
    ASSERT_OK(l.Set(c.text));
    EXPECT_EQ(l.level(), c.level) << c.text;
    EXPECT_EQ(l.String(), c.shown);
  }
  EXPECT_EQ(ERROR_MESSAGE(l.Set("verbose")), "not a valid log Level: \"verbose\"");
  EXPECT_EQ(l.level(), log::Level::kTrace);  // unchanged
  // A value outside the named levels is expected to print as "unknown" rather than fail.
  EXPECT_EQ(LogLevel(static_cast<log::Level>(9)).String(), "unknown");
}

// ---- Every kind -------------------------------------------------------------

TEST_F(OptionsTest, EveryKindThroughFlags) {
  // One command line covers the ways a value can be written, and repeated flags show which kinds
  // accumulate.
  CLI::App app("orvane-updater");
  AllKinds k;
  ASSERT_OK(setup(app, &k, "", ""));
  // The environment loses against every flag.
  for (const auto& name : kAllKindsEnv) SetEnv(name, "");
  // A boolean takes its value with "=", since a separate "false" would be read as an argument of
  // its own. The "-4" after --retries must be taken as a value, not a shorthand. In
  // "--limits=x=-5" the first "=" ends the flag name and the second splits key from value.
  ASSERT_EQ(ParseArgs(app, {"--verbose=false",
                            "--retries",
                            "-4",
                            "--budget",
                            "9000000000",
                            "--timeout",
                            "1h30m",
                            "--ratio",
                            "0.25",
                            "--name",
                            "flag",
                            "--tags",
                            "a,\"b,c\"",
                            "--tags",
                            "d",
                            "--labels",
                            "a=1,b=2",
                            "--labels",
                            "b=3",
                            "--limits=x=-5",
                            "--level",
                            "error"}),
            std::nullopt);
  // Also shows that an overridden variable is not decoded: the empty LEVEL set above would make
  // Parse fail if it were.
  ASSERT_OK(Parse(&k));
  EXPECT_FALSE(k.Verbose);
  EXPECT_EQ(k.Retries, -4);
  // Nine billion does not fit in 32 bits, so this checks that the 64-bit kind is not narrowed on
  // the way.
  EXPECT_EQ(k.Budget, 9000000000);
  EXPECT_EQ(k.Timeout, 90min);
  EXPECT_EQ(k.Ratio, 0.25);
  EXPECT_EQ(k.Name, "flag");
  // Flag lists are read as CSV, so the quotes keep "b,c" together. The second --tags appends "d",
  // and the initial x, y and z are gone.
  EXPECT_EQ(k.Tags, (Strings{"a", "b,c", "d"}));
  // The first --labels drops the initial entry and the second merges: b goes from 2 to 3 while a
  // stays.
  EXPECT_EQ(k.Labels, (StringMap{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(k.Limits, (Int64Map{{"x", -5}}));
  EXPECT_EQ(k.Level.level(), log::Level::kError);
}

// The same kinds decoded from variable text, including a leading plus sign, a fraction of an hour
// (1.5h is 90 minutes) and an exponent (1e3 is 1000).
TEST_F(OptionsTest, EveryKindThroughTheEnvironment) {
  CLI::App app("orvane-updater");
  AllKinds k;
  ASSERT_OK(setup(app, &k, "", ""));
  SetEnv("VERBOSE", "false");
  SetEnv("RETRIES", "+12");
  SetEnv("BUDGET", "-9000000000");
  SetEnv("TIMEOUT", "1.5h");
  SetEnv("RATIO", "1e3");
  SetEnv("NAME", "");
  // The trailing comma yields a third, empty element.
  SetEnv("TAGS", "a,b,");
  // Maps, unlike lists, do honour CSV quotes here, so "q=x,y" is one entry whose value contains a
  // comma.
  SetEnv("LABELS", "k=v,\"q=x,y\"");
  SetEnv("LIMITS", "a=1,b=-2");
  SetEnv("LEVEL", "TRACE");
  ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
  ASSERT_OK(Parse(&k));
  EXPECT_FALSE(k.Verbose);
  EXPECT_EQ(k.Retries, 12);
  EXPECT_EQ(k.Budget, -9000000000);
  EXPECT_EQ(k.Timeout, 90min);
  EXPECT_EQ(k.Ratio, 1000.0);
  EXPECT_EQ(k.Name, "");
  // A list from the environment is split at every comma, without quoting.
  EXPECT_EQ(k.Tags, (Strings{"a", "b", ""}));
  // Maps and lists from the environment replace the initial ones.
  EXPECT_EQ(k.Labels, (StringMap{{"k", "v"}, {"q", "x,y"}}));
  EXPECT_EQ(k.Limits, (Int64Map{{"a", 1}, {"b", -2}}));
  EXPECT_EQ(k.Level.level(), log::Level::kTrace);
}

// With neither flag nor variable given, Parse still writes the fields, using the values that setup
// captured.
TEST_F(OptionsTest, UntouchedFieldsKeepTheirInitialValues) {
  CLI::App app("orvane-updater");
  AllKinds k;
  ASSERT_OK(setup(app, &k, "", ""));
  // Changed after setup: Parse restores the value captured as default.
  k.Retries = 99;
  k.Tags = {"changed"};
  ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
  ASSERT_OK(Parse(&k));
  // A fresh record supplies the expected values, so the test keeps working if the initializers
  // change.
  AllKinds initial;
  EXPECT_EQ(k.Verbose, initial.Verbose);
  EXPECT_EQ(k.Retries, initial.Retries);
  EXPECT_EQ(k.Timeout, initial.Timeout);
  EXPECT_EQ(k.Tags, initial.Tags);
  EXPECT_EQ(k.Labels, initial.Labels);
  EXPECT_EQ(k.Limits, initial.Limits);
  EXPECT_EQ(k.Level, initial.Level);
  // The defaults shown in help use the same text forms as the values: a duration with its unit, a
  // map in brackets.
  EXPECT_EQ(app.get_option("--timeout")->get_default_str(), "30s");
  EXPECT_EQ(app.get_option("--labels")->get_default_str(), "[init=1]");
}

TEST_F(OptionsTest, EmptyEnvironmentGivesZeroBooleansAndNumbers) {
  CLI::App app("orvane-updater");
  AllKinds k;
  ASSERT_OK(setup(app, &k, "", ""));
  // LEVEL is left out because empty text is not a level, and TIMEOUT because an empty duration is
  // invalid. Either would make Parse fail.
  for (const char* name : {"VERBOSE", "RETRIES", "RATIO", "TAGS", "LABELS", "LIMITS"}) {
    SetEnv(name, "");
  }
  ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
  ASSERT_OK(Parse(&k));
  EXPECT_FALSE(k.Verbose);
  EXPECT_EQ(k.Retries, 0);
  EXPECT_EQ(k.Ratio, 0.0);
  // Empty text gives no elements at all, not a list holding one empty string.
  EXPECT_TRUE(k.Tags.empty());
  EXPECT_TRUE(k.Labels.empty());
  EXPECT_TRUE(k.Limits.empty());
}

// The checks depend on the field's type: 3000000000 is too big for the int behind --retries, and
// 9223372036854775808 is one more than a 64-bit integer can hold. A CSV error gives the column,
// counted from 1, so the quote in a"b is at column 2.
TEST_F(OptionsTest, BadFlagValuesAreRejectedWhileParsing) {
  struct Case {
    Strings args;
    std::string error;
  } cases[] = {
      {{"--labels", "a=1,b"}, "--labels: invalid key=value format in \"b\""},
      {{"--limits", "a=x"}, "--limits: invalid int in \"x\": parsing \"x\": invalid syntax"},
      {{"--limits", "a=9223372036854775808"},
       "--limits: invalid int in \"9223372036854775808\": parsing \"9223372036854775808\": "
       "value out of range"},
      {{"--retries", "3000000000"}, "--retries: parsing \"3000000000\": value out of range"},
      {{"--budget", "1.5"}, "--budget: parsing \"1.5\": invalid syntax"},
      {{"--verbose=maybe"}, "--verbose: parsing \"maybe\": invalid syntax"},
      {{"--timeout", "10"}, "--timeout: missing unit in duration \"10\""},
      {{"--tags", "a\"b"}, "--tags: parse error at column 2: bare \" in non-quoted field"},
  };
  for (const auto& c : cases) {
    // Each row registers the same flags again on a new app, so the registrations of the row before
    // have to go first.
    ResetOptionStore();
    CLI::App app("orvane-updater");
    AllKinds k;
    ASSERT_OK(setup(app, &k, "", ""));
    // A parse that wrongly succeeds returns nullopt, which is unequal to any error text and so
    // fails here as well.
    EXPECT_EQ(ParseArgs(app, c.args), c.error) << c.args[0];
  }
}

// The reasons match those for flags, but the prefix names the variable instead of the flag.
TEST_F(OptionsTest, BadEnvironmentValuesFailParse) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"LABELS", "a", "failed to decode LABELS: invalid key=value format in \"a\""},
      {"LIMITS", "a=x",
       "failed to decode LIMITS: invalid int in \"x\": parsing \"x\": invalid syntax"},
      {"RETRIES", "abc", "failed to decode RETRIES: parsing \"abc\": invalid syntax"},
      {"VERBOSE", "maybe", "failed to decode VERBOSE: parsing \"maybe\": invalid syntax"},
      {"TIMEOUT", "1d", "failed to decode TIMEOUT: unknown unit \"d\" in duration \"1d\""},
      {"LABELS", "\"a=1",
       "failed to decode LABELS: parse error at column 1: extraneous or missing \" in quoted "
       "field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    ResetOptionStore();
    // Removes the bad value of the row before; a leftover RETRIES of "abc" could fail Parse before
    // the row under test is reached.
    for (const auto& name : kAllKindsEnv) UnsetEnv(name);
    SetEnv(c.name, c.value);
    CLI::App app("orvane-updater");
    AllKinds k;
    ASSERT_OK(setup(app, &k, "", ""));
    // The bad variable goes unnoticed at this stage; decoding it is left to Parse.
    ASSERT_EQ(ParseArgs(app, {}), std::nullopt);
    EXPECT_EQ(ERROR_MESSAGE(Parse(&k)), c.error);
  }
}

// Tests the map flag values directly, without an app. The first Set on a value object discards the
// defaults and later ones add or overwrite keys, which is what makes a repeated flag build up a
// map.
TEST(MapValueTest, FirstSetReplacesLaterSetsMerge) {
  StringMap labels = {{"init", "1"}};
  // The value works on the caller's map rather than a copy: the Sets below are checked by looking
  // at labels.
  stringMap value(labels);
  EXPECT_EQ(value.Type(), "stringSlice");
  EXPECT_EQ(value.String(), "[init=1]");
  ASSERT_OK(value.Set("a=1,b=2"));
  ASSERT_OK(value.Set("b=3"));
  EXPECT_EQ(labels, (StringMap{{"a", "1"}, {"b", "3"}}));
  ASSERT_OK(value.Set("\"c=x,y\""));
  // Keys come out sorted, as the map stores them, and an entry with a comma is quoted so the text
  // can be read back as CSV.
  EXPECT_EQ(value.String(), "[a=1,b=3,\"c=x,y\"]");
  // A failed Set changes nothing.
  EXPECT_EQ(ERROR_MESSAGE(value.Set("d=4,e")), "invalid key=value format in \"e\"");
  // Still a, b and c. The valid "d=4" before the broken entry must not have been stored, so the
  // input is checked in full before the map changes.
  EXPECT_EQ(labels.size(), 3u);

  Int64Map limits = {{"init", 1}};
  int64Map ints(limits);
  ASSERT_OK(ints.Set("a=1,b=2"));
  ASSERT_OK(ints.Set("b=-3"));
  EXPECT_EQ(limits, (Int64Map{{"a", 1}, {"b", -3}}));
  EXPECT_EQ(ints.String(), "[a=1,b=-3]");
  // The whole text has to be a number; a leading valid part such as the 1 in "1x" is not accepted.
  EXPECT_EQ(ERROR_MESSAGE(ints.Set("a=1x")),
            "invalid int in \"1x\": parsing \"1x\": invalid syntax");
}

// Calls each hook by hand with a field and an input value. A hook either converts the value to the
// field's type inside a std::any, passes it through unchanged, or returns an error.
TEST(DecodeHookTest, MapHooksAndFlagValueHook) {
  StringMap labels;
  Int64Map limits;
  LogLevel level;
  OptionField labels_field = Field("Labels", labels);
  OptionField limits_field = Field("Limits", limits);
  OptionField level_field = Field("Level", level);

  // A list arrives already split, one entry per element. The first "=" separates key and value, so
  // "b=x=y" maps b to "x=y".
  auto from_list = StringMapHook()(labels_field, DecodeValue(Strings{"a=1", "b=x=y"}));
  ASSERT_OK(from_list);
  EXPECT_EQ(std::any_cast<StringMap>(std::get<std::any>(*from_list)),
            (StringMap{{"a", "1"}, {"b", "x=y"}}));
  // The in-place tag selects the std::any alternative explicitly, so the hook receives an any
  // holding an int, a type it cannot turn into a map.
  auto from_int = StringMapHook()(labels_field, DecodeValue(std::in_place_type<std::any>, 42));
  EXPECT_EQ(ERROR_MESSAGE(from_int), "unsupported map type int");
  // A ready-made map of the wrong value type is refused rather than converted. Just the start of
  // the type name is compared, because its full spelling depends on the standard library.
  auto other_map =
      Int64MapHook()(limits_field, DecodeValue(std::in_place_type<std::any>, StringMap{}));
  EXPECT_THAT(ERROR_MESSAGE(other_map), ::testing::StartsWith("unsupported map type std::map<"));
  // Hooks leave fields of other kinds alone.
  auto untouched = Int64MapHook()(labels_field, DecodeValue(std::string("a=x")));
  ASSERT_OK(untouched);
  EXPECT_EQ(std::get<std::string>(*untouched), "a=x");

  auto good = FlagValueHook()(level_field, DecodeValue(std::string("warn")));
  ASSERT_OK(good);
  EXPECT_EQ(std::any_cast<LogLevel>(std::get<std::any>(*good)).level(), log::Level::kWarning);
  // Refused text is passed on as a plain string instead of an error, so the hook itself does not
  // report the bad level.
  auto refused = FlagValueHook()(level_field, DecodeValue(std::string("verbose")));
  ASSERT_OK(refused);
  EXPECT_EQ(std::get<std::string>(*refused), "verbose");
}

// ---- Unsupported types ------------------------------------------------------

struct WithUnsigned {
  // Listed before the unsupported field, so a test can see what setup had done by the time it
  // failed.
  std::string Before;
  unsigned Count = 0;
  static std::vector<OptionField> OptionFields(WithUnsigned& r) {
    return {Field("Before", r.Before), Field("Count", r.Count)};
  }
};
// Lists are supported for strings; a list of int is not.
struct WithIntList {
  std::vector<int> Ports;
  static std::vector<OptionField> OptionFields(WithIntList& r) { return {Field("Ports", r.Ports)}; }
};
// The map type is supported for string and 64-bit integer values, so the bool value type is what
// gets refused here.
struct WithBoolMap {
  std::map<std::string, bool> Switches;
  static std::vector<OptionField> OptionFields(WithBoolMap& r) {
    return {Field("Switches", r.Switches)};
  }
};

// Each block has its own app, because a failed setup does not take back the flags it has already
// added.
TEST_F(OptionsTest, UnsupportedTypesFailSetup) {
  {
    CLI::App app("orvane-updater");
    WithUnsigned w;
    EXPECT_EQ(ERROR_MESSAGE(setup(app, &w, "", "")), "unsupported type unsigned int");
    // Fields before the failing one stay registered.
    EXPECT_NE(app.get_option_no_throw("--before"), nullptr);
  }
  {
    CLI::App app("orvane-updater");
    WithIntList w;
    // The allocator and namespace parts of the printed type differ between standard libraries, so
    // the match stops before them.
    EXPECT_THAT(ERROR_MESSAGE(setup(app, &w, "", "")),
                ::testing::StartsWith("unsupported type std::vector<int"));
  }
  {
    CLI::App app("orvane-updater");
    WithBoolMap w;
    EXPECT_THAT(ERROR_MESSAGE(setup(app, &w, "", "")),
                ::testing::AllOf(::testing::StartsWith("unsupported type std::map<"),
                                 ::testing::HasSubstr(", bool,")));
  }
}

TEST_F(OptionsTest, SetupNeedsARecord) {
  CLI::App app("orvane-updater");
  // A typed null pointer is needed, since a bare nullptr would not tell the templates which record
  // type is meant.
  UpdaterOptions* none = nullptr;
  EXPECT_EQ(ERROR_MESSAGE(setup(app, none, "", "")), "result must be addressable (a pointer)");
  EXPECT_EQ(ERROR_MESSAGE(Parse(none)), "result must be addressable (a pointer)");
  // A pointer to something other than a record compiles and is refused at run time.
  int plain = 0;
  EXPECT_EQ(ERROR_MESSAGE(setup(app, &plain, "", "")), "result must be a struct");
}

// ---- Nested and embedded records --------------------------------------------

struct Proxy {
  // Used as a record of its own and as a nested one, so the same fields appear under different
  // prefixes.
  std::string Host;
  int Port = 8080;
  static std::vector<OptionField> OptionFields(Proxy& r) {
    return {Field("Host", r.Host, {.desc = "proxy host"}), Field("Port", r.Port)};
  }
};

struct Common {
  std::string Region = "eu";
  static std::vector<OptionField> OptionFields(Common& r) { return {Field("Region", r.Region)}; }
};

// Covers four ways to contain a record: as a base, by value, through a raw pointer and through a
// unique_ptr. Both pointers must refer to a record before setup, which fails on null.
struct Service : Common {
  Proxy HTTPProxy;
  // Not owned: the record pointed to has to outlive every setup and Parse call on this one. Spare
  // owns its record.
  Proxy* Fallback = nullptr;
  std::unique_ptr<Proxy> Spare;
  static std::vector<OptionField> OptionFields(Service& r) {
    // A tag on a nested record replaces one prefix and leaves the other derived. The env tag gives
    // ORV_PROXY_HOST beside --http-proxy-host, and the flag tag gives --backup-port beside
    // FALLBACK_PORT. The embedded base adds no prefix.
    return {Embed(static_cast<Common&>(r)), Field("HTTPProxy", r.HTTPProxy, {.env = "ORV_PROXY"}),
            Field("Fallback", r.Fallback, {.flag = "backup"}), Field("Spare", r.Spare)};
  }
};

TEST_F(OptionsTest, NestedRecordsArePrefixedEmbeddedOnesAreNot) {
  Proxy fallback;
  Service s;
  s.Fallback = &fallback;
  s.Spare = std::make_unique<Proxy>();
  CLI::App app("orvane-updater");
  ASSERT_OK(setup(app, &s, "", ""));
  for (const char* name : {"--region", "--http-proxy-host", "--http-proxy-port", "--backup-host",
                           "--backup-port", "--spare-host", "--spare-port"}) {
    EXPECT_NE(app.get_option_no_throw(name), nullptr) << name;
  }
  EXPECT_EQ(app.get_option("--http-proxy-host")->get_description(),
            "proxy host (environment ORV_PROXY_HOST)");
  EXPECT_EQ(app.get_option("--backup-port")->get_description(), " (environment FALLBACK_PORT)");

  // These names are used by this test alone, so the fixture's SetUp does not clear them.
  for (const char* name : {"REGION", "ORV_PROXY_HOST", "FALLBACK_PORT", "SPARE_HOST"}) {
    UnsetEnv(name);
  }
  SetEnv("REGION", "us");
  SetEnv("ORV_PROXY_HOST", "proxy.local");
  SetEnv("FALLBACK_PORT", "3128");
  SetEnv("SPARE_HOST", "env-spare");
  // SPARE_HOST is set as well, so --spare-host checks that flags win inside nested records too.
  ASSERT_EQ(ParseArgs(app, {"--spare-host", "flag-spare", "--http-proxy-port", "1080"}),
            std::nullopt);
  ASSERT_OK(Parse(&s));
  EXPECT_EQ(s.Region, "us");
  EXPECT_EQ(s.HTTPProxy.Host, "proxy.local");
  EXPECT_EQ(s.HTTPProxy.Port, 1080);
  // Read from the local variable rather than through s, which shows that Parse wrote through the
  // pointer.
  EXPECT_EQ(fallback.Port, 3128);
  EXPECT_EQ(fallback.Host, "");
  EXPECT_EQ(s.Spare->Host, "flag-spare");
}

// Errors from inside a nested record are wrapped with its type, once per way of nesting; an
// embedded base is reported without a type name.
TEST_F(OptionsTest, NestedFailuresNameTheRecord) {
  Service s;  // Fallback and Spare refer to nothing
  CLI::App app("orvane-updater");
  // Fallback comes before Spare in the field list, so its raw pointer type is the one named. The
  // pattern has to match the whole message, and ".*" takes up the namespace in front of Proxy.
  EXPECT_THAT(ERROR_MESSAGE(setup(app, &s, "", "")),
              ::testing::MatchesRegex("failed to setup struct pointer .*Proxy\\*: result must be "
                                      "addressable \\(a pointer\\)"));

  struct Outer {
    WithUnsigned Inner;
    static std::vector<OptionField> OptionFields(Outer& r) { return {Field("Inner", r.Inner)}; }
  } outer;
  CLI::App app2("orvane-updater");
  EXPECT_THAT(ERROR_MESSAGE(setup(app2, &outer, "", "")),
              ::testing::MatchesRegex(
                  "failed to setup struct .*WithUnsigned: unsupported type unsigned int"));

  struct Embeds : WithUnsigned {
    static std::vector<OptionField> OptionFields(Embeds& r) {
      return {Embed(static_cast<WithUnsigned&>(r))};
    }
  } embeds;
  CLI::App app3("orvane-updater");
  EXPECT_EQ(ERROR_MESSAGE(setup(app3, &embeds, "", "")),
            "failed to setup embedded struct: unsupported type unsigned int");
}

// Adds a Validate method, which Parse calls on the record and whose error it returns.
struct Validated {
  int Workers = 1;
  static std::vector<OptionField> OptionFields(Validated& r) {
    return {Field("Workers", r.Workers)};
  }
  // Sees the decoded values, not the initial ones: Workers starts at a valid 1 and is refused
  // after becoming 0.
  [[nodiscard]] Result<> Validate() const {
    if (Workers < 1) return Fail(Errorf("workers must be at least 1"));
    return {};
  }
};

TEST_F(OptionsTest, ParseValidatesTheRecord) {
  CLI::App app("orvane-updater");
  Validated v;
  ASSERT_OK(setup(app, &v, "", ""));
  // Zero is a well-formed int, so the command line is accepted; the range rule belongs to
  // Validate.
  ASSERT_EQ(ParseArgs(app, {"--workers", "0"}), std::nullopt);
  EXPECT_EQ(ERROR_MESSAGE(Parse(&v)), "workers must be at least 1");
}

// The two prefixes are separate arguments, environment first. "ORVANE" is joined with "_" to give
// ORVANE_HOST, and "orvane" with "-" to give --orvane-host.
TEST_F(OptionsTest, PrefixesApplyToEveryName) {
  CLI::App app("orvane-updater");
  Proxy p;
  ASSERT_OK(setup(app, &p, "ORVANE", "orvane"));
  const CLI::Option* host = app.get_option_no_throw("--orvane-host");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->get_description(), "proxy host (environment ORVANE_HOST)");
  SetEnv("ORVANE_PORT", "99");
  ASSERT_EQ(ParseArgs(app, {"--orvane-host", "h"}), std::nullopt);
  // Parse takes the environment prefix as its own argument and is given the one setup had. The
  // flag prefix is not passed again.
  ASSERT_OK(Parse(&p, "ORVANE"));
  EXPECT_EQ(p.Host, "h");
  EXPECT_EQ(p.Port, 99);
}

// ---- Durations and CSV ------------------------------------------------------

TEST(DurationTest, ParsesUnitsFractionsAndSigns) {
  // A number needs a unit, except for a plain "0". Digits may be missing on one side of the point
  // but not on both, and both Unicode forms of the micro sign are read. The lowest value has a
  // magnitude one above the highest, so the range check has to take the sign into account.
  struct Case {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"1h30m", 90min},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"-2s", -2s},
      {"+5m", 5min},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"2ns", 2ns},
      {"0", 0ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_OK(d);
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // 9223372036854775808ns is one past the maximum, and 3000000h exceeds the limit of about 2562047
  // hours. Both have to be reported rather than wrap around.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"1", "missing unit in duration \"1\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      {"3000000h", "invalid duration \"3000000h\""},
  };
  for (const auto& b : bad) EXPECT_EQ(ERROR_MESSAGE(ParseDuration(b.text)), b.error);
}

// Below one second a single unit is used, with a fraction if needed; from one second on, the text
// is split into hours, minutes and seconds. Once a larger unit appears the smaller ones stay even
// when zero, so 90 minutes print as "1h30m0s".
TEST(DurationTest, FormatsTheShortestForm) {
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},     {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},   {-2s, "-2s"},     {90s, "1m30s"},
      {90min, "1h30m0s"}, {1500ms, "1.5s"}, {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    // Reading the text back must give the same count of nanoseconds. The lowest value is the hard
    // case, since its nine decimals have to be added exactly.
    auto back = ParseDuration(c.text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

// Empty text is a record with no fields, while "a," has two. Spaces are kept as part of a field, a
// doubled quote inside quotes stands for one, and a line end after the record is dropped.
TEST(CsvTest, ReadsOneRecord) {
  struct Case {
    std::string text;
    Strings fields;
  } cases[] = {
      {"", {}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"two\nlines\"", {"two\nlines"}},
      {"a,b\r\n", {"a", "b"}},
      {" a , b", {" a ", " b"}},
  };
  for (const auto& c : cases) {
    auto got = readAsCSV(c.text);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.fields) << c.text;
  }
  // Columns count from 1 and point at the cause: in "a"b it is the b after the closing quote,
  // column 4; in x,"abc it is the quote that is never closed, column 3.
  struct Bad {
    std::string text, error;
  } bad[] = {
      {"a\"b", "parse error at column 2: bare \" in non-quoted field"},
      {"\"a\"b", "parse error at column 4: extraneous or missing \" in quoted field"},
      {"x,\"abc", "parse error at column 3: extraneous or missing \" in quoted field"},
      // A second record would be dropped without a word otherwise.
      {"a=1\nb=2", "parse error at column 5: more than one record"},
  };
  for (const auto& b : bad) EXPECT_EQ(ERROR_MESSAGE(readAsCSV(b.text)), b.error) << b.text;
}

// Writing and reading have to be inverses for fields with commas, quotes, line breaks and leading
// spaces.
TEST(CsvTest, WritesWhatItReadsBack) {
  // The last two lists must give different texts. A single empty field cannot be written as empty
  // text, because that reads back as no fields.
  for (const Strings& fields :
       {Strings{"plain", "a,b", "q\"uote", " lead", "", "two\nlines"}, Strings{""}, Strings{}}) {
    std::string text = writeAsCSV(fields);
    auto back = readAsCSV(text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, fields) << text;
  }
  // Fields are quoted just where needed: "a" stays bare, "b,c" gets quotes for its comma, and the
  // quote inside the last field is doubled.
  EXPECT_EQ(writeAsCSV({"a", "b,c", "d\"e"}), "a,\"b,c\",\"d\"\"e\"");
}

}  // namespace
}  // namespace orvane::common
