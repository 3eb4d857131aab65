// The one percent-encoder of the library. Every byte outside the kept set becomes %XX
// (upper-case hexadecimal); which bytes are kept depends on where the text goes.
#pragma once

#include <string>

namespace palvora::detail {

enum class KeptCharacters {
  // A parameter value: only ASCII letters, digits and - . _ ~ ' stay.
  ParameterValue,
  // A path given as a query value: also '/' and ':' and every other legal URL character stay;
  // what would end or change the value (& # % + = ?), blanks, " < > [ \ ] ^ ` { | }, control
  // and non-ASCII bytes are escaped.
  PathValue,
  // A URL its caller composed: only what cannot stand in a URL at all is escaped (blanks,
  // " < > \ ^ ` { | }, control and non-ASCII bytes).
  UrlText,
};

// Appends `value` to `out`, escaped for its place.
void appendEscaped(std::string& out, const std::string& value, KeptCharacters kept);
std::string escaped(const std::string& value, KeptCharacters kept);

}  // namespace palvora::detail
