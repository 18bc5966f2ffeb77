/*
 * Turns records of option fields into command-line flags, environment bindings and defaults, and
 * later fills the same records from the source that has a value. SetupRecord walks a record,
 * registers its flag-kind fields with CLI11 and enters each under its environment name in one
 * process-wide store. ParseRecord repeats the walk, looks each field up by that name, runs the
 * value through the hooks and assigns it. The command line has to be parsed between the two, since
 * the store consults flag state and environment only when ParseRecord asks. Both walks need the
 * same environment prefix, or the lookups find nothing and fields stay as they are.
 */
#include "common/options.h"

#include <cxxabi.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "common/csv.h"
#include "common/duration.h"
#include "platform/letter_case.h"

namespace orvane::common {
namespace options_internal {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so the deleter has to be free rather than delete.
  // When it fails, the mangled name is returned instead.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace options_internal

namespace {

using options_internal::FieldOps;

// The %q form of messages.
std::string Quoted(std::string_view s) { return fmt::format("{:?}", s); }

// ---- Characters -------------------------------------------------------------

// Decodes well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
std::optional<std::u32string> DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte gives the sequence length. C0 and C1 could only start overlong forms and F5
    // upwards would pass U+10FFFF, so they get 0, as do stray continuation bytes.
    std::size_t n = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    // The length check comes before any continuation byte is read, so a sequence cut off at the
    // end of the text is refused without reading past it.
    if (n == 0 || i + n > s.size()) return std::nullopt;
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. C3 A9: C3
    // & 1F is 3, then 3 << 6 | 29 gives E9.
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Catches what the lead byte alone can't show: E0 80 80 has a valid shape but decodes to 0,
    // which is below 0x800 and so overlong.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out += cp;
    i += n;
  }
  return out;
}

// The reverse of DecodeUtf8 for one code point: E9 becomes C3 A9. It does not check for surrogates
// or values past U+10FFFF, so callers must pass valid code points.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library counts only 0-9 as digits; these are the Unicode decimal digits.
constexpr std::pair<char32_t, char32_t> kDecimalDigits[] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};

// Both ends of a range are inclusive. The range from 0x1D7CE holds five runs of ten digits, so a
// position within a range is not always the digit's value.
bool IsDecimalDigit(char32_t c) {
  return std::ranges::any_of(kDecimalDigits,
                             [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Title-case letters count as both in the system's tables and as neither here.
bool IsUpper(char32_t c) { return platform::IsUpperCase(c) && !platform::IsLowerCase(c); }
// The same exclusion as in IsUpper. A letter that both system tables claim is therefore neither,
// and split puts it in its "other" class.
bool IsLower(char32_t c) { return platform::IsLowerCase(c) && !platform::IsUpperCase(c); }

// Maps one code point to one code point, though the byte length may change. The option store folds
// its keys with this, so lookups have to use the same function.
std::string MapCase(std::string_view s, bool upper) {
  // Names are nearly always ASCII: no need to load the UTF-8 tables for them.
  if (std::ranges::all_of(s, [](unsigned char c) { return c < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto runes = DecodeUtf8(s);
  std::string out;
  // Text that is not valid UTF-8 is mapped byte by byte through the C library. The loop variable
  // is unsigned because toupper and tolower are undefined for negative values other than EOF.
  if (!runes) {
    for (unsigned char c : s) {
      out += static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    }
    return out;
  }
  for (char32_t c : *runes) {
    AppendUtf8(out, upper ? platform::ToUpperCase(c) : platform::ToLowerCase(c));
  }
  return out;
}

std::string ToUpper(std::string_view s) { return MapCase(s, true); }
std::string ToLower(std::string_view s) { return MapCase(s, false); }

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += sep;
    out += words[i];
  }
  return out;
}

// ---- Texts to values --------------------------------------------------------

Error Syntax(std::string_view text) { return Errorf("parsing {}: invalid syntax", Quoted(text)); }

// Letter case is ignored but blanks are not trimmed, and an empty text is a syntax error. Assign
// handles the empty text itself before calling this.
Result<bool> ParseBool(std::string_view text) {
  std::string lower = ToLower(text);
  if (lower == "1" || lower == "t" || lower == "true") return true;
  if (lower == "0" || lower == "f" || lower == "false") return false;
  return Fail(Syntax(text));
}

// Reads the whole text as one number of type T, integers in base 10. Blanks and trailing
// characters are refused: for "12x" from_chars stops at the x, so r.ptr is not the end.
template <class T>
Result<T> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes "-" but not "+".
  if (!digits.empty() && digits[0] == '+' && (digits.size() < 2 || digits[1] != '-')) {
    digits.remove_prefix(1);
  }
  T value{};
  std::from_chars_result r{};
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  } else {
    r = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  }
  // Tested before the syntax check, because from_chars reports an overflow as an error too and the
  // message would otherwise call a well-formed number invalid syntax.
  if (r.ec == std::errc::result_out_of_range) {
    return Fail(Errorf("parsing {}: value out of range", Quoted(text)));
  }
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size() || digits.empty()) {
    return Fail(Syntax(text));
  }
  return value;
}

// Knows no quoting or trimming. An empty text gives no items, but empty pieces elsewhere are kept:
// "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::size_t start = 0;;) {
    std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, so the count is huge and substr cuts it at the end of the
    // text.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Items follow the map's key order, so the text is the same for equal maps. Quoting is left to
// writeAsCSV in the callers.
std::vector<std::string> MapItems(const std::map<std::string, std::string>& m) {
  std::vector<std::string> items;
  for (const auto& [k, v] : m) items.push_back(k + "=" + v);
  return items;
}

std::vector<std::string> MapItems(const std::map<std::string, std::int64_t>& m) {
  std::vector<std::string> items;
  for (const auto& [k, v] : m) items.push_back(k + "=" + std::to_string(v));
  return items;
}

// Tells fields that carry one option from fields that nest others. SetupRecord and DecodeRecord
// both branch on it. A new kind left out here is refused by SetupRecord as unsupported; one added
// here also needs its cases in FlagState::Set, TypeText, DefaultText and, for texts, a hook or a
// case in Assign.
bool IsFlagKind(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBool:
    case FieldKind::kInt:
    case FieldKind::kInt64:
    case FieldKind::kDuration:
    case FieldKind::kDouble:
    case FieldKind::kString:
    case FieldKind::kStrings:
    case FieldKind::kStringMap:
    case FieldKind::kInt64Map:
    case FieldKind::kFlagValue:
      return true;
    default:
      return false;
  }
}

// ---- Names ------------------------------------------------------------------

struct Names {
  // Includes the prefix. In lower case it is the field's key in the option store, and for a nested
  // record it becomes the prefix of the inner fields.
  std::string env;
  std::string flag;
  std::string shorthand;
};

// SetupRecord and DecodeRecord both ask this first, so a skipped field gets no flag, no store
// entry and no decoded value. A skipped record takes all its inner fields with it.
bool Skipped(const OptionField& f) { return f.kind == FieldKind::kReadOnly || f.env == "-"; }

// Uses the names given on the field, or derives them from its name. "HTTPPort" splits into "HTTP"
// and "Port"; with prefixes "APP" and "app" that gives APP_HTTP_PORT and app-http-port.
Names NamesOf(const OptionField& f, std::string_view env_prefix, std::string_view flag_prefix) {
  Names n;
  std::string_view env = f.env;
  // Anything after the first comma is ignored. Without a comma find returns npos and the whole
  // text stays.
  env = env.substr(0, env.find(','));
  n.env = env.empty() ? ToUpper(Join(split(f.name), "_")) : std::string(env);

  // The flag text is "name,shorthand": "port,p" gives port and p. With ",p" the name part is
  // empty, so the long name is derived from the field while the shorthand stays.
  std::string_view flag = f.flag;
  std::size_t comma = flag.find(',');
  if (comma != std::string_view::npos) {
    std::string_view rest = flag.substr(comma + 1);
    n.shorthand = rest.substr(0, rest.find(','));
    flag = flag.substr(0, comma);
  }
  n.flag = flag.empty() ? ToLower(Join(split(f.name), "-")) : std::string(flag);

  // Prefixes go in front of given names as well as derived ones. The shorthand gets none, so it
  // has to be unique across all nested records of one app.
  if (!env_prefix.empty()) n.env = fmt::format("{}_{}", env_prefix, n.env);
  if (!flag_prefix.empty()) n.flag = fmt::format("{}-{}", flag_prefix, n.flag);
  return n;
}

// ---- Flags ------------------------------------------------------------------

// What a registered flag knows: the field it writes, whether the command line gave
// it, and for list and map kinds the state that makes later occurrences add to the
// first one.
struct FlagState {
  // A copy of the description, but its target still points into the caller's record. That record
  // has to stay in place while flags may be parsed or the store may be read.
  OptionField field;
  std::string display;  // "--name", for error messages
  // Set only after a text was accepted. AllSettings uses it to rank the flag above the
  // environment, and list flags use it to tell the first occurrence from later ones.
  bool changed = false;
  // Filled by AddFlag for the string map kind only. Set, TypeText and DefaultText dereference it
  // without a test, so it has to exist before they run; the same holds for int64_map and its kind.
  std::optional<stringMap> string_map;
  std::optional<int64Map> int64_map;

  Result<> Set(std::string_view text);
};

// The cast is unchecked: T has to be exactly the type the field's kind stands for. T is deduced
// from the argument, so callers pass an int for kInt and a std::int64_t for kInt64.
template <class T>
void Put(const OptionField& f, T value) {
  *static_cast<T*>(f.target) = std::move(value);
}

// Writes straight into the record's field. For numbers, booleans, durations and lists the text is
// parsed before anything is stored, so a refused text leaves the field as it was.
Result<> FlagState::Set(std::string_view text) {
  switch (field.kind) {
    case FieldKind::kBool: {
      auto v = ParseBool(text);
      if (!v) return Fail(v.error());
      Put(field, *v);
      break;
    }
    case FieldKind::kInt: {
      auto v = ParseNumber<int>(text);
      if (!v) return Fail(v.error());
      Put(field, *v);
      break;
    }
    case FieldKind::kInt64: {
      auto v = ParseNumber<std::int64_t>(text);
      if (!v) return Fail(v.error());
      Put(field, *v);
      break;
    }
    case FieldKind::kDuration: {
      auto v = ParseDuration(text);
      if (!v) return Fail(v.error());
      Put(field, *v);
      break;
    }
    case FieldKind::kDouble: {
      auto v = ParseNumber<double>(text);
      if (!v) return Fail(v.error());
      Put(field, *v);
      break;
    }
    case FieldKind::kString:
      Put(field, std::string(text));
      break;
    case FieldKind::kStrings: {
      auto items = readAsCSV(text);
      if (!items) return Fail(items.error());
      auto& list = *static_cast<std::vector<std::string>*>(field.target);
      // The first occurrence replaces the initial list; later ones add to it.
      if (!changed) list.clear();
      // With an initial list of x, the occurrences "a,b" and then "c" leave a, b, c: the first
      // drops x and the second finds changed already true.
      list.insert(list.end(), items->begin(), items->end());
      break;
    }
    case FieldKind::kStringMap:
      if (auto r = string_map->Set(text); !r) return r;
      break;
    case FieldKind::kInt64Map:
      if (auto r = int64_map->Set(text); !r) return r;
      break;
    case FieldKind::kFlagValue:
      if (auto r = field.ops->set(field.target, text); !r) return r;
      break;
    default:
      return Fail(Errorf("unsupported type {}", field.type_name));
  }
  // Errors return before this point, so a flag with a refused value does not hide the environment
  // variable or the default.
  changed = true;
  return {};
}

std::string TypeText(const FlagState& s) {
  const OptionField& f = s.field;
  switch (f.kind) {
    case FieldKind::kInt:
      return "int";
    case FieldKind::kInt64:
      return "int64";
    case FieldKind::kDuration:
      return "duration";
    case FieldKind::kDouble:
      return "float64";
    case FieldKind::kString:
      return "string";
    case FieldKind::kStrings:
      return "strings";
    case FieldKind::kStringMap:
      return s.string_map->Type();
    case FieldKind::kInt64Map:
      return s.int64_map->Type();
    case FieldKind::kFlagValue:
      return f.ops->type(f.target);
    // Booleans end up here, but AddFlag doesn't ask for their type text, as they take no separate
    // value.
    default:
      return "";
  }
}

// The default shown in the help text; zero values show none.
std::string DefaultText(const FlagState& s) {
  // AddFlag calls this while the field still holds its initial value, so the help text keeps
  // showing that default after flags have been parsed.
  const OptionField& f = s.field;
  const void* p = f.target;
  switch (f.kind) {
    case FieldKind::kInt: {
      int v = *static_cast<const int*>(p);
      return v == 0 ? "" : std::to_string(v);
    }
    case FieldKind::kInt64: {
      std::int64_t v = *static_cast<const std::int64_t*>(p);
      return v == 0 ? "" : std::to_string(v);
    }
    case FieldKind::kDuration: {
      auto v = *static_cast<const std::chrono::nanoseconds*>(p);
      return v.count() == 0 ? "" : FormatDuration(v);
    }
    case FieldKind::kDouble: {
      double v = *static_cast<const double*>(p);
      return v == 0 ? "" : fmt::format("{}", v);
    }
    case FieldKind::kString:
      return *static_cast<const std::string*>(p);
    case FieldKind::kStrings: {
      const auto& v = *static_cast<const std::vector<std::string>*>(p);
      return v.empty() ? "" : "[" + writeAsCSV(v) + "]";
    }
    case FieldKind::kStringMap:
      return static_cast<const std::map<std::string, std::string>*>(p)->empty()
                 ? ""
                 : s.string_map->String();
    case FieldKind::kInt64Map:
      return static_cast<const std::map<std::string, std::int64_t>*>(p)->empty()
                 ? ""
                 : s.int64_map->String();
    case FieldKind::kFlagValue:
      return f.ops->string(p);
    default:
      return "";
  }
}

// Registers one flag and returns its state, which the CLI11 callback and the option store then
// share. The shared pointer keeps it alive until both have let go.
Result<std::shared_ptr<FlagState>> AddFlag(CLI::App& flags, const OptionField& f,
                                           const Names& names, const std::string& help) {
  auto state = std::make_shared<FlagState>();
  state->field = f;
  state->display = "--" + names.flag;
  // The map states have to be made before TypeText and DefaultText are called below, because both
  // dereference them for map kinds.
  if (f.kind == FieldKind::kStringMap) {
    state->string_map.emplace(*static_cast<std::map<std::string, std::string>*>(f.target));
  } else if (f.kind == FieldKind::kInt64Map) {
    state->int64_map.emplace(*static_cast<std::map<std::string, std::int64_t>*>(f.target));
  }
  // size() counts bytes, so a single non-ASCII letter is refused as well: "é" takes two bytes in
  // UTF-8. An empty shorthand means the flag has only its long form.
  if (names.shorthand.size() > 1) {
    return Fail(Errorf("flag {}: shorthand {} is more than one ASCII character", state->display,
                       Quoted(names.shorthand)));
  }
  std::string spec = state->display;
  if (!names.shorthand.empty()) spec = "-" + names.shorthand + "," + spec;

  // Each occurrence is set as soon as it is read, as a later one may depend on it.
  CLI::callback_t callback = [state](const CLI::results_t& results) {
    for (const auto& text : results) {
      if (auto r = state->Set(text); !r) {
        // A CLI11 callback reports a detailed failure by throwing, so the Result's error is turned
        // into an exception here that carries the flag's name.
        throw CLI::ValidationError(state->display, r.error().Message());
      }
    }
    return true;
  };
  try {
    CLI::Option* opt = flags.add_option(spec, callback, help);
    // TakeAll lets a flag be repeated, which list and map kinds need in order to add up. For
    // numbers and strings each Set overwrites the one before, so the last occurrence wins.
    opt->trigger_on_parse()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    if (f.kind == FieldKind::kBool) {
      opt->expected(0);  // --name alone means true; --name=false still works
    } else {
      opt->type_name(TypeText(*state));
      opt->default_str(DefaultText(*state));
    }
  } catch (const CLI::Error& e) {
    // Two fields that resolve to the same flag name end here, because CLI11 throws when an option
    // name is already taken.
    return Fail(Errorf("failed to add flag {}: {}", state->display, e.what()));
  }
  return state;
}

// ---- The option store -------------------------------------------------------

// Keys without regard to case; each with an environment variable, a default and a
// flag, any of them possibly missing.
class OptionStore {
 public:
  // Entries are keyed in lower case and the variable read is always the upper-case form: the key
  // "Port" is stored as "port" and reads PORT. BindEnv, SetDefault and BindFlag each fill one part
  // of the same entry, in any order.
  Result<> BindEnv(std::string_view key) {
    if (key.empty()) return Fail(Errorf("missing key to bind to"));
    std::lock_guard lock(mu_);
    std::string k = ToLower(key);
    entries_[k].env_var = ToUpper(k);
    return {};
  }

  // Calling this again for a key replaces its default. The value keeps its own type inside the
  // std::any, so it later reaches Assign without a conversion from text.
  void SetDefault(std::string_view key, std::any value) {
    std::lock_guard lock(mu_);
    entries_[ToLower(key)].fallback = std::move(value);
  }

  Result<> BindFlag(std::string_view key, std::shared_ptr<const FlagState> flag) {
    if (flag == nullptr) return Fail(Errorf("flag for {} is nil", Quoted(key)));
    std::lock_guard lock(mu_);
    entries_[ToLower(key)].flag = std::move(flag);
    return {};
  }

  // Each key's value: the flag's when the command line gave it, else the
  // environment variable's when it is present (even empty), else the default.
  std::map<std::string, DecodeValue> AllSettings() const {
    // The lock covers the entries only. Flag parsing writes `changed` and the record's fields
    // without it, so parsing must not run at the same time as this call.
    std::lock_guard lock(mu_);
    std::map<std::string, DecodeValue> out;
    for (const auto& [key, e] : entries_) {
      // With --port 90, PORT=80 and a default of 70 the result is 90; without the flag it is 80,
      // and with neither it is 70.
      if (e.flag && e.flag->changed) {
        // The flag's text was already converted when the command line was parsed, so the typed
        // value is read back from the field it was written to.
        const OptionField& f = e.flag->field;
        out.emplace(key, DecodeValue(std::in_place_type<std::any>, f.ops->get(f.target)));
      } else if (const char* v = e.env_var ? std::getenv(e.env_var->c_str()) : nullptr) {
        // Copies the text, since the buffer getenv returns may change when the environment does.
        // An empty variable arrives as an empty string, which for number fields means 0, not the
        // default.
        out.emplace(key, DecodeValue(std::in_place_type<std::string>, v));
      } else if (e.fallback) {
        out.emplace(key, DecodeValue(std::in_place_type<std::any>, *e.fallback));
      }
    }
    return out;
  }

  // Drops the store's share of each FlagState. States still held by a CLI11 callback live on and
  // keep writing to their fields.
  void Reset() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::optional<std::string> env_var;
    std::optional<std::any> fallback;
    std::shared_ptr<const FlagState> flag;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The store is created on first use and serves all records. Two fields with the same environment
// name share one entry, and the one set up later replaces the default and the flag.
OptionStore& Store() {
  static OptionStore store;
  return store;
}

// ---- Decoding ---------------------------------------------------------------

std::string ValueTypeName(const DecodeValue& v) {
  if (std::holds_alternative<std::string>(v)) return "std::string";
  if (std::holds_alternative<std::vector<std::string>>(v)) return "std::vector<std::string>";
  return options_internal::DemangledName(std::get<std::any>(v).type());
}

// Like the other hooks, it hands on unchanged what is not its own. Flag values and defaults come
// as std::any and pass through; only texts, which come from the environment, are parsed.
DecodeHook DurationHook() {
  return [](const OptionField& f, DecodeValue v) -> Result<DecodeValue> {
    const auto* text = std::get_if<std::string>(&v);
    if (f.kind != FieldKind::kDuration || text == nullptr) return v;
    auto d = ParseDuration(*text);
    if (!d) return Fail(d.error());
    return DecodeValue(std::in_place_type<std::any>, *d);
  };
}

// Splits at every comma, so quotes have no meaning here, whereas the flag for the same field reads
// its text as CSV.
DecodeHook StringListHook() {
  return [](const OptionField& f, DecodeValue v) -> Result<DecodeValue> {
    const auto* text = std::get_if<std::string>(&v);
    if (f.kind != FieldKind::kStrings || text == nullptr) return v;
    return DecodeValue(SplitAtCommas(*text));
  };
}

// Builds a hook for one map kind. A list of items or a CSV text goes through `convert`, and a
// value that already is the map passes untouched.
template <class Map>
DecodeHook MapHook(FieldKind kind, Result<Map> (*convert)(const std::vector<std::string>&)) {
  return [kind, convert](const OptionField& f, DecodeValue v) -> Result<DecodeValue> {
    if (f.kind != kind) return v;
    std::vector<std::string> items;
    if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
      items = std::move(*list);
    } else if (auto* text = std::get_if<std::string>(&v)) {
      auto read = readAsCSV(*text);
      if (!read) return Fail(read.error());
      items = std::move(*read);
    } else if (std::get<std::any>(v).type() == typeid(Map)) {
      // Defaults and flag values arrive here as the finished map, and Assign stores them as they
      // are.
      return v;
    } else {
      return Fail(Errorf("unsupported map type {}", ValueTypeName(v)));
    }
    auto m = convert(items);
    if (!m) return Fail(m.error());
    return DecodeValue(std::in_place_type<std::any>, std::move(*m));
  };
}

// Shared by int64Map::Set and Int64MapHook, so a flag and an environment variable accept the same
// items and report the same errors.
Result<std::map<std::string, std::int64_t>> ReadInt64Map(const std::vector<std::string>& items) {
  auto m = readAsMap(items);
  if (!m) return Fail(m.error());
  return convertToInt64Map(*m);
}

// The decoder's own step after the hooks: a value of the field's type is stored as
// it is; a text is converted to a boolean or number; a list goes into a list.
Result<> Assign(const OptionField& f, DecodeValue v) {
  if (auto* typed = std::get_if<std::any>(&v)) {
    if (f.ops->put(f.target, *typed)) return {};
    return Fail(Errorf("cannot store {} in {}", ValueTypeName(v), f.type_name));
  }
  if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
    if (f.kind == FieldKind::kStrings) {
      Put(f, std::move(*list));
      return {};
    }
    return Fail(Errorf("cannot store a list of texts in {}", f.type_name));
  }
  const std::string& text = std::get<std::string>(v);
  switch (f.kind) {
    case FieldKind::kString:
      Put(f, text);
      return {};
    case FieldKind::kBool: {
      // ParseBool refuses an empty text, so a variable that is present but empty has to be caught
      // first; it means false.
      if (text.empty()) {
        Put(f, false);
        return {};
      }
      auto b = ParseBool(text);
      if (!b) return Fail(b.error());
      Put(f, *b);
      return {};
    }
    case FieldKind::kInt:
    case FieldKind::kInt64:
    case FieldKind::kDouble: {
      // An empty text is the zero value, as for booleans.
      std::string_view number = text.empty() ? std::string_view("0") : std::string_view(text);
      if (f.kind == FieldKind::kDouble) {
        auto n = ParseNumber<double>(number);
        if (!n) return Fail(n.error());
        Put(f, *n);
      } else if (f.kind == FieldKind::kInt) {
        auto n = ParseNumber<int>(number);
        if (!n) return Fail(n.error());
        Put(f, *n);
      } else {
        auto n = ParseNumber<std::int64_t>(number);
        if (!n) return Fail(n.error());
        Put(f, *n);
      }
      return {};
    }
    case FieldKind::kFlagValue: {
      // No conversion of our own applies to a value type: report why Set refused it.
      auto fresh = f.ops->parse(text);
      // A text gets here when FlagValueHook could not parse it and passed it on. Parsing again
      // brings back the error that the hook dropped.
      if (!fresh) return Fail(fresh.error());
      f.ops->put(f.target, *fresh);
      return {};
    }
    default:
      return Fail(Errorf("cannot store a text in {}", f.type_name));
  }
}

struct Decoder {
  // One snapshot taken before the walk and used for nested records too, so a change in the
  // environment during decoding has no effect.
  std::map<std::string, DecodeValue> settings;
  std::vector<DecodeHook> hooks;

  // Each hook receives what the one before it returned, and the first error ends the chain. Assign
  // sees only the final value.
  Result<> Decode(const OptionField& f, DecodeValue v) const {
    for (const auto& hook : hooks) {
      auto next = hook(f, std::move(v));
      if (!next) return Fail(next.error());
      v = std::move(*next);
    }
    return Assign(f, std::move(v));
  }

  Result<> DecodeRecord(const OptionField& record, std::string_view env_prefix,
                        std::string_view flag_prefix) const;
};

Result<> Decoder::DecodeRecord(const OptionField& record, std::string_view env_prefix,
                               std::string_view flag_prefix) const {
  for (const OptionField& f : record.ops->fields(record.target)) {
    if (Skipped(f)) continue;
    Names names = NamesOf(f, env_prefix, flag_prefix);
    if (IsFlagKind(f.kind)) {
      // The store keeps lower-case keys, so the name has to be folded the same way. A field
      // without a setting keeps its present value.
      auto it = settings.find(ToLower(names.env));
      if (it == settings.end()) continue;
      if (auto r = Decode(f, it->second); !r) {
        return Fail(Wrapf(r.error(), "failed to decode {}", names.env));
      }
      continue;
    }
    // A copy, so that for a reference the target can be replaced by the record it points to
    // without touching the field's own description.
    OptionField inner = f;
    switch (f.kind) {
      case FieldKind::kRecord:
        // The record's own names become the prefixes of its fields: a record "DB" under the prefix
        // APP passes APP_DB, and its field "Host" is looked up as APP_DB_HOST.
        if (auto r = DecodeRecord(inner, names.env, names.flag); !r) return r;
        break;
      case FieldKind::kRecordRef:
        inner.target = f.ops->deref(f.target);
        if (inner.target == nullptr) {
          return Fail(Wrapf(Errorf("result must be addressable (a pointer)"),
                            "failed to decode struct pointer {}", f.type_name));
        }
        if (auto r = DecodeRecord(inner, names.env, names.flag); !r) return r;
        break;
      case FieldKind::kEmbedded:
        if (f.ops->fields == nullptr) break;
        // The prefixes go on unchanged, so the fields of an embedded record are named as if they
        // stood in the outer record itself.
        if (auto r = DecodeRecord(inner, env_prefix, flag_prefix); !r) return r;
        break;
      default:
        break;  // setup refused it already
    }
  }
  // Runs once all fields are stored and nested records have passed their own validation, so inner
  // records are checked before outer ones. On an error the values already written stay in the
  // record.
  if (record.ops->validate != nullptr) return record.ops->validate(record.target);
  return {};
}

}  // namespace

// ---- Public operations ------------------------------------------------------

std::vector<std::string> split(std::string_view name) {
  // A name that is not valid UTF-8 comes back whole as a single word, and an empty name gives no
  // words.
  auto runes = DecodeUtf8(name);
  if (!runes) return {std::string(name)};

  enum Class { kNone, kLower, kUpper, kDigit, kOther };
  auto class_of = [](char32_t c) {
    if (IsLower(c)) return kLower;
    if (IsUpper(c)) return kUpper;
    if (IsDecimalDigit(c)) return kDigit;
    return kOther;
  };
  std::vector<std::u32string> runs;
  // class_of does not return kNone, so the first character always opens a run and runs.back() is
  // not reached while there are none.
  Class last = kNone;
  for (char32_t c : *runes) {
    Class cls = class_of(c);
    if (cls == last) {
      runs.back() += c;
    } else {
      runs.emplace_back(1, c);
    }
    last = cls;
  }
  // "PDFLoader": the L that starts "oader" belongs to it, not to "PDF".
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    // "HTTP2Server" first gives the runs "HTTP", "2", "S" and "erver". The S moves to "erver",
    // leaving its own run empty, and the result is HTTP, 2, Server.
    if (!runs[i].empty() && IsUpper(runs[i].front()) && IsLower(runs[i + 1].front())) {
      runs[i + 1].insert(runs[i + 1].begin(), runs[i].back());
      runs[i].pop_back();
    }
  }
  std::vector<std::string> words;
  for (const auto& run : runs) {
    // A run of one capital that gave its letter away is empty by now. Keeping it would put doubled
    // separators into the joined names.
    if (run.empty()) continue;
    std::string word;
    for (char32_t c : run) AppendUtf8(word, c);
    words.push_back(std::move(word));
  }
  return words;
}

// Splits at the first '=', so "a=b=c" is the key "a" with the value "b=c". Blanks are kept, empty
// keys and values are allowed, and a later item with the same key wins.
Result<std::map<std::string, std::string>> readAsMap(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  for (const auto& item : items) {
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return Fail(Errorf("invalid key=value format in {}", Quoted(item)));
    }
    out.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

// One value that is not an integer fails the whole conversion, and so does an empty one, as in
// "k=".
Result<std::map<std::string, std::int64_t>> convertToInt64Map(
    const std::map<std::string, std::string>& map) {
  std::map<std::string, std::int64_t> out;
  for (const auto& [k, v] : map) {
    auto n = ParseNumber<std::int64_t>(v);
    if (!n) return Fail(Wrapf(n.error(), "invalid int in {}", Quoted(v)));
    out.emplace(k, *n);
  }
  return out;
}

Result<> stringMap::Set(std::string_view text) {
  auto items = readAsCSV(text);
  if (!items) return Fail(items.error());
  auto m = readAsMap(*items);
  if (!m) return Fail(m.error());
  // Both parsing steps are done by now, so a refused text changes neither the map nor changed_.
  // While changed_ is false the new entries replace the map; after that they are merged in, and an
  // equal key takes the new value.
  if (!changed_) {
    *value_ = std::move(*m);
  } else {
    for (auto& [k, v] : *m) value_->insert_or_assign(k, std::move(v));
  }
  changed_ = true;
  return {};
}

std::string stringMap::String() const { return "[" + writeAsCSV(MapItems(*value_)) + "]"; }

Result<> int64Map::Set(std::string_view text) {
  auto items = readAsCSV(text);
  if (!items) return Fail(items.error());
  // Keys and numbers are all checked before *value_ is touched, so one bad number in the text
  // keeps every entry out.
  auto m = ReadInt64Map(*items);
  if (!m) return Fail(m.error());
  if (!changed_) {
    *value_ = std::move(*m);
  } else {
    for (auto& [k, v] : *m) value_->insert_or_assign(k, v);
  }
  changed_ = true;
  return {};
}

std::string int64Map::String() const { return "[" + writeAsCSV(MapItems(*value_)) + "]"; }

// A failed parse is not an error at this stage: the text stays a text, later hooks still see it,
// and Assign makes the final decision.
DecodeHook FlagValueHook() {
  return [](const OptionField& f, DecodeValue v) -> Result<DecodeValue> {
    const auto* text = std::get_if<std::string>(&v);
    if (f.kind != FieldKind::kFlagValue || text == nullptr) return v;
    auto fresh = f.ops->parse(*text);
    if (!fresh) return v;  // the decoder's own conversion gets its chance
    return DecodeValue(std::in_place_type<std::any>, std::move(*fresh));
  };
}

// The kind restricts this hook to string maps; the text of an int64 map passes through it to
// Int64MapHook.
DecodeHook StringMapHook() {
  return MapHook<std::map<std::string, std::string>>(FieldKind::kStringMap, &readAsMap);
}

DecodeHook Int64MapHook() {
  return MapHook<std::map<std::string, std::int64_t>>(FieldKind::kInt64Map, &ReadInt64Map);
}

// After this ParseRecord finds no settings and leaves the fields alone, though it still validates,
// until records are set up again.
void ResetOptionStore() { Store().Reset(); }

namespace options_internal {

// Recurses into nested records just as DecodeRecord does, and the two have to build names alike.
// On an error the flags and store entries made so far remain.
Result<> SetupRecord(CLI::App& flags, const OptionField& record, std::string_view env_prefix,
                     std::string_view flag_prefix) {
  for (const OptionField& f : record.ops->fields(record.target)) {
    if (Skipped(f)) continue;
    Names names = NamesOf(f, env_prefix, flag_prefix);
    if (IsFlagKind(f.kind)) {
      std::string help = fmt::format("{} (environment {})", f.desc, names.env);
      // The flag is added before anything goes into the store, so a field whose flag is refused
      // leaves no entry behind.
      auto state = AddFlag(flags, f, names, help);
      if (!state) return Fail(state.error());
      if (auto r = Store().BindEnv(names.env); !r) {
        return Fail(Wrapf(r.error(), "failed to bind env {}", names.env));
      }
      // The default is the field's value at this moment. It has to be taken before the command
      // line is parsed, as flags write into the same field, and a value put into the field after
      // setup does not become the default.
      Store().SetDefault(names.env, f.ops->get(f.target));
      if (auto r = Store().BindFlag(names.env, *state); !r) {
        return Fail(Wrapf(r.error(), "failed to bind env {}", names.env));
      }
      continue;
    }
    OptionField inner = f;
    switch (f.kind) {
      case FieldKind::kRecord:
        if (auto r = SetupRecord(flags, inner, names.env, names.flag); !r) {
          return Fail(Wrapf(r.error(), "failed to setup struct {}", f.type_name));
        }
        break;
      case FieldKind::kRecordRef:
        inner.target = f.ops->deref(f.target);
        // No record is created for a null reference, so the caller has to point it at one before
        // setup and keep it set for parsing.
        if (inner.target == nullptr) {
          return Fail(Wrapf(Errorf("result must be addressable (a pointer)"),
                            "failed to setup struct pointer {}", f.type_name));
        }
        if (auto r = SetupRecord(flags, inner, names.env, names.flag); !r) {
          return Fail(Wrapf(r.error(), "failed to setup struct pointer {}", f.type_name));
        }
        break;
      case FieldKind::kEmbedded:
        // An embedded type without a field list is refused here, which is why DecodeRecord can
        // simply pass over one.
        if (f.ops->fields == nullptr) return Fail(Errorf("unsupported type {}", f.type_name));
        if (auto r = SetupRecord(flags, inner, env_prefix, flag_prefix); !r) {
          return Fail(Wrapf(r.error(), "failed to setup embedded struct"));
        }
        break;
      default:
        return Fail(Errorf("unsupported type {}", f.type_name));
    }
  }
  return {};
}

Result<> ParseRecord(const OptionField& record, std::string_view env_prefix) {
  // Each of these hooks acts on a different field kind, so their order doesn't affect the result.
  // A new hook that shares a kind with one of them would make it matter.
  Decoder decoder{
      .settings = Store().AllSettings(),
      .hooks = {DurationHook(), StringListHook(), FlagValueHook(), StringMapHook(), Int64MapHook()},
  };
  // Flag names play no part in decoding.
  return decoder.DecodeRecord(record, env_prefix, "");
}

}  // namespace options_internal
}  // namespace orvane::common
