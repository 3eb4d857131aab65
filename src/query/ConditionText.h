// The pieces of the condition text: quoted texts, literal patterns, number forms.
#pragma once

#include <string>
#include <vector>

namespace palvora::detail {

// 'text' with a backslash written \\ and a single quote \'.
std::string singleQuoted(const std::string& text);
// "text" with a backslash written \\ and a double quote \".
std::string doubleQuoted(const std::string& text);
// ["a","b"]: each item double-quoted, no blanks; [] for no items.
std::string quotedList(const std::vector<std::string>& items);
// The text with every regular-expression metacharacter preceded by a backslash, so that
// a pattern made from it matches the text literally.
std::string regexLiteral(const std::string& text);
// The shortest decimal text that reads back as `number` (2.5 -> "2.5", 1990.0 -> "1990").
std::string numberText(double number);
// Fixed-point with six decimals, independent of the process locale (41.0082 -> "41.008200").
std::string fixed6(double number);

}  // namespace palvora::detail
