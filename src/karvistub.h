// The stubs: the serving side's objects for implementation objects that the other side reaches
// through proxies, one class per interface.
//
// A stub is made by its broker with std::make_shared when a reference to an object first leaves
// on a connection, and keeps that object alive for as long as the runtime keeps the stub. Its
// count mirrors the proxy's on the other side: the runtime raises it for every further outgoing
// reference, a release request lowers it by the released number. The count is a plain integer;
// the runtime never runs two count changes of one stub at once. Everything else is fixed at
// construction, so Receive may run on any number of threads at once.
#ifndef KARVI_SRC_KARVISTUB_H
#define KARVI_SRC_KARVISTUB_H

#include <memory>

#include "karvicall.h"

namespace vornak::iface::karvi {

template <class Self, class Interface>
class StubBase : public vornak::duvamo::brenn::IStub, public std::enable_shared_from_this<Self> {
 public:
  StubBase(void* object, int objectId, call::Handler handler, call::Brokers brokers,
           std::shared_ptr<Interface> implementation);
  ~StubBase() override;
  StubBase(const StubBase&) = delete;
  StubBase& operator=(const StubBase&) = delete;

  int GetObjectId() override;
  void* GetImplementation() override;
  // Request: module id (1 byte, skipped) | method id (4 bytes) | the in-parameters. Reply: the
  // result and the out-parameters, no header; an existing empty stream for methods without
  // either; an empty pointer (request not freed) for a method id this stub does not serve.
  call::Stream Receive(call::Stream request, call::Handler handler) override;
  void IncreaseReferenceCount() override;
  // The count left; a negative one (the peer released more than it held) is reported and kept.
  int DecreaseReferenceCount(unsigned int count) override;
  bool IsLoggable(int methodId) override;

  std::shared_ptr<Interface> GetInstance() const;

 private:
  call::Stream Release(call::Stream request, call::Handler handler);
  call::Stream Connect(call::Stream request, call::Handler handler);

  void* const object_;
  const int objectId_;
  const std::shared_ptr<Interface> implementation_;
  const call::Handler handler_;  // serves only the release request
  const call::Brokers brokers_;
  int referenceCount_;
  const unsigned char moduleId_;  // asked once; nothing reads it back
};

#define KARVI_DECLARE_STUB(Name)                                  \
  class Name##Stub final : public StubBase<Name##Stub, I##Name> { \
   public:                                                        \
    using StubBase::StubBase;                                     \
  };                                                              \
  extern template class StubBase<Name##Stub, I##Name>;

KARVI_FOR_EACH_INTERFACE(KARVI_DECLARE_STUB)

#undef KARVI_DECLARE_STUB

}  // namespace vornak::iface::karvi

#endif  // KARVI_SRC_KARVISTUB_H
