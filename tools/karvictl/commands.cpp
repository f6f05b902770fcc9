// The one-shot commands and the command table.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "karvictl.h"

namespace karvictl {

using namespace vornak::iface::karvi;

namespace {

// Standard input, every byte of it.
std::string ReadStandardInput() {
  // Bytes are appended by count, so NUL bytes and a trailing newline survive: piping "5" from echo
  // gives "5\n". Empty input gives an empty string, which the callers take as a value like any
  // other.
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return bytes;
    } else if (errno != EINTR) {
      // A read interrupted by a signal (EINTR) falls through to the next turn of the loop. Other
      // errors end the command, and the partial text is dropped with the exception, so a truncated
      // value is not written.
      throw Failure{kUsage, std::string("cannot read standard input: ") + std::strerror(errno)};
    }
  }
}

// The positional words of a command that names an attribute: PATH ATTR [VALUE] or PATH:ATTR
// [VALUE]. CLI11 fills them in order; which is which is decided here.
struct Words {
  // CLI11 keeps references to these strings and fills them while parsing, after the Define
  // function has returned. The object must therefore stay at one address until the command runs,
  // which is why the commands hold it through a shared_ptr captured by their runner.
  std::string path, attr, value;
  // Both pointers are null until add() has run. list() dereferences attrOption without a test, so
  // add() must come first; valueOption may stay null.
  CLI::Option* attrOption = nullptr;
  CLI::Option* valueOption = nullptr;

  // A null valueHelp means the command takes no VALUE, and no third positional is registered.
  void add(CLI::App& command, const char* valueHelp) {
    command.add_option("PATH", path, "Resource path, or PATH:ATTR")->required();
    attrOption = command.add_option("ATTR", attr, "Attribute id (not with PATH:ATTR)");
    if (valueHelp) {
      valueOption = command.add_option("VALUE", value, valueHelp);
    }
  }
  // Returns the words in the order typed, for ParseAttributeTarget to sort out. With PATH:ATTR the
  // value lands in attr: "/a:5 x" fills path with "/a:5" and attr with "x". The test is on count()
  // and not on emptiness, so a VALUE given as "" is still a word and can be told from one left
  // out.
  std::vector<std::string> list() const {
    std::vector<std::string> words{path};
    if (attrOption->count()) {
      words.push_back(attr);
    }
    if (valueOption && valueOption->count()) {
      words.push_back(value);
    }
    return words;
  }
};

// The attribute's properties, or a Failure when the resource has no such attribute.
AttributeProperties PropertiesOf(Context& context, IResource& resource, const std::string& name,
                                 int id) {
  // Asks for a list of one id, so a hit is the front item. check() runs before the result is
  // judged; otherwise a failed call would be reported as a missing attribute.
  std::vector<AttributeItem> items;
  const bool found = resource.getMultipleAttribute(AttributeIds{id}, items);
  context.check();
  if (!found || items.empty()) {
    throw Failure{kNotFound, "no attribute " + name};
  }
  return items.front().getOrDefaultProperties(AttributeProperties());
}

// An empty optional stands for a value that is not shown, and PutValue decides how that appears in
// the object.
Json AttributeJson(const std::string& path, int id, const std::optional<std::string>& value) {
  Json json{{"attribute", AttributeName(path, id)}, {"path", path}, {"id", id}};
  PutValue(json, value);
  return json;
}

// The tree below `resource` down to `depth` levels of children (-1: all of them).
void PrintTree(Context& context, const std::shared_ptr<IResource>& resource, Json& json,
               int depth) {
  const std::string path = resource->getResourcePath();
  const int id = resource->getResourceId();
  const int uid = resource->getUniqueIdentifier();
  const std::vector<AttributeItem> items = resource->getAllAttributes(true);
  std::vector<std::shared_ptr<IResource>> children;
  if (depth != 0) {
    children = resource->getAllChildResources();
  }
  context.check();
  json = {{"path", path},
          {"id", id},
          {"uid", uid},
          {"attributes", Json::array()},
          {"children", Json::array()}};
  if (!context.options().json) {
    PrintLine(path + " (uid " + std::to_string(uid) + ")");
  }
  for (const AttributeItem& item : items) {
    const AttributeProperties p = item.getOrDefaultProperties(AttributeProperties());
    std::optional<std::string> value = item.getValue();
    if (p.getOrDefaultSecret(false)) {
      value = std::nullopt;
      if (context.options().showSecret) {
        value = resource->getStringAttributeSecret(item.getId());
        context.check();
      }
    }
    Json attribute = AttributeJson(path, item.getId(), value);
    attribute["properties"] = AttributePropertiesJson(p);
    json["attributes"].push_back(std::move(attribute));
    if (!context.options().json) {
      PrintLine("  :" + std::to_string(item.getId()) + " = " + Shown(value) + AttributeFlags(p));
    }
  }
  for (const auto& child : children) {
    Json node;
    PrintTree(context, child, node, depth < 0 ? depth : depth - 1);
    json["children"].push_back(std::move(node));
  }
  if (depth == 0) {
    json.erase("children");  // not read, which an empty list would not say
  }
}

Runner DefineTree(CLI::App& command) {
  struct State {
    std::string path = "/";
    int depth = -1;
  };
  auto s = std::make_shared<State>();
  command.add_option("PATH", s->path, "Resource path (default /)");
  command
      .add_option("--depth", s->depth,
                  "Show N levels of children (0: the resource alone; default: all)")
      ->check(CLI::NonNegativeNumber);
  return [s](Context& context) {
    Json json;
    PrintTree(context, context.resource(s->path), json, s->depth);
    context.print(json, "");
  };
}

// ls: the names below a resource, one per line, each usable as an argument as it stands: its
// children's paths, then its attributes' names.
Runner DefineList(CLI::App& command) {
  auto path = std::make_shared<std::string>("/");
  command.add_option("PATH", *path, "Resource path (default /)");
  return [path](Context& context) {
    auto r = context.resource(*path);
    const std::vector<std::shared_ptr<IResource>> children = r->getAllChildResources();
    const std::vector<AttributeItem> items = r->getAllAttributes(false);
    context.check();
    Json json{{"path", *path}, {"children", Json::array()}, {"attributes", Json::array()}};
    std::string text;
    for (const auto& child : children) {
      const std::string childPath = ChildPath(*path, child->getResourceId());
      context.check();
      json["children"].push_back(childPath);
      text += childPath + "\n";
    }
    for (const AttributeItem& item : items) {
      const std::string name = AttributeName(*path, item.getId());
      json["attributes"].push_back(name);
      text += name + "\n";
    }
    if (!text.empty()) {
      text.pop_back();
    }
    context.print(json, text);
  };
}

Runner DefineGet(CLI::App& command) {
  struct State {
    Words words;
    bool raw = false;
  };
  auto s = std::make_shared<State>();
  s->words.add(command, nullptr);
  command.add_flag("--raw", s->raw, "The value exactly as stored, not its normalised form");
  command.footer(
      "get prints the value's raw bytes as they are, control characters included (set, tree "
      "and watch show such a value by its size only); --json gives it as JSON text or base64.");
  return [s](Context& context) {
    const Target target = ParseAttributeTarget(s->words.list());
    if (!target.rest.empty()) {
      throw Failure{kUsage, "get takes PATH ATTR or PATH:ATTR, nothing more"};
    }
    const std::string name = AttributeName(target.path, target.id);
    auto r = context.resource(target.path);
    const bool secret = PropertiesOf(context, *r, name, target.id).getOrDefaultSecret(false);
    if (secret && !context.options().showSecret) {
      throw Failure{kRefused,
                    "attribute " + name + " is secret; add --show-secret to show its value"};
    }
    bool found = true;
    std::string value;
    if (secret) {
      value = s->raw ? context.session().getStringAttributeByPathUnconvertedSecret(name, found)
                     : r->getStringAttributeSecret(target.id);
    } else {
      value = s->raw ? r->getStringAttributeUnconverted(target.id, found)
                     : r->getStringAttribute(target.id);
    }
    context.check();
    if (!found) {
      throw Failure{kNotFound, "no attribute " + name};
    }
    context.print(AttributeJson(target.path, target.id, value), value);
  };
}

enum class ValueKind { Text, Int, Bool };

// Matches whole words, case included: "on" gives true, "off" gives false, while "True" or "true\n"
// is a usage error.
bool BooleanArgument(const std::string& text) {
  for (const char* yes : {"true", "1", "yes", "on"}) {
    if (text == yes) {
      return true;
    }
  }
  for (const char* no : {"false", "0", "no", "off"}) {
    if (text == no) {
      return false;
    }
  }
  throw Failure{kUsage, "not a boolean: '" + text + "' (use true or false)"};
}

Runner DefineSet(CLI::App& command) {
  struct State {
    Words words;
    bool asInt = false, asBool = false, secret = false, raw = false, stdinValue = false;
  };
  auto s = std::make_shared<State>();
  s->words.add(command, "The new value; none or - reads it from standard input");
  auto* intFlag = command.add_flag("--int", s->asInt, "Write VALUE as an integer");
  command.add_flag("--bool", s->asBool, "Write VALUE as a boolean (true/false)")->excludes(intFlag);
  command.add_flag("--secret", s->secret,
                   "Write through the secret channel (needed for secret attributes)");
  command.add_flag("--raw", s->raw, "Store VALUE exactly, without normalising it");
  command.add_flag("--stdin", s->stdinValue, "Read the value from standard input");
  return [s](Context& context) {
    const Target target = ParseAttributeTarget(s->words.list());
    std::string value;
    if (target.rest.size() > 1 || (s->stdinValue && !target.rest.empty())) {
      throw Failure{kUsage, "set takes one VALUE (or --stdin)"};
    }
    if (s->stdinValue || target.rest.empty() || target.rest[0] == "-") {
      value = ReadStandardInput();
    } else {
      value = target.rest[0];
    }
    const ValueKind kind = s->asInt    ? ValueKind::Int
                           : s->asBool ? ValueKind::Bool
                                       : ValueKind::Text;
    if (s->secret && kind != ValueKind::Text) {
      throw Failure{kUsage, "--secret writes text; it cannot be combined with --int or --bool"};
    }
    const int number = kind == ValueKind::Int ? ParseId(value, "an integer") : 0;
    const bool flag = kind == ValueKind::Bool && BooleanArgument(value);

    const std::string name = AttributeName(target.path, target.id);
    auto r = context.resource(target.path);
    const AttributeProperties properties = PropertiesOf(context, *r, name, target.id);
    const bool secret = properties.getOrDefaultSecret(false);
    if (secret && !s->secret) {
      throw Failure{kRefused, "attribute " + name + " is secret; write it with --secret"};
    }
    bool written = false;
    switch (kind) {
      case ValueKind::Int:
        written = r->setIntAttribute(target.id, number);
        break;
      case ValueKind::Bool:
        written = r->setBooleanAttribute(target.id, flag);
        break;
      case ValueKind::Text:
        if (s->secret) {
          written = s->raw ? r->setStringAttributeUnconvertedSecret(target.id, value)
                           : r->setStringAttributeSecret(target.id, value);
        } else {
          written = s->raw ? r->setStringAttributeUnconverted(target.id, value)
                           : r->setStringAttribute(target.id, value);
        }
        break;
    }
    context.check();
    if (!written) {
      // The attribute's own access says whether it is read-only; one that inherits its access is
      // read-only when its resource is, which the interfaces do not show.
      const AccessType access = properties.getAccess();
      throw Failure{kRefused,
                    "the service refused to write " + name +
                        (access == ACCESSTYPE_READ_ONLY    ? " (it is read-only)"
                         : access == ACCESSTYPE_READ_WRITE ? ""
                                                           : " (it or its resource is read-only)")};
    }
    // What is stored now; a secret value is never echoed, a long one only by its size.
    std::optional<std::string> stored;
    if (!secret && !s->secret) {
      bool found = false;
      stored = r->getStringAttributeUnconverted(target.id, found);
      context.check();
    }
    // JSON, like the text, leaves out a long value and gives its size.
    const bool long_value = stored && stored->size() > kLongestShown;
    Json json = AttributeJson(target.path, target.id, long_value ? std::nullopt : stored);
    if (stored) {
      json.erase("secret");
      json.erase("value");
      if (!long_value) {
        PutValue(json, stored);
      }
      json["size"] = stored->size();
    }
    context.print(json, name + " = " + Shown(stored));
  };
}

Runner DefineMakeResource(CLI::App& command) {
  struct State {
    std::string path, id;
    int idOption = 0;
    CLI::Option* idOptionSet = nullptr;
    CLI::Option* idSet = nullptr;
    bool temporary = false, readOnly = false;
  };
  auto s = std::make_shared<State>();
  command.add_option("PATH", s->path, "Path of the parent resource")->required();
  s->idSet = command.add_option("ID", s->id, "Resource id of the new child");
  s->idOptionSet = command.add_option("--id", s->idOption, "The same as ID");
  command.add_flag("--temporary", s->temporary, "Keep it in memory only");
  command.add_flag("--read-only", s->readOnly,
                   "Refuse writes to its attributes that inherit their access");
  return [s](Context& context) {
    if (s->idSet->count() == s->idOptionSet->count()) {
      throw Failure{kUsage, "mkres takes PATH ID (the id of the new child)"};
    }
    const int id = s->idSet->count() ? ParseId(s->id, "a resource id") : s->idOption;
    auto parent = context.resource(s->path);
    ResourceProperties properties(false, s->readOnly ? ACCESSTYPE_READ_ONLY : ACCESSTYPE_READ_WRITE,
                                  s->temporary, BACKUPTYPE_INHERIT);
    bool created = false;
    auto child = parent->createChildResource(id, properties, created);
    context.check();
    if (!created || !child) {
      throw Failure{kRefused, "resource " + s->path + (s->path == "/" ? "" : "/") +
                                  std::to_string(id) + " already exists"};
    }
    const std::string path = child->getResourcePath();
    const int uid = child->getUniqueIdentifier();
    context.check();
    const Made made = ResourceMade("created", path, id, uid);
    context.print(made.json, made.text);
  };
}

Runner DefineRemoveResource(CLI::App& command) {
  auto path = std::make_shared<std::string>();
  command.add_option("PATH", *path, "Resource path")->required();
  return [path](Context& context) {
    if (*path == "/") {
      throw Failure{kUsage, "the root cannot be removed"};
    }
    auto r = context.resource(*path);
    const int id = r->getResourceId();
    const int uid = r->getUniqueIdentifier();
    bool found = false;
    auto parent = r->getParentResource(found);
    const bool removed = found && parent && parent->removeChildResource(r);
    context.check();
    if (!removed) {
      throw Failure{kNotFound, "no resource " + *path};
    }
    const Made made = ResourceMade("removed", *path, id, uid);
    context.print(made.json, made.text);
  };
}

Runner DefineMakeAttribute(CLI::App& command) {
  struct State {
    Words words;
    bool secret = false, temporary = false, readOnly = false, notify = false, quiet = false;
  };
  auto s = std::make_shared<State>();
  s->words.add(command, "Initial value (default empty); - reads it from standard input");
  command.add_flag("--secret", s->secret,
                   "A secret value: kept in memory only, never shown without --show-secret");
  command.add_flag("--temporary", s->temporary, "Keep it in memory only");
  command.add_flag("--read-only", s->readOnly, "Refuse writes after its creation");
  command.add_flag("--notify", s->notify, "Tell attribute listeners of its writes (the default)");
  command.add_flag("--no-notify", s->quiet, "Do not tell attribute listeners of its writes");
  return [s](Context& context) {
    const Target target = ParseAttributeTarget(s->words.list());
    if (target.rest.size() > 1) {
      throw Failure{kUsage, "mkattr takes one VALUE"};
    }
    std::optional<std::string> value;
    if (!target.rest.empty()) {
      value = target.rest[0] == "-" ? ReadStandardInput() : target.rest[0];
    }
    const std::string name = AttributeName(target.path, target.id);
    auto r = context.resource(target.path);
    AttributeProperties properties(!s->quiet,
                                   s->readOnly ? ACCESSTYPE_READ_ONLY : ACCESSTYPE_INHERIT,
                                   s->temporary, BACKUPTYPE_INHERIT, s->secret);
    // A secret value travels only in the calls that are kept out of the runtime's call log: the
    // attribute is created empty and written through the secret channel. A read-only attribute
    // cannot be written after its creation, so it gets its value at creation.
    const bool writeLater = s->secret && !s->readOnly && value;
    AttributeItem item(target.id, writeLater ? "" : value.value_or(""), properties, 0);
    const bool created = r->createAttribute(item);
    context.check();
    if (!created) {
      throw Failure{kRefused, "attribute " + name + " already exists"};
    }
    if (writeLater && !r->setStringAttributeUnconvertedSecret(target.id, *value)) {
      context.check();
      throw Failure{kRefused, "attribute " + name + " was created but its value was refused"};
    }
    context.check();
    const Made made = AttributeMade("created", target.path, target.id);
    context.print(made.json, made.text);
  };
}

Runner DefineRemoveAttribute(CLI::App& command) {
  auto words = std::make_shared<Words>();
  words->add(command, nullptr);
  return [words](Context& context) {
    const Target target = ParseAttributeTarget(words->list());
    const std::string name = AttributeName(target.path, target.id);
    auto r = context.resource(target.path);
    const bool removed = r->deleteAttribute(target.id);
    context.check();
    if (!removed) {
      throw Failure{kNotFound, "no attribute " + name};
    }
    const Made made = AttributeMade("removed", target.path, target.id);
    context.print(made.json, made.text);
  };
}

}  // namespace

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"tree", "Show a resource, its attributes and its subtree", DefineTree},
      {"ls", "List the children and the attributes of a resource", DefineList},
      {"get", "Print the value of an attribute", DefineGet},
      {"set", "Write the value of an attribute", DefineSet},
      {"mkres", "Create a child resource", DefineMakeResource},
      {"rmres", "Remove a resource and its subtree", DefineRemoveResource},
      {"mkattr", "Create an attribute", DefineMakeAttribute},
      {"rmattr", "Remove an attribute", DefineRemoveAttribute},
      {"watch", "Print the changes of a resource (or its subtree) until interrupted", DefineWatch,
       true},
      {"census", "Show the server's connections, peers, objects and per-method statistics",
       DefineCensus},
      {"dump", "Write a resource's subtree with every value and property as JSON", DefineDump},
      {"load", "Make again the resources and attributes of a dump", DefineLoad},
  };
  return table;
}

}  // namespace karvictl
