// What the runtime's snapshot shows of a client and the in-memory service in one process: the
// objects each side exports and holds, named by interface, and the calls of each method named
// from the catalogue.
#include <brenn/brenn.h>
#include <brenn/census.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <karvi/karvi.h>
#include <karvitest/diagnostics.h>
#include <karvitest/listener_mocks.h>
#include <karvitest/memory_service.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vornak::iface::karvi;
using namespace karvitest;
namespace brenn = vornak::duvamo::brenn;
using testing::HasSubstr;
using testing::Not;

// One line per object and per method entry: what a snapshot must show, without the figures
// that vary from run to run (times, pids).
std::vector<std::string> Table(const brenn::ConnectionInfo& connection) {
  // Stubs come first, then proxies, then methods, each in the snapshot's own order. The tests
  // compare the whole vector, so a changed order fails them just as a changed count does.
  std::vector<std::string> lines;
  for (const brenn::StubInfo& stub : connection.stubs) {
    lines.push_back("stub " + std::to_string(stub.objectId) + " " + stub.interfaceName +
                    " references " + std::to_string(stub.referenceCount) + " referenced " +
                    std::to_string(stub.timesReferenced));
  }
  for (const brenn::ProxyInfo& proxy : connection.proxies) {
    lines.push_back("proxy " + std::to_string(proxy.objectId) + " " + proxy.interfaceName +
                    (proxy.alive ? " alive" : " releasing"));
  }
  for (const brenn::MethodStats& method : connection.methods) {
    lines.push_back(std::string(method.served ? "in " : "out ") + method.name + " calls " +
                    std::to_string(method.calls) + " failed " + std::to_string(method.Failed()));
  }
  return lines;
}

// Sets up a service and its client in one process, so that one snapshot holds both ends of a
// connection. Ours() picks out the connections of the running test by comparing their ids with
// `before`.
class AProcessSnapshot : public testing::Test {
 protected:
  AProcessSnapshot() {
    setenv("BRENN_TRANSPORT", "inprocess", 1);
    // The highest id already present becomes the mark that Ours() filters by. With no earlier
    // connection the mark stays 0. This relies on later connections getting higher ids.
    for (const brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
      before = std::max(before, connection.id);
    }
    MemoryPersist::Register(service);
  }
  // The destructor body runs before the members are destroyed, so `service` still exists while it
  // is being unregistered. Proxies local to a test body are gone by then.
  ~AProcessSnapshot() override { MemoryPersist::Unregister(); }

  // The connections made since the test began: the client's end first, then the server's.
  std::vector<brenn::ConnectionInfo> Ours() const {
    std::vector<brenn::ConnectionInfo> ours;
    for (brenn::ConnectionInfo& connection : brenn::TakeSnapshot().connections) {
      if (connection.id > before) ours.push_back(std::move(connection));
    }
    // The comparator is true only for a client against a server. Connections of the same kind
    // therefore keep the order the snapshot gave them.
    std::stable_sort(ours.begin(), ours.end(),
                     [](const auto& a, const auto& b) { return !a.isServer && b.isServer; });
    return ours;
  }

  DiagnosticsCapture diagnostics;
  std::shared_ptr<MemoryPersist> service = std::make_shared<MemoryPersist>();
  std::uint64_t before = 0;
};

TEST_F(AProcessSnapshot, ShowsBothEndsOfAScriptedSessionWithItsLeakedListener) {
  auto persist = IPersist::Connect();
  auto session = persist->registerClient("tester");
  auto root = session->getRoot();
  bool created = false;
  auto ten = root->createChildResource(10, ResourceProperties(), created);
  auto eleven = root->createChildResource(11, ResourceProperties(), created);
  // Registered and then forgotten without notifyResourceRequest40: the leak to be found.
  root->notifyResourceRequest39(std::make_shared<testing::NiceMock<MockNotifyResource>>());
  ten.reset();  // its release request drops the server's stub of /10

  // Taken while `persist`, `session`, `root` and `eleven` are still held, since the tables below
  // expect their proxies to be alive.
  const std::vector<brenn::ConnectionInfo> ours = Ours();
  ASSERT_EQ(ours.size(), 2u);
  const brenn::ConnectionInfo& client = ours[0];
  const brenn::ConnectionInfo& server = ours[1];
  EXPECT_FALSE(client.isServer);
  EXPECT_TRUE(server.isServer);
  for (const brenn::ConnectionInfo& end : ours) {
    EXPECT_EQ(end.peer.service, "KARVI");
    EXPECT_EQ(end.peer.transport, "inprocess");
    EXPECT_EQ(end.peer.pid, static_cast<long>(::getpid()));
    EXPECT_FALSE(end.peer.executable.empty());
  }

  // Objects are numbered by the side that exports them, so the client's own stub 1 and its proxy 1
  // of the server's session are different objects. The server's numbers run 0 persist, 1 session,
  // 2 root, 3 for /10 and 4 for /11; 3 is absent because `ten` was reset. Methods are not in call
  // order: release comes before createChildResource, though it was called after it.
  EXPECT_EQ(Table(client), (std::vector<std::string>{
                               "stub 1 NotifyResource references 1 referenced 1",
                               "proxy 0 Persist alive",
                               "proxy 1 ServerSession alive",
                               "proxy 2 Resource alive",
                               "proxy 4 Resource alive",
                               "out connect calls 1 failed 0",
                               "out Persist.registerClient calls 1 failed 0",
                               "out ServerSession.getRoot calls 1 failed 0",
                               "out Resource.release calls 1 failed 0",
                               "out Resource.createChildResource calls 2 failed 0",
                               "out Resource.notifyResourceRequest39 calls 1 failed 0",
                           }));
  // The mirror of the client's table: the listener is stub 1 there and proxy 1 here, and every
  // "out" count returns as an "in" count.
  EXPECT_EQ(Table(server), (std::vector<std::string>{
                               "stub 0 Persist references 2 referenced 2",
                               "stub 1 ServerSession references 1 referenced 1",
                               "stub 2 Resource references 1 referenced 1",
                               "stub 4 Resource references 1 referenced 1",
                               "proxy 1 NotifyResource alive",
                               "in connect calls 1 failed 0",
                               "in Persist.registerClient calls 1 failed 0",
                               "in ServerSession.getRoot calls 1 failed 0",
                               "in Resource.release calls 1 failed 0",
                               "in Resource.createChildResource calls 2 failed 0",
                               "in Resource.notifyResourceRequest39 calls 1 failed 0",
                           }));

  // Both forms name the leak.
  const brenn::ProcessSnapshot snapshot = brenn::TakeSnapshot();
  EXPECT_THAT(brenn::SnapshotText(snapshot), HasSubstr("NotifyResource"));
  // The match includes the quotes and the colon without a space, so it also depends on how the
  // JSON is laid out.
  EXPECT_THAT(brenn::SnapshotJson(snapshot), HasSubstr("\"interface\":\"NotifyResource\""));
}

TEST_F(AProcessSnapshot, ForgetsAConnectionAsSoonAsItEnds) {
  auto persist = IPersist::Connect();
  auto session = persist->registerClient("tester");
  // Shows that both ends were listed, so the empty result below means they were removed and not
  // that they never appeared.
  ASSERT_EQ(Ours().size(), 2u);
  session.reset();
  persist.reset();  // the last proxy: the client's end goes, and closes the server's
  // There is no waiting or polling here: both ends must be gone by the time the last reset
  // returns.
  EXPECT_TRUE(Ours().empty());
}

// No output of the runtime carries a byte of any call's payload, whatever the call carries.
TEST_F(AProcessSnapshot, HoldsNoValueOfAnyCall) {
  // The checks at the end look only for "MARKER", so even a cut-off copy of the value would be
  // found.
  const std::string marker = "MARKER-5f3a9c";
  auto persist = IPersist::Connect();
  auto session = persist->registerClient(marker);
  auto root = session->getRoot();
  const AttributeProperties secret(false, AccessType::ACCESSTYPE_INHERIT, true,
                                   BackupType::BACKUPTYPE_INHERIT, true);
  root->createAttribute(AttributeItem(7, marker, secret, 0));
  // The suffix makes this value differ from the one the attribute was created with. Reading it
  // back proves that the set took effect, and sends the marker in a reply as well as in requests.
  root->setStringAttributeSecret(7, marker + "2");
  EXPECT_EQ(root->getStringAttributeSecret(7), marker + "2");
  root->setStringAttribute(8, marker);
  bool found = false;
  // Neither the returned resource nor `found` is checked; the call is here to carry the marker
  // inside a path.
  session->getResourceByPath("/" + marker, found);

  // The session must still be open here. An ended connection leaves the snapshot, and the checks
  // would then pass without having looked at these calls.
  const brenn::ProcessSnapshot snapshot = brenn::TakeSnapshot();
  EXPECT_THAT(brenn::SnapshotJson(snapshot), Not(HasSubstr("MARKER")));
  EXPECT_THAT(brenn::SnapshotText(snapshot), Not(HasSubstr("MARKER")));
}

}  // namespace
