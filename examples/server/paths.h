// The path forms of the example server.
//
// A resource is named by the resource ids on the way from the root, in decimal: "/" is the root,
// "/1/20" the child 20 of the root's child 1. An attribute is named by its resource's path, a
// colon and its attribute id: "/1/20:5", and "/:5" for an attribute of the root. Resource ids
// and attribute ids may be negative ("/-3:-1").
//
// Paths given to IServerSession are absolute and start with "/". Paths given to IResource are
// relative to that resource and must not start with "/": "" is the resource itself, "2/7" a
// descendant, ":5" its own attribute 5 and "2/7:5" an attribute of a descendant.
#ifndef KARVI_EXAMPLES_SERVER_PATHS_H
#define KARVI_EXAMPLES_SERVER_PATHS_H

#include <optional>
#include <string>
#include <vector>

namespace vornak::iface::karvi::example {

enum class PathKind { Absolute, Relative };

// The resource ids along a path; empty for "/" (absolute) or "" (relative).
std::optional<std::vector<int>> ParseResourcePath(const std::string& text, PathKind kind);

struct AttributePath {
  std::vector<int> resource;
  int attributeId;
};

std::optional<AttributePath> ParseAttributePath(const std::string& text, PathKind kind);

// The absolute path of the resource reached by these ids.
std::string FormatPath(const std::vector<int>& ids);

}  // namespace vornak::iface::karvi::example

#endif  // KARVI_EXAMPLES_SERVER_PATHS_H
