/*
 * Turns path texts into ids and ids back into text. An attribute path is cut at its last colon and
 * its front part goes through the resource path parser, and both parsers check their numbers with
 * the same segment rule. Malformed input gives nullopt, not a partial list, and the tree is not
 * consulted, so a well-formed path may still lead nowhere.
 */
#include "paths.h"

#include <cctype>
#include <charconv>

#include "conversions.h"

namespace vornak::iface::karvi::example {

namespace {

// A segment is a plain decimal integer: optional minus, digits, nothing else.
std::optional<int> ParseSegment(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The size test makes a lone "-" fail, since it has no digits after the sign.
    const bool sign = i == 0 && text[i] == '-' && text.size() > 1;
    if (!sign && !std::isdigit(static_cast<unsigned char>(text[i]))) {
      return std::nullopt;
    }
  }
  return ParseInt(text);
}

}  // namespace

std::optional<std::vector<int>> ParseResourcePath(const std::string& text, PathKind kind) {
  std::string rest = text;
  if (kind == PathKind::Absolute) {
    if (rest.empty() || rest[0] != '/') {
      return std::nullopt;
    }
    rest.erase(0, 1);
  } else if (!rest.empty() && rest[0] == '/') {
    return std::nullopt;
  }
  std::vector<int> ids;
  if (rest.empty()) {
    return ids;
  }
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = rest.find('/', begin);
    // For "1/20" the first pass cuts "1" and the second, with no slash left, takes the rest, "20".
    // Doubled or trailing slashes yield an empty segment, which ParseSegment() refuses.
    auto id = ParseSegment(rest.substr(begin, slash == std::string::npos ? slash : slash - begin));
    if (!id) {
      return std::nullopt;
    }
    ids.push_back(*id);
    if (slash == std::string::npos) {
      return ids;
    }
    begin = slash + 1;
  }
}

std::optional<AttributePath> ParseAttributePath(const std::string& text, PathKind kind) {
  // "/1/20:5" splits into "/1/20" and "5"; for ":5" the resource part is empty, which only the
  // relative kind accepts.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  auto resource = ParseResourcePath(text.substr(0, colon), kind);
  auto id = ParseSegment(text.substr(colon + 1));
  if (!resource || !id) {
    return std::nullopt;
  }
  return AttributePath{std::move(*resource), *id};
}

std::string FormatPath(const std::vector<int>& ids) {
  if (ids.empty()) {
    return "/";
  }
  std::string path;
  path.reserve(ids.size() * 3);
  // The longest 32-bit int, "-2147483648", takes 11 characters, so to_chars() cannot run out of
  // room.
  char digits[16];
  for (int id : ids) {
    path += '/';
    path.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  }
  return path;
}

}  // namespace vornak::iface::karvi::example
