// Binds a record of options to command-line flags and environment variables.
//
// A record declares its options once, as fields with initial values, and lists
// them in a table: a static member or a free function (found by argument-dependent
// lookup) `std::vector<OptionField> OptionFields(Record&)` built from Field() and
// Embed() entries:
//
//   struct ServerOptions {
//     common::LogLevel LogLevel;
//     std::string ServerURL = "https://example.invalid";
//     static std::vector<OptionField> OptionFields(ServerOptions& r) {
//       return {Field("LogLevel", r.LogLevel, {.env = "APP_LOG_LEVEL", .desc = "the level"}),
//               Field("ServerURL", r.ServerURL, {.flag = "server-url,s"})};
//     }
//   };
//
// setup() registers one flag per field on a CLI11 App and ties the flag, an
// environment variable and the field's value at that moment together in a
// process-wide option store. After the command line is parsed, Parse() writes the
// winning value of every option into the record: a flag given on the command line,
// else the environment variable (also when present but empty), else the value the
// field had at setup().
//
// Names come from the tags or, when a tag is absent, from the field name's words
// (split): "MaxRetryCount" gives the flag max-retry-count and the variable
// MAX_RETRY_COUNT. A nested record (a field, or a pointer or smart pointer to one)
// gets no flag of its own: its fields are named with the outer names as prefixes,
// "<outer env>_<inner env>" and "<outer flag>-<inner flag>", and are read back under
// the same names. An embedded record (Embed(), e.g. of a base class) adds its fields
// as if they were the enclosing record's own.
//
// Field types: bool, int, std::int64_t, std::chrono::nanoseconds, double,
// std::string, std::vector<std::string>, std::map<std::string, std::string>,
// std::map<std::string, std::int64_t>, any FlagValue type (such as LogLevel), and
// records. Any other type makes setup() fail with "unsupported type <name>"; a
// const field is left out, as it cannot be written.
//
// The record (and every record it refers to) must outlive the App and the last
// Parse(). setup() and Parse() run on the start-up thread.
#pragma once

#include <any>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "errors/error.h"

namespace CLI {
class App;
}  // namespace CLI

namespace orvane::common {

// The three tags of a field; an empty tag means "derive it from the field name".
struct FieldTags {
  // Name of the option in the store and of its environment variable; only the part
  // before the first "," counts. Exactly "-" leaves the field out altogether.
  std::string_view env;
  // Long flag name, optionally "," and a one-letter shorthand; ",x" keeps the
  // derived name and adds the shorthand.
  std::string_view flag;
  // Help text; " (environment NAME)" is appended to it.
  std::string_view desc;
};

// A type that a flag can set through the value itself: Set parses a text into it,
// String shows it, Type names its kind for the help text.
template <class T>
concept FlagValue = std::semiregular<T> && requires(T& v, const T& c, std::string_view text) {
  { v.Set(text) } -> std::same_as<Result<>>;
  { c.String() } -> std::convertible_to<std::string>;
  { c.Type() } -> std::convertible_to<std::string>;
};

enum class FieldKind {
  kReadOnly,  // a const field: skipped
  kBool,
  kInt,
  kInt64,
  kDuration,
  kDouble,
  kString,
  kStrings,
  kStringMap,
  kInt64Map,
  kFlagValue,
  kRecord,
  kRecordRef,
  kEmbedded,
  kUnsupported,
};

struct OptionField;

namespace options_internal {

// What the binder needs to do with a field without knowing its type. Entries that
// do not apply to the field's kind are null.
struct FieldOps {
  std::any (*get)(const void* field) = nullptr;
  bool (*put)(void* field, const std::any& value) = nullptr;  // false: another type
  // Flag values.
  Result<> (*set)(void* field, std::string_view text) = nullptr;
  std::string (*string)(const void* field) = nullptr;
  std::string (*type)(const void* field) = nullptr;
  Result<std::any> (*parse)(std::string_view text) = nullptr;  // Set on a fresh value
  // Records; for references, `deref` gives the referred record (or null) and the
  // other two work on that.
  void* (*deref)(void* field) = nullptr;
  std::vector<OptionField> (*fields)(void* record) = nullptr;
  Result<> (*validate)(const void* record) = nullptr;
};

}  // namespace options_internal

// One entry of a record's table. Made by Field() and Embed().
struct OptionField {
  std::string name;  // the field's name in the source, for derived names
  std::string env;
  std::string flag;
  std::string desc;
  FieldKind kind = FieldKind::kUnsupported;
  std::string type_name;  // for error messages
  void* target = nullptr;
  const options_internal::FieldOps* ops = nullptr;
};

namespace options_internal {

template <class R>
concept HasMemberTable = requires(R& r) {
  { R::OptionFields(r) } -> std::same_as<std::vector<OptionField>>;
};
template <class R>
concept HasFreeTable = requires(R& r) {
  { OptionFields(r) } -> std::same_as<std::vector<OptionField>>;
};

}  // namespace options_internal

// A record whose fields can be bound: it has a table.
template <class R>
concept OptionsRecord = std::is_class_v<R> &&
    (options_internal::HasMemberTable<R> || options_internal::HasFreeTable<R>);

namespace options_internal {

std::string DemangledName(const std::type_info& type);

template <class R>
std::vector<OptionField> FieldsOf(R& record) {
  if constexpr (HasMemberTable<R>) {
    return R::OptionFields(record);
  } else {
    return OptionFields(record);
  }
}

template <class T>
struct RecordRef : std::false_type {};
template <class R>
struct RecordRef<R*> : std::bool_constant<OptionsRecord<R>> {
  using Record = R;
  static R* Get(R* p) { return p; }
};
template <class R>
struct RecordRef<std::unique_ptr<R>> : std::bool_constant<OptionsRecord<R>> {
  using Record = R;
  static R* Get(const std::unique_ptr<R>& p) { return p.get(); }
};
template <class R>
struct RecordRef<std::shared_ptr<R>> : std::bool_constant<OptionsRecord<R>> {
  using Record = R;
  static R* Get(const std::shared_ptr<R>& p) { return p.get(); }
};

template <class T>
constexpr FieldKind KindOf() {
  using std::same_as;
  using Kind = FieldKind;
  if constexpr (same_as<T, bool>) {
    return Kind::kBool;
  } else if constexpr (same_as<T, int>) {
    return Kind::kInt;
  } else if constexpr (same_as<T, std::int64_t>) {
    return Kind::kInt64;
  } else if constexpr (same_as<T, std::chrono::nanoseconds>) {
    return Kind::kDuration;
  } else if constexpr (same_as<T, double>) {
    return Kind::kDouble;
  } else if constexpr (same_as<T, std::string>) {
    return Kind::kString;
  } else if constexpr (same_as<T, std::vector<std::string>>) {
    return Kind::kStrings;
  } else if constexpr (same_as<T, std::map<std::string, std::string>>) {
    return Kind::kStringMap;
  } else if constexpr (same_as<T, std::map<std::string, std::int64_t>>) {
    return Kind::kInt64Map;
  } else if constexpr (FlagValue<T>) {
    return Kind::kFlagValue;
  } else if constexpr (OptionsRecord<T>) {
    return Kind::kRecord;
  } else if constexpr (RecordRef<T>::value) {
    return Kind::kRecordRef;
  } else {
    return Kind::kUnsupported;
  }
}

template <class R>
constexpr void AddRecordOps(FieldOps& ops) {
  ops.fields = [](void* r) { return FieldsOf(*static_cast<R*>(r)); };
  if constexpr (requires(const R& r) {
                  { r.Validate() } -> std::same_as<Result<>>;
                }) {
    ops.validate = [](const void* r) { return static_cast<const R*>(r)->Validate(); };
  }
}

template <class T>
constexpr FieldOps MakeOps() {
  FieldOps ops;
  constexpr FieldKind kind = KindOf<T>();
  if constexpr (kind != FieldKind::kRecord && kind != FieldKind::kRecordRef &&
                kind != FieldKind::kUnsupported) {
    ops.get = [](const void* f) { return std::any(*static_cast<const T*>(f)); };
    ops.put = [](void* f, const std::any& v) {
      const T* p = std::any_cast<T>(&v);
      if (p == nullptr) return false;
      *static_cast<T*>(f) = *p;
      return true;
    };
  }
  if constexpr (kind == FieldKind::kFlagValue) {
    ops.set = [](void* f, std::string_view text) { return static_cast<T*>(f)->Set(text); };
    ops.string = [](const void* f) { return std::string(static_cast<const T*>(f)->String()); };
    ops.type = [](const void* f) { return std::string(static_cast<const T*>(f)->Type()); };
    ops.parse = [](std::string_view text) -> Result<std::any> {
      T fresh{};
      if (auto r = fresh.Set(text); !r) return Fail(r.error());
      return std::any(std::move(fresh));
    };
  } else if constexpr (kind == FieldKind::kRecord) {
    AddRecordOps<T>(ops);
  } else if constexpr (kind == FieldKind::kRecordRef) {
    ops.deref = [](void* f) -> void* { return RecordRef<T>::Get(*static_cast<T*>(f)); };
    AddRecordOps<typename RecordRef<T>::Record>(ops);
  }
  return ops;
}

template <class T>
inline constexpr FieldOps kOps = MakeOps<T>();

[[nodiscard]] Result<> SetupRecord(CLI::App& flags, const OptionField& record,
                                   std::string_view env_prefix, std::string_view flag_prefix);
[[nodiscard]] Result<> ParseRecord(const OptionField& record, std::string_view env_prefix);

template <class R>
OptionField RecordField(R& record, FieldKind kind) {
  OptionField f;
  f.name = DemangledName(typeid(R));
  f.kind = OptionsRecord<R> ? kind : FieldKind::kUnsupported;
  f.type_name = f.name;
  f.target = &record;
  f.ops = &kOps<R>;
  return f;
}

}  // namespace options_internal

// A table entry for `field`, named `name` as in the source.
template <class T>
[[nodiscard]] OptionField Field(std::string_view name, T& field, FieldTags tags = {}) {
  using U = std::remove_cv_t<T>;
  OptionField f;
  f.name = name;
  f.env = tags.env;
  f.flag = tags.flag;
  f.desc = tags.desc;
  f.kind = std::is_const_v<T> ? FieldKind::kReadOnly : options_internal::KindOf<U>();
  f.type_name = options_internal::DemangledName(typeid(U));
  f.target = const_cast<void*>(static_cast<const void*>(std::addressof(field)));
  f.ops = &options_internal::kOps<U>;
  return f;
}

// A table entry that adds `record`'s fields as the enclosing record's own (no
// prefixes of its own); typically a base class: Embed(static_cast<Base&>(r)).
template <class R>
[[nodiscard]] OptionField Embed(R& record) {
  return options_internal::RecordField(record, FieldKind::kEmbedded);
}

// Registers a flag for every field of `record` on `flags` (the root command; its
// subcommands reach the flags through fallthrough) and binds each to the option
// store: the environment variable, the field's current value as default, the flag.
// Prefixes, when not empty, go in front of every environment name ("_") and flag
// name ("-"). The first error ends setup; fields handled before it stay registered.
template <class R>
[[nodiscard]] Result<> setup(CLI::App& flags, R* record, std::string_view env_prefix,
                             std::string_view flag_prefix) {
  if (record == nullptr) return Fail(Errorf("result must be addressable (a pointer)"));
  if constexpr (!OptionsRecord<R>) {
    return Fail(Errorf("result must be a struct"));
  } else {
    return options_internal::SetupRecord(
        flags, options_internal::RecordField(*record, FieldKind::kRecord), env_prefix, flag_prefix);
  }
}

// Fills `record` from the store after the command line has been parsed; then runs
// `Result<> Validate() const` of every record that has one. Decoding and validation
// errors are returned as they are. `env_prefix` must be the one given to setup().
template <class R>
[[nodiscard]] Result<> Parse(R* record, std::string_view env_prefix = "") {
  if (record == nullptr) return Fail(Errorf("result must be addressable (a pointer)"));
  if constexpr (!OptionsRecord<R>) {
    return Fail(Errorf("result must be a struct"));
  } else {
    return options_internal::ParseRecord(options_internal::RecordField(*record, FieldKind::kRecord),
                                         env_prefix);
  }
}

// Forgets every key of the process-wide option store; for tests.
void ResetOptionStore();

// The words of a field name: runs of lower-case letters, upper-case letters, digits
// and other characters, with an upper-case letter that starts a lower-case word
// moved to that word ("PDFLoader" gives PDF, Loader; "Int64Map" gives Int, 64, Map).
// A name that is not valid UTF-8 is one word.
[[nodiscard]] std::vector<std::string> split(std::string_view name);

// Splits every item at its first "=" into key and value.
[[nodiscard]] Result<std::map<std::string, std::string>> readAsMap(
    const std::vector<std::string>& items);
// Parses every value as a base-10 signed 64-bit integer.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> convertToInt64Map(
    const std::map<std::string, std::string>& map);

// Flag value of a map from text to text: comma-separated key=value items. The first
// Set replaces the map the field started with; later ones add to it.
class stringMap {
 public:
  explicit stringMap(std::map<std::string, std::string>& value) : value_(&value) {}
  [[nodiscard]] Result<> Set(std::string_view text);
  [[nodiscard]] std::string String() const;  // "[k=v,...]"
  [[nodiscard]] std::string Type() const { return "stringSlice"; }

 private:
  std::map<std::string, std::string>* value_;
  bool changed_ = false;
};

// The same for a map from text to 64-bit integer; values are decimal.
class int64Map {
 public:
  explicit int64Map(std::map<std::string, std::int64_t>& value) : value_(&value) {}
  [[nodiscard]] Result<> Set(std::string_view text);
  [[nodiscard]] std::string String() const;
  [[nodiscard]] std::string Type() const { return "stringSlice"; }

 private:
  std::map<std::string, std::int64_t>* value_;
  bool changed_ = false;
};

// A value on its way from the store into a field: a text (an environment
// variable), a list of texts, or a value of some type (a flag's or default value,
// or what a hook made). Construct the std::any alternative explicitly.
using DecodeValue = std::variant<std::string, std::vector<std::string>, std::any>;

// One step of the decoder: turns a value into one closer to the field's type, or
// passes it on unchanged. Parse applies, in this order: text to time span, text to
// list (split at ","), FlagValueHook, StringMapHook, Int64MapHook.
using DecodeHook = std::function<Result<DecodeValue>(const OptionField& field, DecodeValue value)>;

// For a FlagValue field and a text: a fresh value Set from the text, or the text
// unchanged when Set refuses it.
[[nodiscard]] DecodeHook FlagValueHook();
// For a map-from-text-to-text field: a list of key=value items or a CSV text
// becomes the map; a map passes; any other value is "unsupported map type <type>".
[[nodiscard]] DecodeHook StringMapHook();
// The same for a map from text to 64-bit integer.
[[nodiscard]] DecodeHook Int64MapHook();

}  // namespace orvane::common
