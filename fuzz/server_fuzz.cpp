// The example server's service in this process, on a fresh database for each input, driven by a
// sequence of calls decoded from the input: resources created, moved, replaced and removed,
// attributes created, deleted and written (one at a time, in bulk, by path, secret or not),
// listeners registered and removed, sessions opened, operations run, and reads. After each
// sequence the tree in memory and the database must agree: every stored resource and attribute
// has its row, with its flags and value (none for a secret one), there is no other row, and a
// tree loaded from the database has the same paths.
//
// Input: opcodes and their argument bytes, one after the other (see Run); opcode 0 ends a
// sequence. What runs out of bytes reads as zeros.
#include <karvi/karvi.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"
#include "objects.h"
#include "service.h"

namespace karvifuzz {
namespace {

namespace ex = vornak::iface::karvi::example;
using karvi::AttributeItem;
using karvi::AttributeItemByPath;
using karvi::AttributeProperties;
using karvi::IResource;
using karvi::IServerSession;

// Set once in LLVMFuzzerInitialize, then read for each input and by the exit handler, which
// captures nothing and so needs it at namespace scope.
std::string databaseDirectory;

// A cursor over the input, which it does not own. Reading past the end gives 0 instead of failing,
// so a decoder needs no length checks, and the loops driven by a count read here stay bounded.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Folding into 0 to 7 makes separate calls hit the same ids often: 0x0B and 0x03 both give 3.
  int small() { return byte() % 8; }  // ids, mostly colliding
  // A short text: mostly one of a few values (numbers, spaces, the empty text), sometimes raw.
  std::string text() {
    // Three quarters of the first bytes choose from this table by remainder: 0x0B gives index 3,
    // the text " 42 ". From 0xC0 up, the next byte sets a length of 0 to 11 and that many raw
    // bytes follow, which may include NUL.
    static const char* const common[] = {"", "0", "1", " 42 ", "x", "-7", "yes", "1e3"};
    const std::uint8_t pick = byte();
    if (pick < 0xC0) return common[pick % 8];
    std::string raw;
    for (int n = byte() % 12; n > 0; --n) raw.push_back(static_cast<char>(byte()));
    return raw;
  }
  // A resource or attribute path over small ids, relative or absolute, sometimes raw.
  std::string path() {
    // The shape byte packs the form: bit 0 a leading slash, bits 1 and 2 the number of segments,
    // bit 4 an attribute suffix. With 0x13 followed by 4 and 2 the slash is set, there is one
    // segment and a suffix, giving "/4:2". From 0xE0 up the path is whatever text() returns.
    const std::uint8_t shape = byte();
    if (shape >= 0xE0) return text();
    std::string path = (shape & 1) ? "/" : "";
    for (int n = (shape >> 1) % 4; n > 0; --n) {
      // No separator goes in after the leading slash or at the start of a relative path, so two
      // segments give "/1/2" or "1/2".
      if (!path.empty() && path.back() != '/') path += "/";
      path += std::to_string(small());
    }
    if (shape & 0x10) path += ":" + std::to_string(small());
    return path;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One type implements all three interfaces, so the same object can be passed to attribute,
// resource and operation calls alike.
struct Listener : karvi::INotifyResource, karvi::INotifyAttribute, karvi::IServerOperationMonitor {
  void notifyResource(const karvi::NotifyResourceData&) override {}
  void notifyAttribute(const karvi::NotifyAttributeData&) override {}
  void notifyOperation(bool) override {}
};

// Bit 0 is the dynamic list flag, bits 1 and 2 the access, bits 5 and 6 the backup type. Temporary
// needs both bits 3 and 4, so one byte in four sets it and most trees have something to store.
// check() calls this again on the remembered byte, so it must stay a pure function of it.
karvi::ResourceProperties ResourcePropertiesOf(std::uint8_t b) {
  return karvi::ResourceProperties((b & 1) != 0, static_cast<karvi::AccessType>((b >> 1) % 4),
                                   (b >> 3 & 3) == 3, static_cast<karvi::BackupType>((b >> 5) % 4));
}

// Laid out like the resource byte except that bit 5 means secret and the backup type is fixed. For
// example 0x25 sets notification, access 2 and secret.
std::optional<AttributeProperties> AttributePropertiesOf(std::uint8_t b) {
  if ((b & 0x80) != 0) return std::nullopt;  // the server's defaults
  return AttributeProperties((b & 1) != 0, static_cast<karvi::AccessType>((b >> 1) % 4),
                             (b >> 3 & 3) == 3, static_cast<karvi::BackupType>(0), (b & 0x20) != 0);
}

// The service under test together with the sessions, handles and listeners that calls choose from.
// run() applies one sequence and check() then compares the results; the state carries over from
// one sequence to the next within an input.
class Session {
 public:
  explicit Session(const std::string& database) : database_(database) {
    ex::ServiceOptions options;
    // The limits are low enough for a short input to reach them.
    options.listeners.perClient = 6;
    options.listeners.perResource = 4;
    options.stopGrace = std::chrono::milliseconds(0);
    service_ = std::make_shared<ex::Service>(database, options);
    // The first session and its root are added here so that neither list is empty: handle() and
    // session() take a remainder by the list's size. Slot 0 of the handles stays the root from
    // then on.
    sessions_.push_back(std::make_shared<ex::SessionObject>(service_, "fuzz"));
    handles_.push_back(sessions_.back()->getRoot());
    for (auto& listener : listeners_) listener = std::make_shared<Listener>();
  }
  // Runs while the handles and sessions still exist; members are destroyed only after this body.
  ~Session() { service_->shutdown(); }

  void run(Bytes& in);
  void check();

 private:
  // The remainder makes any byte a valid choice: with 4 handles, byte 6 means handle 2. It returns
  // a copy of the pointer, so the object survives a later change to its slot during the same call.
  std::shared_ptr<IResource> handle(Bytes& in) { return handles_[in.byte() % handles_.size()]; }
  // Ignores null, so lookups can pass their result straight in. At the cap of 12 the new handle
  // goes to slot 1 + 12 % 11 = 2, which leaves the root in slot 0 alone.
  void keep(const std::shared_ptr<IResource>& resource) {
    if (!resource) return;
    if (handles_.size() < 12) {
      handles_.push_back(resource);
    } else {
      handles_[1 + handles_.size() % 11] = resource;
    }
  }
  // Only a resource this call really made is recorded. When the id was already taken, the flags
  // passed now are not those the resource has, and storing them would make check() expect the
  // wrong row.
  void created(const std::shared_ptr<IResource>& resource, bool made, std::uint8_t flags) {
    if (!made || !resource) return;
    if (auto uid = service_->uidOf(resource)) {
      temporary_[*uid] = ResourcePropertiesOf(flags).getTemporary();
      flags_[*uid] = flags;
    }
    keep(resource);
  }
  IServerSession& session(Bytes& in) { return *sessions_[in.byte() % sessions_.size()]; }

  std::string database_;
  std::shared_ptr<ex::Service> service_;
  std::vector<std::shared_ptr<IServerSession>> sessions_;
  std::vector<std::shared_ptr<IResource>> handles_;
  std::shared_ptr<Listener> listeners_[3];
  std::map<int, bool> temporary_;      // each created resource's own flag
  std::map<int, std::uint8_t> flags_;  // and the byte its properties came from
};

// The end of the input is tested only before an opcode; a call cut short gets zeros for its
// missing arguments and still runs. Opcodes are taken modulo 24, so byte 24 also ends a sequence
// and 25 creates a child.
void Session::run(Bytes& in) {
  while (!in.done()) {
    const std::uint8_t op = in.byte() % 24;
    bool found = false;
    switch (op) {
      case 0:
        return;  // end of the sequence
      case 1: {
        // Arguments are read in separate statements, here and below, wherever more than one is
        // needed, because C++ does not fix the order in which the arguments of one call are
        // evaluated. The bytes must be consumed in a fixed order for inputs and seeds to replay
        // alike.
        auto parent = handle(in);
        const int id = in.small();
        const std::uint8_t flags = in.byte();
        auto child = parent->createChildResource(id, ResourcePropertiesOf(flags), found);
        created(child, found, flags);
        break;
      }
      case 2: {
        const int id = in.small();
        const std::uint8_t flags = in.byte();
        // Takes no parent. check() walks from the root, so a resource that is not attached there
        // must have no row in the database.
        auto made = session(in).createResource(id, ResourcePropertiesOf(flags), found);
        created(made, found, flags);
        break;
      }
      case 3: {
        // Both handles are drawn freely, so a resource may be offered as a child of itself or of
        // its own descendant.
        auto parent = handle(in);
        parent->addChildResource(handle(in));
        break;
      }
      case 4: {
        auto parent = handle(in);
        auto old = handle(in);
        parent->replaceChildResource(old, handle(in));
        break;
      }
      case 5: {
        auto parent = handle(in);
        parent->removeChildResource(handle(in));
        break;
      }
      case 6: {
        auto parent = handle(in);
        const int id = in.small();
        parent->removeChildResourceByAttributeValue(id, in.text());
        break;
      }
      case 7: {
        auto resource = handle(in);
        const int id = in.small();
        std::string value = in.text();
        resource->createAttribute(AttributeItem(id, value, AttributePropertiesOf(in.byte()), 0));
        break;
      }
      case 8: {
        auto resource = handle(in);
        resource->deleteAttribute(in.small());
        break;
      }
      case 9: {
        auto resource = handle(in);
        const int id = in.small();
        const std::string value = in.text();
        switch (in.byte() % 8) {
          case 0:
            resource->setStringAttribute(id, value);
            break;
          case 1:
            resource->setStringAttributeSecret(id, value);
            break;
          case 2:
            resource->setStringAttributeUnconverted(id, value);
            break;
          case 3:
            resource->setStringAttributeUnconvertedSecret(id, value);
            break;
          case 4:
            // The text's length supplies the number, and subtracting 2 brings in negative ones:
            // the empty text gives -2, " 42 " gives 2.
            resource->setIntAttribute(id, static_cast<int>(value.size()) - 2);
            break;
          case 5:
            resource->setBooleanAttribute(id, value.empty());
            break;
          case 6:
            resource->deprecatedSetIntAttribute(id, static_cast<int>(value.size()));
            break;
          default:
            resource->resourceRequest69(id);
            break;
        }
        break;
      }
      case 10: {
        auto resource = handle(in);
        std::vector<AttributeItem> items;
        // Zero to three items, so an empty list occurs too, and ids from small() can repeat within
        // one list.
        for (int n = in.byte() % 4; n > 0; --n) {
          const int id = in.small();
          std::string value = in.text();
          items.emplace_back(id, value, AttributePropertiesOf(in.byte()), 0);
        }
        resource->setMultipleAttribute(items);
        break;
      }
      case 11: {
        auto resource = handle(in);
        std::vector<AttributeItemByPath> items;
        for (int n = in.byte() % 4; n > 0; --n) {
          std::string path = in.path();
          std::string value = in.text();
          items.emplace_back(path, value, AttributePropertiesOf(in.byte()));
        }
        resource->setMultipleAttributeByPath(items);
        break;
      }
      case 12: {
        IServerSession& s = session(in);
        const std::string path = in.path();
        const std::string value = in.text();
        switch (in.byte() % 3) {
          case 0:
            s.setStringAttributeByPath(path, value);
            break;
          case 1:
            s.setStringAttributeByPathUnconverted(path, value);
            break;
          default:
            s.setStringAttributeByPathUnconvertedSecret(path, value);
            break;
        }
        break;
      }
      case 13: {
        // The path is read before the session byte, the reverse of opcode 12; seeds written by
        // hand must follow this.
        const std::string path = in.path();
        keep(session(in).getResourceByPath(path, found));
        break;
      }
      case 14: {
        auto resource = handle(in);
        keep(resource->getChildResourceByPath(in.path(), found));
        break;
      }
      case 15: {
        auto resource = handle(in);
        // Read for all five lookups, though only the first and last use it, so the byte that
        // selects the lookup stays in the same place.
        const int id = in.small();
        switch (in.byte() % 5) {
          case 0:
            keep(resource->getChildResource(id));
            break;
          case 1:
            keep(resource->getParentResource(found));
            break;
          case 2:
            keep(resource->getFirstChildResource(found));
            break;
          case 3:
            keep(resource->getNextChildResource(handle(in), found));
            break;
          default:
            keep(resource->getChildResourceByAttributeValue(id, in.text(), found));
            break;
        }
        break;
      }
      case 16: {
        auto resource = handle(in);
        // Drawn from three long-lived objects, so a later call can name a listener that an earlier
        // one used, on the same resource or on another.
        auto& listener = listeners_[in.byte() % 3];
        switch (in.byte() % 4) {
          case 0:
            resource->notifyAttributeRequest37(listener);
            break;
          case 1:
            resource->notifyAttributeRequest38(listener);
            break;
          case 2:
            resource->notifyResourceRequest39(listener);
            break;
          default:
            resource->notifyResourceRequest40(listener);
            break;
        }
        break;
      }
      case 17:
        // A fresh listener each time: the bounds of a client and a resource refuse the excess.
        handle(in)->notifyAttributeRequest37(std::make_shared<Listener>());
        break;
      case 18:
        // With four sessions already open, no name is read and the latest one only contributes
        // another handle to the root.
        if (sessions_.size() < 4) {
          sessions_.push_back(std::make_shared<ex::SessionObject>(service_, in.text()));
        }
        keep(sessions_.back()->getRoot());
        break;
      case 19:
        // Seven bytes in eight run "sync"; one whose low three bits are clear, such as 8, takes
        // the operation's name from the input.
        session(in).operationRequest14((in.byte() & 7) != 0 ? "sync" : in.text(), listeners_[0]);
        break;
      // The results of these reads, and of the two opcodes after it, are not compared with
      // anything; the calls only have to complete on whatever tree the sequence has built.
      case 20: {
        auto resource = handle(in);
        resource->getAllAttributes((in.byte() & 1) != 0);
        karvi::AttributePaths paths;
        paths.push_back(in.path());
        paths.push_back(in.path());
        std::vector<AttributeItem> items;
        resource->getMultipleAttributeByPath(paths, items);
        break;
      }
      case 21: {
        IServerSession& s = session(in);
        const std::string path = in.path();
        s.getStringAttributeByPath(path, found);
        s.getStringAttributeByPathUnconvertedSecret(path, found);
        break;
      }
      case 22: {
        auto resource = handle(in);
        const int id = in.small();
        resource->getStringAttributeUnconverted(id, found);
        resource->getIntAttribute(id);
        resource->getResourcePath();
        resource->getAllChildResources();
        break;
      }
      // The slot is 1 plus a remainder, so the root in slot 0 is never dropped: with 4 handles,
      // byte 5 erases slot 1 + 5 % 3 = 3.
      default:
        // Forgets a handle (the last reference of an object, maybe of a removed resource).
        if (handles_.size() > 1)
          handles_.erase(handles_.begin() + 1 + in.byte() % (handles_.size() - 1));
        break;
    }
  }
}

// Builds the expected rows from the tree in memory, then reads the stored ones and compares them
// as sets, so the order of either side does not matter while a missing, extra or altered row does.
void Session::check() {
  using Row = std::tuple<int, int, int, bool, int, int>;
  using AttributeRow = std::tuple<int, int, std::optional<std::string>, bool, int, int, bool>;
  std::set<Row> resources;
  std::set<AttributeRow> attributes;
  std::map<int, std::string> paths;
  // Everything needed is copied out inside the callback, so no reference into the tree outlives
  // the read.
  service_->read([&](const ex::ResourceTree& tree) {
    std::vector<int> pending{ex::ResourceTree::kRootUid};
    while (!pending.empty()) {
      const int uid = pending.back();
      pending.pop_back();
      if (uid != ex::ResourceTree::kRootUid) {
        auto flags = flags_.find(uid);
        if (flags == flags_.end()) Broken("a resource the fuzzer did not create");
        // The entry exists whenever the flags do, as created() writes both. Skipping here also
        // leaves out the children, because they are pushed only at the end of the loop body.
        if (temporary_[uid]) continue;  // neither it nor its subtree is stored
        // The expected flags come from the byte the fuzzer passed at creation, not from the tree,
        // so a service that altered them consistently in memory and on disk would still be caught.
        const karvi::ResourceProperties p = ResourcePropertiesOf(flags->second);
        resources.emplace(uid, *tree.parentOf(uid), tree.resourceIdOf(uid), p.getDynamicList(),
                          p.getAccess(), p.getBackup());
      }
      paths[uid] = tree.pathOf(uid);
      for (const auto& [id, attribute] : tree.attributesOf(uid)) {
        const ex::AttributeFlags& f = attribute->flags;
        if (f.temporary) continue;
        std::optional<std::string> value;
        // A secret attribute keeps an empty optional here, so its stored row matches only if it
        // has no value either.
        if (!f.secret) value = attribute->value;
        attributes.emplace(uid, id, value, f.notification, f.access, f.backup, f.secret);
      }
      for (int child : tree.childrenOf(uid)) pending.push_back(child);
    }
  });

  // Opens the database a second time while the service is still running, so only what the service
  // has already written out counts.
  ex::Store reader(database_);
  const ex::StoredTree stored = reader.load();
  std::set<Row> storedResources;
  for (const auto& r : stored.resources) {
    storedResources.emplace(r.uid, r.parentUid, r.resourceId, r.dynamicList, r.access, r.backup);
  }
  std::set<AttributeRow> storedAttributes;
  for (const auto& a : stored.attributes) {
    storedAttributes.emplace(a.resourceUid, a.id, a.value, a.notification, a.access, a.backup,
                             a.secret);
  }
  if (storedResources != resources) Broken("the database's resources differ from memory's");
  if (storedAttributes != attributes) Broken("the database's attributes differ from memory's");
  ex::ResourceTree loaded(reader);
  // Checking one direction is enough: the comparison above has already ruled out stored resources
  // that memory does not have.
  for (const auto& [uid, path] : paths) {
    if (!loaded.exists(uid) || loaded.pathOf(uid) != path) {
      Broken("a tree loaded from the database has other paths");
    }
  }
}

}  // namespace
}  // namespace karvifuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace karvifuzz;
  QuietDiagnostics();
  // A database in memory-backed storage where there is one: its commits then cost no disk
  // flush. The directory is the fuzzer's own (the store refuses one others may write).
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // mkdtemp requires the six X at the end and replaces them in place, so pattern holds the real
  // name afterwards. Fuzzers running side by side each get a directory of their own.
  std::string pattern = base + "/karvi-fuzz-server-XXXXXX";
  if (!::mkdtemp(pattern.data())) Broken("cannot make the database directory");
  databaseDirectory = pattern;
  std::atexit([] {
    // The files go first because rmdir removes only an empty directory. The handler is registered
    // after the global string was constructed, so it runs before that string is destroyed.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      ::unlink((databaseDirectory + "/karvi.db" + suffix).c_str());
    }
    ::rmdir(databaseDirectory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvifuzz;
  const std::string database = databaseDirectory + "/karvi.db";
  // Clears what the previous input left, before Session opens the path. The two companion files go
  // as well, so that no old log is paired with a new database. On the first input there is nothing
  // to remove and the failure is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((database + suffix).c_str());
  Bytes in(data, size);
  Session session(database);
  // The body runs at least once, so even an empty input checks a newly created service against its
  // database.
  do {
    session.run(in);
    session.check();
  } while (!in.done());
  return 0;
}
