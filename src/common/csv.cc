#include "common/csv.h"

namespace orvane::common {

Result<std::vector<std::string>> readAsCSV(std::string_view input) {
  std::vector<std::string> fields;
  if (input.empty()) return fields;

  // A CR before a line end belongs to the line end.
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text += input[i];
  }

  auto fail = [](std::size_t at, std::string_view what) {
    return Fail(Errorf("parse error at column {}: {}", at + 1, what));
  };
  std::size_t i = 0;
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      std::size_t open = i++;
      while (true) {
        if (i >= text.size()) return fail(open, "extraneous or missing \" in quoted field");
        if (text[i] != '"') {
          field += text[i++];
          continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        ++i;  // the closing quote
        break;
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n') {
        return fail(i, "extraneous or missing \" in quoted field");
      }
    } else {
      for (; i < text.size() && text[i] != ',' && text[i] != '\n'; ++i) {
        if (text[i] == '"') return fail(i, "bare \" in non-quoted field");
        field += text[i];
      }
    }
    fields.push_back(std::move(field));
    if (i >= text.size()) break;
    if (text[i] == '\n') {
      // One record only: a final line end is fine, anything after it would be lost.
      if (i + 1 < text.size()) return fail(i + 1, "more than one record");
      break;
    }
    ++i;  // the comma
  }
  return fields;
}

namespace {

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return field[0] == ' ' || field[0] == '\t';
}

}  // namespace

std::string writeAsCSV(const std::vector<std::string>& fields) {
  // A lone empty field written bare would read back as no fields at all.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"";
  std::string out;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    if (n > 0) out += ',';
    const std::string& field = fields[n];
    if (!NeedsQuotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace orvane::common
