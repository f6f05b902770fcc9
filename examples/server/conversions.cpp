/*
 * Converts between text and int or bool values. The Parse functions return nullopt for text they
 * cannot read, IntOf and BoolOf turn that into 0 or false, and Normalise rewrites readable text in
 * one standard spelling. All of them ignore surrounding blanks and the case of words.
 */
#include "conversions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace vornak::iface::karvi::example {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Lower(std::string text) {
  for (char& c : text) {
    // The cast matters: tolower is undefined for negative char values other than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::optional<bool> ParseBoolWord(const std::string& trimmed) {
  const std::string word = Lower(trimmed);
  if (word == "true" || word == "yes" || word == "on") {
    return true;
  }
  if (word == "false" || word == "no" || word == "off") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) {
    ++begin;
  }
  // Stops at begin, so all-blank text gives an empty string.
  while (end > begin && IsBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

std::optional<int> ParseInt(const std::string& text) {
  const std::string trimmed = Trim(text);
  std::size_t digits = 0;
  if (!trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-')) {
    digits = 1;
  }
  // Rejects empty text and a lone sign.
  if (digits == trimmed.size()) {
    return std::nullopt;
  }
  for (std::size_t i = digits; i < trimmed.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(trimmed[i]))) {
      return std::nullopt;
    }
  }
  // strtoll reports overflow through errno but never clears it. 2147483648 fits long long, so the
  // INT_MAX test is what rejects it.
  errno = 0;
  const long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

std::optional<bool> ParseBool(const std::string& text) {
  const std::string trimmed = Trim(text);
  if (auto word = ParseBoolWord(trimmed)) {
    return word;
  }
  // Any nonzero int counts as true, so "-3" gives true.
  if (auto number = ParseInt(trimmed)) {
    return *number != 0;
  }
  return std::nullopt;
}

std::string Normalise(const std::string& text) {
  const std::string trimmed = Trim(text);
  // Numbers are tried first: " +007 " becomes "7", "YES" becomes "true", and "1" stays "1".
  if (auto number = ParseInt(trimmed)) {
    return TextOf(*number);
  }
  if (auto word = ParseBoolWord(trimmed)) {
    return TextOf(*word);
  }
  return trimmed;
}

int IntOf(const std::string& text) {
  if (auto number = ParseInt(text)) {
    return *number;
  }
  if (auto word = ParseBoolWord(Trim(text))) {
    return *word ? 1 : 0;
  }
  // Unreadable text gives the same 0 as "0" or "off"; ParseInt tells them apart.
  return 0;
}

bool BoolOf(const std::string& text) {
  return ParseBool(text).value_or(false);
}

std::string TextOf(int value) {
  return std::to_string(value);
}

std::string TextOf(bool value) {
  return value ? "true" : "false";
}

}  // namespace vornak::iface::karvi::example
