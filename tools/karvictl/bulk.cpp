// dump and load: a subtree as one JSON document, and the subtree made again from it.
//
// A dump has the shape of `tree --json` (a node: path, id, uid, attributes with their
// properties, children), with the stored text of every value instead of its normalised form.
// Both commands keep many calls in flight (kThreads threads): each call waits for its answer,
// and a change's answer waits for its commit, which the server shares between the changes that
// arrive together. A load spreads its resources over kConnections connections, since a server
// serves a few calls of one connection at once only.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "karvictl.h"
#include "metrics.h"

namespace karvictl {

using namespace vornak::iface::karvi;

namespace {

constexpr int kThreads = 64;
constexpr int kConnections = 4;

// Runs tasks on a few threads until none is left; a task may add more. The first failure stops
// the others from starting new tasks and is thrown by run().
class Workers {
 public:
  void add(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  void run(int threads) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([this] { work(); });
    }
    for (auto& thread : pool) {
      thread.join();
    }
    if (failure_) {
      std::rethrow_exception(failure_);
    }
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !tasks_.empty() || busy_ == 0 || failure_; });
      if (failure_ || tasks_.empty()) {
        ready_.notify_all();
        return;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      std::exception_ptr failed;
      try {
        task();
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      --busy_;
      if (failed && !failure_) {
        failure_ = failed;
      }
      if (busy_ == 0 || failure_) {
        ready_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  int busy_ = 0;
  std::exception_ptr failure_;
};

// One resource of a dump while it is being read: its JSON node, filled by one task, and its
// children's nodes, which their own tasks fill.
struct DumpNode {
  std::shared_ptr<IResource> resource;
  std::string path;
  int id = 0;
  Json json;
  std::deque<DumpNode> children;  // a deque: adding one moves no other
};

class Dumper {
 public:
  explicit Dumper(Context& context) : context_(context) {}

  Json dump(const std::string& path) {
    DumpNode root;
    root.resource = context_.resource(path);
    root.path = path;
    root.id = root.resource->getResourceId();
    context_.check();
    workers_.add([this, node = &root] { read(*node); });
    workers_.run(kThreads);
    return assemble(root);
  }

 private:
  void read(DumpNode& node) {
    IResource& r = *node.resource;
    const int uid = r.getUniqueIdentifier();
    const std::vector<AttributeItem> items = r.getAllAttributes(true);
    const std::vector<std::shared_ptr<IResource>> children = r.getAllChildResources();
    context_.check();
    node.json = {{"path", node.path},
                 {"id", node.id},
                 {"uid", uid},
                 {"attributes", Json::array()},
                 {"children", Json::array()}};
    for (const AttributeItem& item : items) {
      const int id = item.getId();
      const AttributeProperties p = item.getOrDefaultProperties(AttributeProperties());
      // The bulk read gives the normalised value; the dump keeps the stored text.
      std::optional<std::string> value;
      bool found = true;
      if (!p.getOrDefaultSecret(false)) {
        value = r.getStringAttributeUnconverted(id, found);
      } else if (context_.options().showSecret) {
        value = context_.session().getStringAttributeByPathUnconvertedSecret(
            AttributeName(node.path, id), found);
      }
      context_.check();
      if (!found) {
        continue;  // deleted meanwhile
      }
      Json attribute{{"attribute", AttributeName(node.path, id)}, {"path", node.path}, {"id", id}};
      PutValue(attribute, value);
      attribute["properties"] = AttributePropertiesJson(p);
      node.json["attributes"].push_back(std::move(attribute));
    }
    for (const auto& child : children) {
      const int id = child->getResourceId();
      context_.check();
      node.children.push_back({child, ChildPath(node.path, id), id, {}, {}});
      workers_.add([this, next = &node.children.back()] { read(*next); });
    }
  }

  Json assemble(DumpNode& node) {
    for (DumpNode& child : node.children) {
      node.json["children"].push_back(assemble(child));
    }
    return std::move(node.json);
  }

  Context& context_;
  Workers workers_;
};

Runner DefineDumpCommand(CLI::App& command) {
  struct State {
    std::string path = "/";
    std::string output;
  };
  auto s = std::make_shared<State>();
  command.add_option("PATH", s->path, "Resource path (default /)");
  command.add_option("--output,-o", s->output, "Write it to FILE (default: standard output)");
  return [s](Context& context) {
    const Json json = Dumper(context).dump(s->path);
    const std::string text = JsonText(json, context.options().pretty) + "\n";
    if (s->output.empty()) {
      PrintLine(text.substr(0, text.size() - 1));
      return;
    }
    // FILE holds the old dump or the whole new one, readable by its owner only: values of any
    // kind are in it, secret ones with --show-secret.
    std::string error;
    if (!karvi_metrics::WriteFileAtomically(s->output, text, 0600, error)) {
      throw Failure{kUsage, error};
    }
  };
}

// --- load ---

template <class E>
E EnumNamed(const Json& json, const char* member, E fallback, std::initializer_list<E> values,
            const std::string& where) {
  if (!json.contains(member)) {
    return fallback;
  }
  const Json& text = json[member];
  for (E value : values) {
    if (text.is_string() && text.get<std::string>() == ToString(value)) {
      return value;
    }
  }
  throw Failure{kUsage, where + ": " + member + " is not one of its names: " + text.dump()};
}

bool Flag(const Json& json, const char* member, bool fallback, const std::string& where) {
  if (!json.contains(member)) {
    return fallback;
  }
  if (!json[member].is_boolean()) {
    throw Failure{kUsage, where + ": " + member + " must be true or false"};
  }
  return json[member].get<bool>();
}

const std::initializer_list<AccessType> kAccessTypes = {ACCESSTYPE_READ_ONLY, ACCESSTYPE_READ_WRITE,
                                                        ACCESSTYPE_INHERIT};
const std::initializer_list<BackupType> kBackupTypes = {BACKUPTYPE_INHERIT, BACKUPTYPE_NONE,
                                                        BACKUPTYPE_USER,    BACKUPTYPE_USERINSTANCE,
                                                        BACKUPTYPE_ENGINE,  BACKUPTYPE_SERVICE};

// A resource's properties: the interfaces give no way to read them, so a dump has none and the
// resource is made as mkres makes it (read-write, stored); a "properties" member written by hand
// is honoured.
ResourceProperties ResourcePropertiesOf(const Json& node, const std::string& where) {
  const Json p = node.value("properties", Json::object());
  return ResourceProperties(Flag(p, "dynamic_list", false, where),
                            EnumNamed(p, "access", ACCESSTYPE_READ_WRITE, kAccessTypes, where),
                            Flag(p, "temporary", false, where),
                            EnumNamed(p, "backup", BACKUPTYPE_INHERIT, kBackupTypes, where));
}

// An attribute's properties as AttributePropertiesJson writes them; an item without them gets
// what the server gives an item without properties.
AttributeProperties AttributePropertiesOf(const Json& attribute, const std::string& where) {
  const Json p = attribute.value("properties", Json::object());
  return AttributeProperties(Flag(p, "notification", true, where),
                             EnumNamed(p, "access", ACCESSTYPE_INHERIT, kAccessTypes, where),
                             Flag(p, "temporary", false, where),
                             EnumNamed(p, "backup", BACKUPTYPE_INHERIT, kBackupTypes, where),
                             Flag(p, "secret", false, where));
}

// The value of an attribute of a dump: none when it is secret and was not shown.
std::optional<std::string> ValueOf(const Json& attribute, const std::string& where) {
  if (attribute.contains("value_base64")) {
    const Json& text = attribute["value_base64"];
    if (!text.is_string()) {
      throw Failure{kUsage, where + ": value_base64 must be a string"};
    }
    std::optional<std::string> bytes = Unbase64(text.get<std::string>());
    if (!bytes) {
      throw Failure{kUsage, where + ": value_base64 is not base64"};
    }
    return *bytes;
  }
  const Json value = attribute.value("value", Json());
  if (value.is_null()) {
    return std::nullopt;
  }
  if (!value.is_string()) {
    throw Failure{kUsage, where + ": value must be a string"};
  }
  return value.get<std::string>();
}

// The array `member` of a node of the dump (which outlives every task that reads it).
const Json& ArrayOf(const Json& node, const char* member, const std::string& where) {
  static const Json none = Json::array();
  if (!node.contains(member)) {
    return none;
  }
  if (!node[member].is_array()) {
    throw Failure{kUsage, where + ": " + member + " must be an array"};
  }
  return node[member];
}

int IdOf(const Json& json, const std::string& where) {
  const Json id = json.value("id", Json());
  if (!id.is_number_integer() || id.get<long long>() < INT32_MIN ||
      id.get<long long>() > INT32_MAX) {
    throw Failure{kUsage, where + ": id must be an integer"};
  }
  return id.get<int>();
}

struct Counts {
  std::mutex mutex;
  int resources = 0, attributes = 0, written = 0, secretsLeftOut = 0;
};

class Loader {
 public:
  Loader(Context& context, Counts& counts)
      : context_(context), counts_(counts), sessions_(context.sessions(kConnections)) {}

  void load(const Json& root) {
    if (!root.is_object() || !root.contains("path") || !root["path"].is_string() ||
        (root["path"].get<std::string>() != "/" && root["path"].get<std::string>().back() == '/')) {
      throw Failure{kUsage, "not a dump: its top is no resource with a path"};
    }
    const std::string path = root["path"].get<std::string>();
    std::shared_ptr<IResource> resource;
    bool made = false;
    if (path == "/") {
      resource = context_.resource("/");
    } else {
      const std::size_t slash = path.rfind('/');
      auto parent = context_.resource(slash == 0 ? "/" : path.substr(0, slash));
      resource =
          make(*parent, path, ParseId(path.substr(slash + 1), "a resource path"), root, made);
    }
    workers_.add([this, &root, resource, path, made] { fill(root, resource, path, made, 0); });
    workers_.run(kThreads);
  }

 private:
  // The resource at `path` as seen through connection `connection`; `known` is it, seen
  // through `knownConnection`.
  std::shared_ptr<IResource> on(int connection, const std::string& path,
                                const std::shared_ptr<IResource>& known, int knownConnection) {
    if (connection == knownConnection) {
      return known;
    }
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      auto it = cache_.find({path, connection});
      if (it != cache_.end()) {
        return it->second;
      }
    }
    bool found = false;
    auto resource = sessions_[static_cast<std::size_t>(connection)]->getResourceByPath(path, found);
    context_.check();
    if (!found || !resource) {
      throw Failure{kNotFound, "no resource " + path + " (removed during the load?)"};
    }
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_[{path, connection}] = resource;
    return resource;
  }

  // The child `id` of `parent`: made from `node`, or the one that is there already.
  std::shared_ptr<IResource> make(IResource& parent, const std::string& path, int id,
                                  const Json& node, bool& made) {
    bool created = false;
    auto child = parent.createChildResource(id, ResourcePropertiesOf(node, path), created);
    context_.check();
    if (created && child) {
      made = true;
      report(ResourceMade("created", path, id, std::nullopt));
      std::lock_guard<std::mutex> lock(counts_.mutex);
      ++counts_.resources;
      return child;
    }
    child = parent.getChildResource(id);
    context_.check();
    if (!child) {
      throw Failure{kRefused, "cannot make " + path};
    }
    return child;
  }

  // The attributes and the children of `node` in `resource`, which is new when `made`.
  void fill(const Json& node, const std::shared_ptr<IResource>& resource, const std::string& path,
            bool made, int connection) {
    std::vector<AttributeItem> existing;
    if (!made) {
      existing = resource->getAllAttributes(false);
      context_.check();
    }
    for (const Json& attribute : ArrayOf(node, "attributes", path)) {
      const int id = IdOf(attribute, path + " (an attribute)");
      bool there = false;
      for (const AttributeItem& item : existing) {
        there = there || item.getId() == id;
      }
      workers_.add([this, &attribute, resource, path, id, there] {
        loadAttribute(attribute, *resource, path, id, there);
      });
    }
    for (const Json& child : ArrayOf(node, "children", path)) {
      const int id = IdOf(child, path + " (a child)");
      const int next = static_cast<int>(next_++ % kConnections);
      workers_.add([this, &child, resource, path, id, connection, next] {
        const std::string childPath = ChildPath(path, id);
        bool childMade = false;
        auto r = make(*on(next, path, resource, connection), childPath, id, child, childMade);
        fill(child, r, childPath, childMade, next);
      });
    }
  }

  void loadAttribute(const Json& attribute, IResource& resource, const std::string& path, int id,
                     bool there) {
    const std::string name = AttributeName(path, id);
    const AttributeProperties properties = AttributePropertiesOf(attribute, name);
    const std::optional<std::string> value = ValueOf(attribute, name);
    const bool secret = properties.getOrDefaultSecret(false);
    if (!value && secret) {
      std::lock_guard<std::mutex> lock(counts_.mutex);
      ++counts_.secretsLeftOut;
    }
    if (!there) {
      // A secret value travels only in the secret calls, which stay out of the call log: the
      // attribute is made empty and written through them, unless it is read-only.
      const bool writeLater = secret && value && properties.getAccess() != ACCESSTYPE_READ_ONLY;
      const bool created = resource.createAttribute(
          AttributeItem(id, writeLater ? "" : value.value_or(""), properties, 0));
      context_.check();
      if (!created) {
        throw Failure{kRefused, "cannot make " + name + " (made by someone else meanwhile?)"};
      }
      if (writeLater) {
        write(resource, name, id, *value, true);
      }
      report(AttributeMade("created", path, id));
      std::lock_guard<std::mutex> lock(counts_.mutex);
      ++counts_.attributes;
      return;
    }
    if (!value) {
      return;
    }
    // Only a value that differs is written: a load again changes nothing, read-only attributes
    // included.
    bool found = false;
    const std::string stored =
        secret ? context_.session().getStringAttributeByPathUnconvertedSecret(name, found)
               : resource.getStringAttributeUnconverted(id, found);
    context_.check();
    if (found && stored == *value) {
      return;
    }
    write(resource, name, id, *value, secret);
    std::lock_guard<std::mutex> lock(counts_.mutex);
    ++counts_.written;
  }

  void write(IResource& resource, const std::string& name, int id, const std::string& value,
             bool secret) {
    const bool written = secret ? resource.setStringAttributeUnconvertedSecret(id, value)
                                : resource.setStringAttributeUnconverted(id, value);
    context_.check();
    if (!written) {
      throw Failure{kRefused, "the service refused to write " + name +
                                  " (read-only, or secret in the dump but not in the service)"};
    }
  }

  void report(const Made& made) {
    if (context_.options().json) {
      context_.print(made.json, "");
    }
  }

  Context& context_;
  Counts& counts_;
  const std::vector<std::shared_ptr<IServerSession>> sessions_;
  std::atomic<unsigned> next_{0};  // the connection of the next resource made
  std::mutex cacheMutex_;
  std::map<std::pair<std::string, int>, std::shared_ptr<IResource>> cache_;
  Workers workers_;
};

Runner DefineLoadCommand(CLI::App& command) {
  auto file = std::make_shared<std::string>();
  command.add_option("FILE", *file, "A dump; - reads it from standard input")->required();
  return [file](Context& context) {
    std::string text;
    if (*file == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
      std::ifstream in(*file, std::ios::binary);
      if (!in) {
        throw Failure{kUsage, "cannot read " + *file};
      }
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const Json dump = Json::parse(text, nullptr, false);
    if (dump.is_discarded()) {
      throw Failure{kUsage, *file + " is not JSON"};
    }
    Counts counts;
    try {
      Loader(context, counts).load(dump);
    } catch (const Json::exception& error) {
      throw Failure{kUsage, "not a dump: " + std::string(error.what())};
    }
    const std::string left = counts.secretsLeftOut
                                 ? ", left out " + std::to_string(counts.secretsLeftOut) +
                                       " secret values the dump does not hold"
                                 : "";
    context.print({{"action", "loaded"},
                   {"resources", counts.resources},
                   {"attributes", counts.attributes},
                   {"written", counts.written},
                   {"secrets_left_out", counts.secretsLeftOut}},
                  "created " + std::to_string(counts.resources) + " resources and " +
                      std::to_string(counts.attributes) + " attributes, wrote " +
                      std::to_string(counts.written) + " existing attributes" + left);
  };
}

}  // namespace

Runner DefineDump(CLI::App& command) {
  return DefineDumpCommand(command);
}

Runner DefineLoad(CLI::App& command) {
  return DefineLoadCommand(command);
}

}  // namespace karvictl
