/*
 * Both sides of the probe interface used by the socket tests. ProbeProxy writes a request and
 * sends it over its handler; ProbeStub::Receive reads the method and its arguments in the order
 * they were written and builds the reply. Receive can itself make a proxy on the same handler and
 * call the peer before it answers, so either side may be the caller. A proxy gives its references
 * back with a kRelease call when it is destroyed.
 */
#include "probe.h"

#include <kel/kel.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testobjects.h"

namespace sockettest {

using brenn::ByteMarshaller;
using brenn::ByteStream;
using brenn::ConnectionHandler;
using brenn::IntMarshaller;
using brenn::StringMarshaller;

std::atomic<int> Probe::live{0};

namespace {

// Shared by all stubs of the process. Once kOpen has set it, it stays open, so a later kWait
// answers at once.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

Gate& TheGate() {
  static Gate gate;
  return gate;
}

void Say(const char* line) {
  std::printf("%s\n", line);
  // Output to a pipe is buffered in full, so without the flush a test waiting for this line would
  // not see it in time.
  std::fflush(stdout);
}

std::shared_ptr<ByteStream> IntReply(const std::shared_ptr<ConnectionHandler>& handler, int value) {
  std::shared_ptr<ByteStream> reply = handler->Allocate(4);
  IntMarshaller::Encode(reply, value, handler);
  return reply;
}

}  // namespace

ProbeStub::ProbeStub(void* address, int id, std::shared_ptr<ConnectionHandler> handler,
                     std::shared_ptr<Probe> implementation)
    : address_(address),
      id_(id),
      handler_(std::move(handler)),
      implementation_(std::move(implementation)) {}

std::shared_ptr<ByteStream> ProbeStub::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> handler) {
  // One byte stands before the method id. Its value is not used, but it must be read to reach the
  // id.
  ByteMarshaller::Decode(request, handler);
  const int method = IntMarshaller::Decode(request, handler);
  // Each call moves the read position on. C++ does not fix the order in which operands are
  // evaluated, so a case with several arguments reads them in separate statements.
  const auto next = [&] { return IntMarshaller::Decode(request, handler); };
  switch (method) {
    case kRelease:
      // The count comes from the proxy, so one request can give back several references.
      // shared_from_this needs the stub to be owned by a shared_ptr, as the factory below
      // provides.
      handler->DecreaseStubReferenceCount(shared_from_this(), next(), kInterface);
      return handler->Allocate(0);
    case kAdd: {
      const int a = next();
      return IntReply(handler, a + next());
    }
    case kSleep: {
      const int ms = next();
      Say("sleeping");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return IntReply(handler, ms);
    }
    case kCallBack: {
      const int listener = next();
      const int listenerMethod = next();
      const int a = next();
      const int b = next();
      const std::optional<int> answer =
          ProbeProxy::For(listener, handler)->IntCall(listenerMethod, {a, b});
      // The added 1000 shows that the answer came through here: a listener that adds 2 and 3 gives
      // 1005. A callback without an answer leaves this call without one too.
      return answer ? IntReply(handler, 1000 + *answer) : nullptr;
    }
    case kAddThroughPeer: {
      const int a = next();
      const int b = next();
      // Object 0 on the peer does the sum and 1 is added here, so 2 and 3 give 6, which a direct
      // kAdd would not.
      const std::optional<int> sum = ProbeProxy::For(0, handler)->IntCall(kAdd, {a, b});
      return sum ? IntReply(handler, 1 + *sum) : nullptr;
    }
    case kLiveObjects:
      return IntReply(handler, Probe::live.load());
    case kMakeObject: {
      // The reference is the reply's: taken back if the reply never reaches the caller.
      const brenn::ReplyEncoding encoding;
      return IntReply(handler, Export(handler, std::make_shared<Probe>()));
    }
    case kNoReply:
      return nullptr;
    case kSecret:
      // Only the length of the text goes back, not the text itself.
      return IntReply(handler, static_cast<int>(StringMarshaller::Decode(request, handler).size()));
    case kPid:
      return IntReply(handler, static_cast<int>(::getpid()));
    case kEcho: {
      const std::string text = StringMarshaller::Decode(request, handler);
      std::shared_ptr<ByteStream> reply = handler->Allocate(StringMarshaller::SizeOf(text));
      StringMarshaller::Encode(reply, text, handler);
      return reply;
    }
    case kWait: {
      Say("waiting");
      Gate& gate = TheGate();
      std::unique_lock<std::mutex> lock(gate.mutex);
      // The wait releases the mutex, so kOpen can take it on another thread. The predicate covers
      // an early wakeup and a gate opened before the wait began.
      gate.cv.wait(lock, [&gate] { return gate.open; });
      return IntReply(handler, 0);
    }
    case kOpen: {
      Gate& gate = TheGate();
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.open = true;
      gate.cv.notify_all();
      return handler->Allocate(0);
    }
    case kThrow:
      throw std::runtime_error("the probe failed");
    case kSleepThenMake: {
      std::this_thread::sleep_for(std::chrono::milliseconds(next()));
      const brenn::ReplyEncoding encoding;
      return IntReply(handler, Export(handler, std::make_shared<Probe>()));
    }
    case kThrowText:
      throw std::runtime_error(StringMarshaller::Decode(request, handler));
    case kReport: {
      const std::string text = StringMarshaller::Decode(request, handler);
      // The text is passed as an argument to "%s", so percent signs in it are not read as a
      // format.
      kel_sds_log("probe", __LINE__, "sockettest::ProbeStub::Receive", "PROBE",
                  kel_sds_fatal(2, 1, "probe report: %s", text.c_str()));
      return IntReply(handler, 0);
    }
    default:
      return nullptr;
  }
}

// The factory and each stub it makes share ownership of the implementation, so a probe made just
// for kMakeObject lives on in its stub after the reply.
brenn::StubFactory ProbeStubFactory(std::shared_ptr<Probe> implementation) {
  return [implementation](void* address, int id, std::shared_ptr<ConnectionHandler> handler) {
    return std::make_shared<ProbeStub>(address, id, std::move(handler), implementation);
  };
}

int Export(const std::shared_ptr<ConnectionHandler>& handler, const std::shared_ptr<Probe>& probe) {
  return handler->GetOrCreateStub(probe.get(), kInterface, ProbeStubFactory(probe))->GetObjectId();
}

ProbeProxy::ProbeProxy(int id, std::shared_ptr<ConnectionHandler> handler)
    : id_(id), handler_(std::move(handler)), module_(handler_->GetModuleId(kModule)) {}

ProbeProxy::~ProbeProxy() {
  try {
    // Sends the whole count in one call: a proxy that holds three references sends kRelease with
    // 3.
    handler_->Free(Call(kRelease, {count_}));
    handler_->RemoveProxy(id_);
  } catch (...) {
    // A destructor completes; a lost release only keeps the stub alive longer.
  }
}

void ProbeProxy::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

std::shared_ptr<ByteStream> ProbeProxy::Call(int method, const std::vector<int>& arguments,
                                             const std::string* text, bool loggable) {
  std::shared_ptr<ByteStream> request =
      platformtest::MakeRequest(*handler_, id_, module_, method, arguments, text);
  return handler_->Send(std::move(request), loggable);
}

std::optional<int> ProbeProxy::IntCall(int method, const std::vector<int>& arguments,
                                       const std::string* text, bool loggable) {
  std::shared_ptr<ByteStream> reply = Call(method, arguments, text, loggable);
  // An empty reply, such as the one to kOpen, is treated like a missing one, so that no int is
  // decoded from fewer than 4 bytes.
  if (!reply || reply->Remaining() < 4) return std::nullopt;
  return IntMarshaller::Decode(reply, handler_);
}

std::shared_ptr<ProbeProxy> ProbeProxy::For(int id,
                                            const std::shared_ptr<ConnectionHandler>& handler) {
  // The cast is unchecked: the id must not already belong to a proxy of another type on this
  // handler.
  return std::static_pointer_cast<ProbeProxy>(
      handler->GetOrCreateProxy(id, [](int objectId, std::shared_ptr<ConnectionHandler> on) {
        return std::make_shared<ProbeProxy>(objectId, std::move(on));
      }));
}

}  // namespace sockettest
