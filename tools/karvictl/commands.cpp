#include "commands.h"

#include <brenn/settings.h>
#include <kel/kel.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>

namespace karvictl {

using namespace vornak::iface::karvi;

namespace {

std::mutex lostMutex;
std::optional<std::string> lostConnection;

// "/1:5", and "/:5" for an attribute of the root.
std::string AttributeName(const std::string& path, int id) {
  return path + ":" + std::to_string(id);
}

// A resource path as the service takes it: "/" or "/" followed by decimal ids joined by "/".
bool IsResourcePath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return false;
  }
  if (path == "/") {
    return true;
  }
  std::size_t i = 1;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::size_t digits = i;
    if (digits < end && path[digits] == '-') {
      ++digits;
    }
    if (digits == end) {
      return false;
    }
    for (std::size_t j = digits; j < end; ++j) {
      if (!std::isdigit(static_cast<unsigned char>(path[j]))) {
        return false;
      }
    }
    i = end + 1;
  }
  return true;
}

void Print(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

std::string Flags(const AttributeProperties& p) {
  std::string flags;
  auto add = [&](bool on, const char* name) {
    if (on) {
      flags += flags.empty() ? " [" : ", ";
      flags += name;
    }
  };
  add(p.getNotification(), "notify");
  add(p.getAccess() == ACCESSTYPE_READ_ONLY, "read-only");
  add(p.getAccess() == ACCESSTYPE_READ_WRITE, "read-write");
  add(p.getTemporary(), "temporary");
  add(p.getOrDefaultSecret(false), "secret");
  return flags.empty() ? flags : flags + "]";
}

std::string JsonBool(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void CaptureDiagnostics() {
  kel::SetSink([](const kel::Record& record) {
    if (record.fatal) {
      std::lock_guard<std::mutex> lock(lostMutex);
      if (!lostConnection) {
        lostConnection = record.text;
      }
      return;
    }
    std::cerr << "trace " << record.component << " " << record.function << ": " << record.text
              << '\n';
  });
}

void CheckConnection() {
  std::lock_guard<std::mutex> lock(lostMutex);
  if (lostConnection) {
    throw Failure{kUnreachable, "lost the connection to the service KARVI: " + *lostConnection};
  }
}

Commands::Commands(Output output) : output_(output) {
  try {
    persist_ = IPersist::Connect();
  } catch (const std::runtime_error& error) {
    throw Failure{kUnreachable, "the service KARVI is not running (runtime directory " +
                                    vornak::duvamo::brenn::Settings::FromEnvironment().runtimeDir +
                                    "): " + error.what()};
  }
  CheckConnection();
  session_ = persist_ ? persist_->registerClient("karvictl") : nullptr;
  CheckConnection();
  if (!session_) {
    throw Failure{kUnreachable, "the service KARVI gave no session"};
  }
}

std::shared_ptr<IResource> Commands::resource(const std::string& path) {
  if (!IsResourcePath(path)) {
    throw Failure{kUsage, "not a resource path: '" + path + "' (paths look like / or /1/20)"};
  }
  bool found = false;
  auto resource = session_->getResourceByPath(path, found);
  CheckConnection();
  if (!found || !resource) {
    throw Failure{kNotFound, "no resource " + path};
  }
  return resource;
}

void Commands::printTree(const std::shared_ptr<IResource>& resource, int depth, std::string& json) {
  const std::string path = resource->getResourcePath();
  const int uid = resource->getUniqueIdentifier();
  const std::vector<AttributeItem> items = resource->getAllAttributes(true);
  const std::vector<std::shared_ptr<IResource>> children = resource->getAllChildResources();
  CheckConnection();
  if (!output_.json) {
    Print(path + " (uid " + std::to_string(uid) + ")");
  } else {
    json += "{\"path\":" + Quote(path) + ",\"uid\":" + std::to_string(uid) + ",\"attributes\":[";
  }
  bool first = true;
  for (const AttributeItem& item : items) {
    const AttributeProperties p = item.getOrDefaultProperties(AttributeProperties());
    const bool secret = p.getOrDefaultSecret(false);
    std::optional<std::string> value = item.getValue();
    if (secret) {
      value = output_.showSecret
                  ? std::optional<std::string>(resource->getStringAttributeSecret(item.getId()))
                  : std::nullopt;
      CheckConnection();
    }
    if (!output_.json) {
      Print("  :" + std::to_string(item.getId()) + " = " + value.value_or("<secret>") + Flags(p));
      continue;
    }
    json += std::string(first ? "" : ",") + "{\"id\":" + std::to_string(item.getId()) +
            ",\"value\":" + (value ? Quote(*value) : "null") +
            ",\"notification\":" + JsonBool(p.getNotification()) +
            ",\"access\":" + Quote(ToString(p.getAccess())) +
            ",\"temporary\":" + JsonBool(p.getTemporary()) + ",\"secret\":" + JsonBool(secret) +
            "}";
    first = false;
  }
  if (output_.json) {
    json += "],\"children\":[";
  }
  first = true;
  for (const auto& child : children) {
    if (output_.json && !first) {
      json += ",";
    }
    first = false;
    printTree(child, depth + 1, json);
  }
  if (output_.json) {
    json += "]}";
  }
}

void Commands::tree(const std::string& path) {
  std::string json;
  printTree(resource(path), 0, json);
  if (output_.json) {
    Print(json);
  }
}

namespace {

// The attribute's properties, or a Failure when the resource has no such attribute.
AttributeProperties PropertiesOf(IResource& resource, const std::string& path, int id) {
  std::vector<AttributeItem> items;
  const bool found = resource.getMultipleAttribute(AttributeIds{id}, items);
  CheckConnection();
  if (!found || items.empty()) {
    throw Failure{kNotFound, "no attribute " + AttributeName(path, id)};
  }
  return items.front().getOrDefaultProperties(AttributeProperties());
}

void PrintValue(const Output& output, const std::string& path, int id,
                const std::optional<std::string>& value) {
  if (output.json) {
    Print("{\"path\":" + Quote(path) + ",\"id\":" + std::to_string(id) +
          ",\"value\":" + (value ? Quote(*value) : "null") + "}");
  } else {
    Print(AttributeName(path, id) + " = " + value.value_or("<secret>"));
  }
}

}  // namespace

void Commands::get(const std::string& path, int id, bool raw) {
  auto r = resource(path);
  const bool secret = PropertiesOf(*r, path, id).getOrDefaultSecret(false);
  if (secret && !output_.showSecret) {
    throw Failure{kRefused, "attribute " + AttributeName(path, id) +
                                " is secret; add --show-secret to show its value"};
  }
  bool found = true;
  std::string value;
  if (secret) {
    value =
        raw ? session_->getStringAttributeByPathUnconvertedSecret(AttributeName(path, id), found)
            : r->getStringAttributeSecret(id);
  } else {
    value = raw ? r->getStringAttributeUnconverted(id, found) : r->getStringAttribute(id);
  }
  CheckConnection();
  if (!found) {
    throw Failure{kNotFound, "no attribute " + AttributeName(path, id)};
  }
  if (output_.json) {
    PrintValue(output_, path, id, value);
  } else {
    Print(value);
  }
}

void Commands::set(const SetRequest& request) {
  auto r = resource(request.path);
  const std::string name = AttributeName(request.path, request.id);
  const bool secret = PropertiesOf(*r, request.path, request.id).getOrDefaultSecret(false);
  if (secret && !request.secret) {
    throw Failure{kRefused, "attribute " + name + " is secret; write it with --secret"};
  }
  bool written = false;
  switch (request.kind) {
    case ValueKind::Int:
      written = r->setIntAttribute(request.id, std::stoi(request.value));
      break;
    case ValueKind::Bool:
      written = r->setBooleanAttribute(
          request.id, request.value == "true" || request.value == "1" || request.value == "yes");
      break;
    case ValueKind::Text:
      if (request.secret) {
        written = request.raw ? r->setStringAttributeUnconvertedSecret(request.id, request.value)
                              : r->setStringAttributeSecret(request.id, request.value);
      } else {
        written = request.raw ? r->setStringAttributeUnconverted(request.id, request.value)
                              : r->setStringAttribute(request.id, request.value);
      }
      break;
  }
  CheckConnection();
  if (!written) {
    throw Failure{kRefused, "the service refused to write " + name + " (read-only)"};
  }
  std::optional<std::string> shown;
  if (!secret && !request.secret) {
    shown = r->getStringAttribute(request.id);
    CheckConnection();
  }
  PrintValue(output_, request.path, request.id, shown);
}

void Commands::makeResource(const ResourceRequest& request) {
  auto parent = resource(request.path);
  ResourceProperties properties(false,
                                request.readOnly ? ACCESSTYPE_READ_ONLY : ACCESSTYPE_READ_WRITE,
                                request.temporary, BACKUPTYPE_INHERIT);
  bool created = false;
  auto child = parent->createChildResource(request.id, properties, created);
  CheckConnection();
  if (!created || !child) {
    throw Failure{kRefused, "resource " + request.path + (request.path == "/" ? "" : "/") +
                                std::to_string(request.id) + " already exists"};
  }
  const std::string path = child->getResourcePath();
  const int uid = child->getUniqueIdentifier();
  CheckConnection();
  if (output_.json) {
    Print("{\"path\":" + Quote(path) + ",\"uid\":" + std::to_string(uid) + "}");
  } else {
    Print("created " + path + " (uid " + std::to_string(uid) + ")");
  }
}

void Commands::removeResource(const std::string& path) {
  if (path == "/") {
    throw Failure{kUsage, "the root cannot be removed"};
  }
  auto r = resource(path);
  bool found = false;
  auto parent = r->getParentResource(found);
  const bool removed = found && parent && parent->removeChildResource(r);
  CheckConnection();
  if (!removed) {
    throw Failure{kNotFound, "no resource " + path};
  }
  Print(output_.json ? "{\"removed\":" + Quote(path) + "}" : "removed " + path);
}

void Commands::makeAttribute(const AttributeRequest& request) {
  auto r = resource(request.path);
  const std::string name = AttributeName(request.path, request.id);
  AttributeProperties properties(request.notify,
                                 request.readOnly ? ACCESSTYPE_READ_ONLY : ACCESSTYPE_INHERIT,
                                 request.temporary, BACKUPTYPE_INHERIT, request.secret);
  // A secret value travels only in the calls that are kept out of the runtime's call log: the
  // attribute is created empty and written through the secret channel. A read-only attribute
  // cannot be written after its creation, so it gets its value at creation.
  const bool writeLater = request.secret && !request.readOnly && request.value;
  AttributeItem item(request.id, writeLater ? "" : request.value.value_or(""), properties, 0);
  bool created = r->createAttribute(item);
  CheckConnection();
  if (!created) {
    throw Failure{kRefused, "attribute " + name + " already exists"};
  }
  if (writeLater && !r->setStringAttributeUnconvertedSecret(request.id, *request.value)) {
    CheckConnection();
    throw Failure{kRefused, "attribute " + name + " was created but its value was refused"};
  }
  CheckConnection();
  Print(output_.json ? "{\"created\":" + Quote(name) + "}" : "created " + name);
}

void Commands::removeAttribute(const std::string& path, int id) {
  auto r = resource(path);
  const bool removed = r->deleteAttribute(id);
  CheckConnection();
  if (!removed) {
    throw Failure{kNotFound, "no attribute " + AttributeName(path, id)};
  }
  Print(output_.json ? "{\"removed\":" + Quote(AttributeName(path, id)) + "}"
                     : "removed " + AttributeName(path, id));
}

namespace {

const char* EventName(ResourceNotifyType type) {
  switch (type) {
    case RESOURCENOTIFYTYPE_ADDED:
      return "added";
    case RESOURCENOTIFYTYPE_REMOVED:
      return "removed";
    case RESOURCENOTIFYTYPE_REPLACED:
      return "replaced";
    case RESOURCENOTIFYTYPE_UPDATED:
      return "updated";
  }
  return "changed";
}

// Both listeners of a watch. The runtime may call them on any of its threads; lines are
// printed whole, one at a time.
class Watcher : public INotifyResource, public INotifyAttribute {
 public:
  Watcher(std::string path, bool json) : path_(std::move(path)), json_(json) {}

  void notifyResource(const NotifyResourceData& d) override {
    const std::string event = EventName(d.getNotifyType());
    if (json_) {
      emit("{\"event\":" + Quote(event) + ",\"resource\":" + Quote(path_) +
           ",\"path\":" + Quote(d.getResourcePath()) + ",\"id\":" + std::to_string(d.getId()) +
           ",\"uid\":" + std::to_string(d.getUniqueId()) + "}");
    } else if (d.getNotifyType() == RESOURCENOTIFYTYPE_UPDATED) {
      emit("resource " + path_ + ": updated (an attribute was created or deleted)");
    } else {
      emit("resource " + path_ + ": " + event + " " + d.getResourcePath() + " (uid " +
           std::to_string(d.getUniqueId()) + ")");
    }
  }

  void notifyAttribute(const NotifyAttributeData& d) override {
    const std::string name = AttributeName(d.getResourcePath(), d.getId());
    if (json_) {
      emit("{\"event\":\"attribute\",\"path\":" + Quote(d.getResourcePath()) +
           ",\"id\":" + std::to_string(d.getId()) + ",\"uid\":" + std::to_string(d.getUniqueId()) +
           ",\"value\":" + Quote(d.getStrValue()) + "}");
    } else {
      emit("attribute " + name + " = " + d.getStrValue());
    }
  }

 private:
  void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(line);
  }
  std::mutex mutex_;
  std::string path_;
  bool json_;
};

}  // namespace

void Commands::watch(const std::string& path) {
  auto r = resource(path);
  auto watcher = std::make_shared<Watcher>(path, output_.json);
  std::shared_ptr<INotifyResource> resourceListener(watcher, watcher.get());
  std::shared_ptr<INotifyAttribute> attributeListener(watcher, watcher.get());
  r->notifyResourceRequest39(resourceListener);
  r->notifyAttributeRequest37(attributeListener);
  CheckConnection();
  std::cerr << "karvictl: watching " << path << " (interrupt to stop)" << std::endl;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  const timespec second{1, 0};
  while (sigtimedwait(&stopSignals, nullptr, &second) < 0) {
    // Once a second the service is asked for something small, so that a server that went away
    // ends the watch instead of leaving it waiting for ever.
    r->getUniqueIdentifier();
    CheckConnection();
  }
  r->notifyAttributeRequest38(attributeListener);
  r->notifyResourceRequest40(resourceListener);
}

}  // namespace karvictl
