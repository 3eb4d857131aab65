// Escaping of values that are inserted into an already composed URL query by hand.
#pragma once

#include <string>

namespace palvora::detail {

// Percent-escapes (%XX, upper case) every byte that would end or change a query value or is
// not a legal URL character: & # % + = ?, space, " < > [ \ ] ^ ` { | }, control characters and
// every non-ASCII byte. Letters, digits, '/', ':' and the other legal punctuation stay, so an
// ordinary path such as /lumivoldcontents/a-1 comes out unchanged.
std::string escapeQueryValueKeepingPath(const std::string& value);

}  // namespace palvora::detail
