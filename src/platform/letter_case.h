// Unicode letter case as the system's own tables give it, for names that are
// derived from one another (an option's field name, its flag and its variable).
#pragma once

namespace orvane::platform {

// Title-case letters count as both upper and lower case in the system's tables:
// callers that need "only upper" ask both.
[[nodiscard]] bool IsUpperCase(char32_t c);
[[nodiscard]] bool IsLowerCase(char32_t c);

// The simple (one-to-one) mappings; `c` itself where there is none. Without the
// system's tables, ASCII only.
[[nodiscard]] char32_t ToUpperCase(char32_t c);
[[nodiscard]] char32_t ToLowerCase(char32_t c);

}  // namespace orvane::platform
