#include <google/protobuf/util/message_differencer.h>

#include "proto/updater/json.h"
#include "proto/updater/validate.h"
#include "support/test_support.h"

namespace orvane::proto::updater {
namespace {

using ::testing::HasSubstr;

File MakeFile(std::int64_t size, std::string url) {
  File f;
  f.set_size(size);
  f.set_url(std::move(url));
  return f;
}

TEST(ValidateTest, EveryMessageValidates) {
  BuildInfo empty_build;
  BuildInfo full_build;
  full_build.set_version("1.2.3");
  *full_build.mutable_archive_file() = MakeFile(10, "https://h/a.zip");
  *full_build.mutable_archive_patch_file() = MakeFile(-1, "");
  *full_build.mutable_signature_file() = MakeFile(0, "x");
  Patch patch;
  *patch.mutable_default_file() = MakeFile(1, "u");
  UpgradePath path;
  *path.add_patches() = patch;
  path.add_patches();
  UpgradePathRequest request;
  request.set_from_version("..");

  EXPECT_OK(Validate(empty_build));
  EXPECT_OK(Validate(full_build));
  EXPECT_OK(Validate(Patch()));
  EXPECT_OK(Validate(patch));
  EXPECT_OK(Validate(UpgradePath()));
  EXPECT_OK(Validate(path));
  EXPECT_OK(Validate(MakeFile(-5, "not a url")));
  EXPECT_OK(Validate(GetLatestVersionRequest()));
  EXPECT_OK(Validate(request));
  EXPECT_OK(Validate(GetVersionInfoRequest()));
  EXPECT_OK(Validate(InstallationInfo()));
}

TEST(ValidationErrorTest, RecordsReadAsTheirMessages) {
  const Error inner = Errorf("size must be positive");
  struct Case {
    std::shared_ptr<ValidationError> record;
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::make_shared<BuildInfoValidationError>(
           "ArchiveFile", "embedded message failed validation", inner, false),
       "BuildInfoValidationError",
       "invalid BuildInfo.ArchiveFile: embedded message failed validation | caused by: size "
       "must be positive"},
      {std::make_shared<PatchValidationError>("OptimizedFile", "value is required", std::nullopt,
                                              false),
       "PatchValidationError", "invalid Patch.OptimizedFile: value is required"},
      {std::make_shared<UpgradePathValidationError>("Patches[3]", "bad", std::nullopt, true),
       "UpgradePathValidationError", "invalid key for UpgradePath.Patches[3]: bad"},
      {std::make_shared<BuildInfoValidationError>("SignatureFile", "r", inner, true),
       "BuildInfoValidationError",
       "invalid key for BuildInfo.SignatureFile: r | caused by: size must be positive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record->Error(), c.text);
    EXPECT_EQ(c.record->ErrorName(), c.name);
    EXPECT_EQ(c.record->TypeName(), c.name);
  }
  const auto& first = *cases[0].record;
  EXPECT_EQ(first.Field(), "ArchiveFile");
  EXPECT_EQ(first.Reason(), "embedded message failed validation");
  ASSERT_TRUE(first.Cause().has_value());
  EXPECT_EQ(first.Cause()->Message(), "size must be positive");
  EXPECT_FALSE(first.Key());
  EXPECT_FALSE(cases[1].record->Cause().has_value());
  EXPECT_TRUE(cases[2].record->Key());
}

TEST(ValidationErrorTest, FoundInsideWrappedErrors) {
  Error e = MakeValidationError(PatchValidationError(
      "DefaultFile", "embedded message failed validation", Errorf("inner"), false));
  EXPECT_EQ(e.Message(),
            "invalid Patch.DefaultFile: embedded message failed validation | "
            "caused by: inner");
  EXPECT_EQ(e.TypeName(), "PatchValidationError");
  Error wrapped = Wrap(e, "failed to check patch");
  const auto* record = wrapped.Find<PatchValidationError>();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Field(), "DefaultFile");
  EXPECT_EQ(wrapped.Find<BuildInfoValidationError>(), nullptr);
  EXPECT_NE(wrapped.Find<ValidationError>(), nullptr);
}

// Decodes `json` and returns the message's debug text, or "error: <message>".
template <class M>
std::string Decoded(std::string_view json) {
  M m;
  if (auto r = DecodeJson(json, m); !r) return "error: " + r.error().Message();
  return m.ShortDebugString();
}

TEST(DecodeJsonTest, LenientProtobufMapping) {
  struct Case {
    const char* json;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"version":"1.0","archiveFile":{"size":5,"url":"u"}})",
       R"(version: "1.0" archive_file { size: 5 url: "u" })"},
      {R"({"version":"1.0","archive_file":{"size":5}})",
       R"(version: "1.0" archive_file { size: 5 })"},
      // Unknown members of any shape are ignored, at any level.
      {R"({"extra":{"deep":[1,{"x":null}]},"version":"v","signatureFile":{"sha":"z","size":1}})",
       R"(version: "v" signature_file { size: 1 })"},
      // 64-bit integers as numbers or decimal strings.
      {R"({"archiveFile":{"size":"9007199254740993"}})",
       R"(archive_file { size: 9007199254740993 })"},
      {R"({"archiveFile":{"size":9007199254740993}})",
       R"(archive_file { size: 9007199254740993 })"},
      {R"({"archiveFile":{"size":"-42"}})", R"(archive_file { size: -42 })"},
      // Both names: the lowerCamel one wins wherever it stands, and is not merged.
      {R"({"archive_file":{"size":1,"url":"a"},"archiveFile":{"size":2}})",
       R"(archive_file { size: 2 })"},
      {R"({"archiveFile":{"size":2},"archive_file":{"size":1,"url":"a"}})",
       R"(archive_file { size: 2 })"},
      {R"({"archivePatchFile":null,"archive_patch_file":{"size":1}})", ""},
      // null leaves a field unset.
      {R"({"version":null,"archiveFile":null,"signatureFile":{"size":null}})",
       R"(signature_file { })"},
      // Only the first value counts.
      {R"({"version":"1"} trailing garbage {)", R"(version: "1")"},
      {R"(  {"version":"1"}{"version":"2"})", R"(version: "1")"},
      {"{\"version\":\"a}\\\"{[\"}]]]", R"(version: "a}\"{[")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded<BuildInfo>(c.json), c.want) << c.json;
}

TEST(DecodeJsonTest, NamesInsideListsFollowTheSameRules) {
  EXPECT_EQ(Decoded<UpgradePath>("{}"), "");
  EXPECT_EQ(
      Decoded<UpgradePath>(
          R"({"patches":[{"version":"2","optimizedFile":{"size":3},"optimized_file":{"size":9}},)"
          R"({"version":"3","default_file":{"size":"7"},"defaultFile":null}]})"),
      R"(patches { version: "2" optimized_file { size: 3 } } patches { version: "3" })");
  UpgradePath path;
  ASSERT_OK(DecodeJson(R"({"patches":[{"version":"2"}]})", path));
  EXPECT_FALSE(path.patches(0).has_default_file());
  EXPECT_FALSE(path.patches(0).has_optimized_file());
}

TEST(DecodeJsonTest, AbsentFileIsNotAnEmptyFile) {
  BuildInfo b;
  ASSERT_OK(DecodeJson(R"({"version":"1","archiveFile":{}})", b));
  EXPECT_TRUE(b.has_archive_file());
  EXPECT_FALSE(b.has_archive_patch_file());
  EXPECT_FALSE(b.has_signature_file());
}

TEST(DecodeJsonTest, Failures) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {R"({"version":)", "syntax error"},
      {R"({"version":"1")", "syntax error"},
      {"garbage", "syntax error"},
      {R"({"version":5})", "version"},
      {R"({"archiveFile":{"size":"1e3"}})", "1e3"},
      {R"({"archiveFile":{"size":1.5}})", "size"},
      {"[]", "Root element must be a message"},
      {std::string(101, '[') + std::string(101, ']'), "JSON value nested deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    BuildInfo b;
    b.set_version("stale");
    auto r = DecodeJson(c.json, b);
    ASSERT_FALSE(r) << c.json;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.json;
    EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("json.exception"))) << c.json;
  }
}

TEST(JsonValueScannerTest, FindsTheEndFedByteByByte) {
  struct Case {
    std::string stream;
    std::size_t end;  // length of the first value with the whitespace before it
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,{"b":"}"}]} rest)", 19},
      {R"( ["x\\",  "y\""] [)", 16},
      {R"("str\"ing" more)", 10},
      {"12345 6", 5},
      {"true,", 4},
      {"{}{}", 2},
  };
  for (const Case& c : cases) {
    JsonValueScanner s;
    std::size_t taken = 0;
    for (char ch : c.stream) {
      std::size_t n = s.Feed(std::string_view(&ch, 1));
      taken += n;
      if (s.Done()) break;
      EXPECT_EQ(n, 1u);
    }
    EXPECT_TRUE(s.Done()) << c.stream;
    EXPECT_EQ(taken, c.end) << c.stream;
  }
  // A bare number ends with its input.
  JsonValueScanner number;
  EXPECT_EQ(number.Feed("  42"), 4u);
  EXPECT_FALSE(number.Done());
  number.Finish();
  EXPECT_TRUE(number.Done());
  // An unfinished object stays unfinished.
  JsonValueScanner open;
  EXPECT_EQ(open.Feed(R"({"a":"})"), 7u);
  open.Finish();
  EXPECT_FALSE(open.Done());
  JsonValueScanner blank;
  blank.Feed("   ");
  blank.Finish();
  EXPECT_TRUE(blank.Empty());
}

}  // namespace
}  // namespace orvane::proto::updater
