// How the example server reads and writes attribute values as text, integer and boolean.
//
// An attribute's value is stored as text. The unconverted form is that text exactly as it was
// written; the converted form is its normalised reading:
// - surrounding blanks (space, tab, CR, LF) are dropped;
// - a decimal integer in the range of int (optional sign, no spaces, leading zeros allowed)
//   becomes its plain decimal text: " +007 " reads "7";
// - a boolean word ("true", "false", "yes", "no", "on", "off", any case) becomes "true" or
//   "false";
// - any other text reads as the trimmed text.
#ifndef KARVI_EXAMPLES_SERVER_CONVERSIONS_H
#define KARVI_EXAMPLES_SERVER_CONVERSIONS_H

#include <optional>
#include <string>

namespace vornak::iface::karvi::example {

std::string Trim(const std::string& text);

// The converted form of a text.
std::string Normalise(const std::string& text);

// The text's integer, if its trimmed form is a decimal integer within int's range.
std::optional<int> ParseInt(const std::string& text);

// The text's truth value: a boolean word, or an integer (non-zero is true).
std::optional<bool> ParseBool(const std::string& text);

// The integer reading of a value: its integer, else 1 or 0 for a boolean word, else 0.
int IntOf(const std::string& text);

// The boolean reading of a value: ParseBool, else false.
bool BoolOf(const std::string& text);

// The texts that setIntAttribute and setBooleanAttribute store.
std::string TextOf(int value);
std::string TextOf(bool value);

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_CONVERSIONS_H
