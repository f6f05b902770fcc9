/*
 * Supplies a counter object with a handwritten stub and proxy, plus helpers that record
 * connections, requests and log records or change an environment variable for a while. A call
 * starts in CounterProxy::Call, MakeRequest lays out object id, module, method and arguments, and
 * the handler sends the result. CounterStub::Receive reads the fields after the object id in the
 * same order and answers with a number, an empty stream or null. A proxy returns its references
 * with kRelease when it is destroyed. The recorders guard their lists with a mutex and hand out
 * copies.
 */
#include "testobjects.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace platformtest {

using brenn::BoolMarshaller;
using brenn::ByteMarshaller;
using brenn::ByteStream;
using brenn::ConnectionHandler;
using brenn::IntMarshaller;
using brenn::StringMarshaller;

// The untyped shared pointer accepts an object of any type and still destroys it correctly, so the
// counter can extend the life of whatever a test gives it.
void Counter::Keep(std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.push_back(std::move(object));
}

// The weak pointers let a test see whether a made counter is still alive without keeping it alive.
std::vector<std::weak_ptr<Counter>> Counter::Made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

void Counter::RecordMade(const std::shared_ptr<Counter>& made) {
  std::lock_guard<std::mutex> lock(mutex_);
  made_.push_back(made);
}

CounterStub::CounterStub(void* address, int id, std::shared_ptr<ConnectionHandler> handler,
                         std::shared_ptr<Counter> implementation)
    : address_(address),
      id_(id),
      handler_(std::move(handler)),
      implementation_(std::move(implementation)) {}

std::shared_ptr<ByteStream> CounterStub::Receive(std::shared_ptr<ByteStream> request,
                                                 std::shared_ptr<ConnectionHandler> handler) {
  // The module is not used here, but its byte must be consumed or the method number would be read
  // one byte too early.
  ByteMarshaller::Decode(request, handler);
  const int method = IntMarshaller::Decode(request, handler);
  const auto intReply = [&handler](int value) {
    std::shared_ptr<ByteStream> reply = handler->Allocate(IntMarshaller::SizeOf(value));
    IntMarshaller::Encode(reply, value, handler);
    return reply;
  };
  switch (method) {
    case kRelease:
      // The request carries how many references the proxy gives back. Passing a shared pointer to
      // this stub keeps it alive during the call, even if the handler lets go of its own.
      handler_->DecreaseStubReferenceCount(shared_from_this(),
                                           IntMarshaller::Decode(request, handler), kInterface);
      return handler->Allocate(0);
    case kAdd: {
      // Read in separate statements because C++ does not fix the order in which function arguments
      // are evaluated, and a and b could change places.
      const int a = IntMarshaller::Decode(request, handler);
      const int b = IntMarshaller::Decode(request, handler);
      ++implementation_->calls;
      return intReply(implementation_->base + a + b);
    }
    case kAddThroughListener: {
      const int listenerId = IntMarshaller::Decode(request, handler);
      const int a = IntMarshaller::Decode(request, handler);
      const int b = IntMarshaller::Decode(request, handler);
      std::optional<int> sum = CounterProxy::For(listenerId, handler)->Add(a, b);
      // The added 1000 marks a result that went through the listener: a listener's sum of 5 comes
      // back as 1005. If the listener gave no reply, this call gives none either.
      return sum ? intReply(1000 + *sum) : nullptr;
    }
    case kThrow:
      throw std::runtime_error("the implementation failed");
    case kNoReply:
      return nullptr;
    case kMakeObject: {
      auto made = std::make_shared<Counter>(implementation_->base);
      implementation_->RecordMade(made);
      // The factory captures the shared pointer, so the stub keeps the new counter alive after
      // this function returns; RecordMade holds it only weakly. The client receives the object id,
      // from which it can build a proxy.
      std::shared_ptr<brenn::IStub> stub =
          handler->GetOrCreateStub(made.get(), kInterface, CounterStubFactory(made));
      return intReply(stub->GetObjectId());
    }
    case kSecret:
      // Only the length of the text goes into the reply, not the text itself.
      return intReply(static_cast<int>(StringMarshaller::Decode(request, handler).size()));
    case kCloseConnection:
      // Close is reached through Connection, so this method needs a handler of that type. The
      // connection is closed from within a call that is still being served.
      std::dynamic_pointer_cast<brenn::Connection>(handler)->Close();
      return handler->Allocate(0);
    default:
      return nullptr;
  }
}

brenn::StubFactory CounterStubFactory(std::shared_ptr<Counter> implementation) {
  // Captured by value, so each stub the factory makes shares ownership of the implementation.
  return [implementation](void* address, int id, std::shared_ptr<ConnectionHandler> handler) {
    return std::make_shared<CounterStub>(address, id, std::move(handler), implementation);
  };
}

std::atomic<int> CounterProxy::made{0};

// The module id is looked up through the member because the parameter has already been moved from.
CounterProxy::CounterProxy(int id, std::shared_ptr<ConnectionHandler> handler)
    : id_(id), handler_(std::move(handler)), module_(handler_->GetModuleId(kModule)) {}

// Returns the whole count in a single kRelease message and only then takes the id out of the
// handler.
CounterProxy::~CounterProxy() {
  try {
    // Read without the lock: nobody else holds a proxy that is being destroyed.
    handler_->Free(Call(kRelease, {count_}));
    handler_->RemoveProxy(id_);
  } catch (...) {
    // A destructor must complete; a failed release only keeps the stub alive longer.
  }
}

void CounterProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

int CounterProxy::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::shared_ptr<ByteStream> CounterProxy::Call(int method, std::vector<int> arguments,
                                               bool loggable) {
  return handler_->Send(MakeRequest(*handler_, id_, module_, method, arguments), loggable);
}

std::optional<int> CounterProxy::Add(int a, int b) {
  std::shared_ptr<ByteStream> reply = Call(kAdd, {a, b});
  // A missing reply becomes an empty optional, which a caller can tell apart from a sum of 0.
  if (!reply) {
    return std::nullopt;
  }
  return IntMarshaller::Decode(reply, handler_);
}

std::optional<int> CounterProxy::AddThroughListener(int listenerId, int a, int b) {
  std::shared_ptr<ByteStream> reply = Call(kAddThroughListener, {listenerId, a, b});
  if (!reply) {
    return std::nullopt;
  }
  return IntMarshaller::Decode(reply, handler_);
}

std::shared_ptr<CounterProxy> CounterProxy::For(int id,
                                                const std::shared_ptr<ConnectionHandler>& handler) {
  // The static cast is valid only as long as the proxies registered under this id are CounterProxy
  // objects. The counter made goes up in the callback alone, so it shows how many proxies were
  // built and not how often one was asked for.
  return std::static_pointer_cast<CounterProxy>(
      handler->GetOrCreateProxy(id, [](int objectId, std::shared_ptr<ConnectionHandler> on) {
        ++made;
        return std::make_shared<CounterProxy>(objectId, std::move(on));
      }));
}

std::shared_ptr<ByteStream> MakeRequest(ConnectionHandler& handler, int objectId,
                                        unsigned char module, int method,
                                        const std::vector<int>& arguments,
                                        const std::string* text) {
  // Nine bytes for the object id (4), the module (1) and the method (4), then 4 for each argument:
  // two arguments give 17. The stream refuses writes past its capacity, so a field added below
  // must be counted here.
  int size = 9 + 4 * static_cast<int>(arguments.size());
  if (text != nullptr) {
    size += StringMarshaller::SizeOf(*text);
  }
  std::shared_ptr<ByteStream> request = handler.Allocate(size);
  IntMarshaller::Encode(request, objectId, nullptr);
  ByteMarshaller::Encode(request, module, nullptr);
  IntMarshaller::Encode(request, method, nullptr);
  for (int argument : arguments) {
    IntMarshaller::Encode(request, argument, nullptr);
  }
  // A null pointer means no text at all, whereas an empty text still writes its four-byte length.
  if (text != nullptr) {
    StringMarshaller::Encode(request, *text, nullptr);
  }
  return request;
}

CapturedRecords::CapturedRecords()
    : previous_(kel::SetSink([this](const kel::Record& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
      })) {}

CapturedRecords::~CapturedRecords() {
  // Runs before the members are destroyed, so new records no longer reach this object.
  kel::SetSink(std::move(previous_));
}

std::vector<kel::Record> CapturedRecords::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void RecordingConnector::ClientConnected(std::shared_ptr<brenn::Ipc::DataConnection> connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Shared ownership keeps the connection object alive until the test drops the connector and its
  // copies.
  clients_.push_back(std::move(connection));
}

void RecordingConnector::Disconnected(std::shared_ptr<ConnectionHandler> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  disconnections_.push_back(std::move(handler));
}

std::shared_ptr<ByteStream> RecordingConnector::Receive(
    std::shared_ptr<ByteStream> request, std::shared_ptr<ConnectionHandler> handler) {
  // Counted before the request is passed on, so a request whose handling throws is counted too.
  ++receives;
  return Connector::Receive(std::move(request), std::move(handler));
}

std::vector<std::shared_ptr<brenn::Ipc::DataConnection>> RecordingConnector::Clients() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clients_;
}

std::vector<std::shared_ptr<ConnectionHandler>> RecordingConnector::Disconnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnections_;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  if (const char* previous = std::getenv(name)) {
    // Copied into a string, because the pointer from getenv may become invalid once the variable
    // is changed below.
    previous_ = previous;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // A variable that did not exist before is removed again instead of being left behind with an
  // empty value.
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace platformtest
