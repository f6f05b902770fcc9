// The proxies: the calling side's objects for remote objects, one class per interface.
//
// Every method of every proxy runs the same call, generated from its catalogue row:
//
//   request = object id (4, IntMarshaller) | module id (1, ByteMarshaller)
//             | method id (4, IntMarshaller) | the in-parameters in declaration order
//   reply   = the result, then the out-parameters in declaration order (no header)
//
// The request is allocated once at its exact size (9 + the in-parameters' SizeOf), sent with the
// row's flag (false also when an argument carries an item whose properties say secret), and the
// reply decoded and freed. A method without result and out-parameters only frees its reply,
// empty or not. An empty reply where values were expected is a lost connection: the runtime's
// record of its cause and the library's report are written, and the method returns a
// value-initialised result and sets every out-parameter to a value-initialised value, so that no
// caller reads a stale "found" flag. A method whose reply carries references offers the runtime
// a way to dispose of that reply should it come after the call timed out (LateReply).
//
// Lifetime: the runtime holds proxies weakly and raises a proxy's count each time a reference to
// its object arrives again. When the last owner lets go, the destructor sends the release
// request (object id | module id | release id | count, 13 bytes) and removes the proxy from the
// runtime. Proxy methods take no lock; the mutex guards only the count's increments.
#ifndef KARVI_SRC_KARVIPROXY_H
#define KARVI_SRC_KARVIPROXY_H

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "karvicall.h"
#include "karvidiag.h"

namespace vornak::iface::karvi {

template <class Interface>
class ProxyBase : public Interface, public vornak::duvamo::brenn::IProxy {
 public:
  ProxyBase(int objectId, call::Handler handler, call::Brokers brokers);
  ~ProxyBase() override;
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  int GetObjectId() override;
  void IncreaseReferenceCount() override;
  virtual call::Handler GetConnectionHandler();
  // Sends the release request; only the destructor calls it.
  virtual void ReleaseReferences();

 protected:
  // The call of the method of catalogue row `Row`, with the method's own arguments.
  template <class Row, class... Given>
  decltype(auto) Call(Given&&... given) {
    return Caller<Row, std::remove_const_t<decltype(Row::member)>>::Run(
        *this, std::forward<Given>(given)...);
  }

 private:
  template <class Row, class Member>
  struct Caller;

  template <class Row, class R, class... A>
  struct Caller<Row, R (Interface::*)(A...)> {
    static R Run(ProxyBase& self, A... args) {
      const int size = 9 + (0 + ... + self.template InSize<A>(args));
      call::Stream request = self.Begin(size, Row::id);
      (self.template EncodeIn<A>(request, args), ...);
      bool loggable = Row::loggable;
      if constexpr (call::kInCanCarrySecret<A...>) {
        loggable = loggable && !(false || ... || call::InCarriesSecret<A>(args));
      }
      call::Stream reply;
      if constexpr (call::kReplyCarriesReferences<R, A...>) {
        // Should the call time out, its reply may still come: the runtime then decodes it
        // with this row's decoders and drops what it refers to, which releases it.
        const vornak::duvamo::brenn::LateReply late{&DisposeLater, &self, self.handler_.get()};
        const LateReplyScope scope(late);
        reply = self.handler_->Send(std::move(request), loggable);
      } else {
        reply = self.handler_->Send(std::move(request), loggable);
      }
      if constexpr (std::is_void_v<R> && !call::kHasOut<A...>) {
        self.handler_->Free(std::move(reply));
      } else {
        if (!reply) {
          // The runtime's record of why (the peer closed, timed out, too large, the peer's
          // method threw, refused), then the library's own report.
          vornak::duvamo::brenn::ReportCallFailure(Row::proxyFunction);
          KARVI_FATAL("karviproxy", Row::proxyFunction, "%s", Row::lostConnection);
          (ResetOut<A>(args), ...);
          return R();
        }
        if constexpr (std::is_void_v<R>) {
          (self.template DecodeOut<A>(reply, args), ...);
          self.handler_->Free(std::move(reply));
        } else {
          R result = call::Codec<R>::Decode(reply, self.handler_, self.brokers_);
          (self.template DecodeOut<A>(reply, args), ...);
          self.handler_->Free(std::move(reply));
          return result;
        }
      }
    }

    // The runtime calls it when the call has timed out, while `context` (this proxy) is still
    // in the call; the handler it returns decodes a late reply, result first, and drops it.
    static vornak::duvamo::brenn::LateReplyHandler DisposeLater(const void* context) {
      call::Brokers brokers = static_cast<const ProxyBase*>(context)->brokers_;
      return [brokers](call::Stream reply, call::Handler handler) {
        if constexpr (!std::is_void_v<R>) {
          call::Codec<R>::Decode(reply, handler, brokers);
        }
        (DropOut<A>(reply, handler, brokers), ...);
        handler->Free(std::move(reply));
      };
    }

    template <class P>
    static void DropOut(const call::Stream& reply, const call::Handler& handler,
                        const call::Brokers& brokers) {
      if constexpr (call::Param<P>::out) {
        call::Codec<typename call::Param<P>::Value>::Decode(reply, handler, brokers);
      }
    }
  };

  // A LateReply offered to the next Send on this thread, and withdrawn when it returns or throws.
  struct LateReplyScope {
    explicit LateReplyScope(const vornak::duvamo::brenn::LateReply& late) {
      vornak::duvamo::brenn::ExpectLateReply(&late);
    }
    ~LateReplyScope() { vornak::duvamo::brenn::ExpectLateReply(nullptr); }
    LateReplyScope(const LateReplyScope&) = delete;
    LateReplyScope& operator=(const LateReplyScope&) = delete;
  };

  // A request of `size` bytes with its 9-byte header written.
  call::Stream Begin(int size, MethodId methodId);

  template <class P>
  int InSize(const typename call::Param<P>::Value& value) {
    if constexpr (call::Param<P>::out) {
      return 0;
    } else {
      return call::Codec<typename call::Param<P>::Value>::SizeOf(value);
    }
  }

  template <class P>
  void EncodeIn(const call::Stream& request, const typename call::Param<P>::Value& value) {
    if constexpr (!call::Param<P>::out) {
      call::Codec<typename call::Param<P>::Value>::Encode(request, value, handler_, brokers_);
    }
  }

  template <class P, class Arg>
  void DecodeOut(const call::Stream& reply, Arg& arg) {
    if constexpr (call::Param<P>::out) {
      arg = call::Codec<typename call::Param<P>::Value>::Decode(reply, handler_, brokers_);
    }
  }

  template <class P, class Arg>
  static void ResetOut(Arg& arg) {
    if constexpr (call::Param<P>::out) {
      arg = typename call::Param<P>::Value();
    }
  }

  const int objectId_;
  const call::Handler handler_;
  const call::Brokers brokers_;
  const unsigned char moduleId_;
  int referenceCount_;
  std::mutex mutex_;
};

extern template class ProxyBase<IPersist>;
extern template class ProxyBase<IServerSession>;
extern template class ProxyBase<IResource>;
extern template class ProxyBase<INotifyResource>;
extern template class ProxyBase<INotifyAttribute>;
extern template class ProxyBase<IServerOperationMonitor>;

class PersistProxy final : public ProxyBase<IPersist> {
 public:
  using ProxyBase::ProxyBase;
  std::shared_ptr<IServerSession> registerClient(const std::string& clientName) override {
    return Call<rows::Persist_registerClient>(clientName);
  }
};

class ServerSessionProxy final : public ProxyBase<IServerSession> {
 public:
  using ProxyBase::ProxyBase;
  void serverSessionRequest4() override { Call<rows::ServerSession_serverSessionRequest4>(); }
  std::shared_ptr<IResource> getRoot() override { return Call<rows::ServerSession_getRoot>(); }
  std::shared_ptr<IResource> getResourceByPath(const std::string& path, bool& found) override {
    return Call<rows::ServerSession_getResourceByPath>(path, found);
  }
  std::shared_ptr<IResource> getResourceByUniqueIdentifier(int uniqueIdentifier,
                                                           bool& found) override {
    return Call<rows::ServerSession_getResourceByUniqueIdentifier>(uniqueIdentifier, found);
  }
  std::string getStringAttributeByPath(const std::string& path, bool& found) override {
    return Call<rows::ServerSession_getStringAttributeByPath>(path, found);
  }
  bool setStringAttributeByPath(const std::string& path, const std::string& value) override {
    return Call<rows::ServerSession_setStringAttributeByPath>(path, value);
  }
  std::string getStringAttributeByPathUnconverted(const std::string& path, bool& found) override {
    return Call<rows::ServerSession_getStringAttributeByPathUnconverted>(path, found);
  }
  std::string getStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                        bool& found) override {
    return Call<rows::ServerSession_getStringAttributeByPathUnconvertedSecret>(path, found);
  }
  bool setStringAttributeByPathUnconverted(const std::string& path,
                                           const std::string& value) override {
    return Call<rows::ServerSession_setStringAttributeByPathUnconverted>(path, value);
  }
  bool setStringAttributeByPathUnconvertedSecret(const std::string& path,
                                                 const std::string& value) override {
    return Call<rows::ServerSession_setStringAttributeByPathUnconvertedSecret>(path, value);
  }
  void operationRequest14(const std::string& operation,
                          std::shared_ptr<IServerOperationMonitor> monitor) override {
    Call<rows::ServerSession_operationRequest14>(operation, std::move(monitor));
  }
  std::shared_ptr<IResource> createResource(int resourceId, const ResourceProperties& properties,
                                            bool& created) override {
    return Call<rows::ServerSession_createResource>(resourceId, properties, created);
  }
};

class ResourceProxy final : public ProxyBase<IResource> {
 public:
  using ProxyBase::ProxyBase;
  int getResourceId() override { return Call<rows::Resource_getResourceId>(); }
  std::string getResourcePath() override { return Call<rows::Resource_getResourcePath>(); }
  int getNofChildResources() override { return Call<rows::Resource_getNofChildResources>(); }
  std::shared_ptr<IResource> createChildResource(int resourceId,
                                                 const ResourceProperties& properties,
                                                 bool& created) override {
    return Call<rows::Resource_createChildResource>(resourceId, properties, created);
  }
  bool addChildResource(std::shared_ptr<IResource> child) override {
    return Call<rows::Resource_addChildResource>(std::move(child));
  }
  bool replaceChildResource(std::shared_ptr<IResource> oldChild,
                            std::shared_ptr<IResource> newChild) override {
    return Call<rows::Resource_replaceChildResource>(std::move(oldChild), std::move(newChild));
  }
  bool removeChildResource(std::shared_ptr<IResource> child) override {
    return Call<rows::Resource_removeChildResource>(std::move(child));
  }
  bool removeChildResourceByAttributeValue(int attributeId, const std::string& value) override {
    return Call<rows::Resource_removeChildResourceByAttributeValue>(attributeId, value);
  }
  void resourceRequest25() override { Call<rows::Resource_resourceRequest25>(); }
  bool hasParentResource() override { return Call<rows::Resource_hasParentResource>(); }
  std::shared_ptr<IResource> getParentResource(bool& found) override {
    return Call<rows::Resource_getParentResource>(found);
  }
  bool hasChildResource(int index) override { return Call<rows::Resource_hasChildResource>(index); }
  std::shared_ptr<IResource> getChildResource(int index) override {
    return Call<rows::Resource_getChildResource>(index);
  }
  std::shared_ptr<IResource> getChildResourceByPath(const std::string& path, bool& found) override {
    return Call<rows::Resource_getChildResourceByPath>(path, found);
  }
  std::shared_ptr<IResource> getChildResourceByAttributeValue(int attributeId,
                                                              const std::string& value,
                                                              bool& found) override {
    return Call<rows::Resource_getChildResourceByAttributeValue>(attributeId, value, found);
  }
  std::shared_ptr<IResource> getChildResourceByUnconvertedAttributeValue(int attributeId,
                                                                         const std::string& value,
                                                                         bool& found) override {
    return Call<rows::Resource_getChildResourceByUnconvertedAttributeValue>(attributeId, value,
                                                                            found);
  }
  std::shared_ptr<IResource> getFirstChildResource(bool& found) override {
    return Call<rows::Resource_getFirstChildResource>(found);
  }
  std::shared_ptr<IResource> getNextChildResource(std::shared_ptr<IResource> current,
                                                  bool& found) override {
    return Call<rows::Resource_getNextChildResource>(std::move(current), found);
  }
  std::vector<std::shared_ptr<IResource>> getAllChildResources() override {
    return Call<rows::Resource_getAllChildResources>();
  }
  void resourceRequest36() override { Call<rows::Resource_resourceRequest36>(); }
  void notifyAttributeRequest37(std::shared_ptr<INotifyAttribute> listener) override {
    Call<rows::Resource_notifyAttributeRequest37>(std::move(listener));
  }
  void notifyAttributeRequest38(std::shared_ptr<INotifyAttribute> listener) override {
    Call<rows::Resource_notifyAttributeRequest38>(std::move(listener));
  }
  void notifyResourceRequest39(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest39>(std::move(listener));
  }
  void notifyResourceRequest40(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest40>(std::move(listener));
  }
  void notifyResourceRequest41(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest41>(std::move(listener));
  }
  void notifyResourceRequest42(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest42>(std::move(listener));
  }
  void notifyResourceRequest43(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest43>(std::move(listener));
  }
  void notifyResourceRequest44(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest44>(std::move(listener));
  }
  void notifyResourceRequest45(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest45>(std::move(listener));
  }
  void notifyResourceRequest46(std::shared_ptr<INotifyResource> listener) override {
    Call<rows::Resource_notifyResourceRequest46>(std::move(listener));
  }
  bool createAttribute(const AttributeItem& item) override {
    return Call<rows::Resource_createAttribute>(item);
  }
  bool deleteAttribute(int attributeId) override {
    return Call<rows::Resource_deleteAttribute>(attributeId);
  }
  bool hasAttribute(int attributeId) override {
    return Call<rows::Resource_hasAttribute>(attributeId);
  }
  std::string getStringAttributeByPath(const std::string& path, bool& found) override {
    return Call<rows::Resource_getStringAttributeByPath>(path, found);
  }
  std::string getStringAttribute(int attributeId) override {
    return Call<rows::Resource_getStringAttribute>(attributeId);
  }
  std::string getStringAttributeSecret(int attributeId) override {
    return Call<rows::Resource_getStringAttributeSecret>(attributeId);
  }
  std::string getStringAttributeUnconverted(int attributeId, bool& found) override {
    return Call<rows::Resource_getStringAttributeUnconverted>(attributeId, found);
  }
  int getIntAttribute(int attributeId) override {
    return Call<rows::Resource_getIntAttribute>(attributeId);
  }
  bool getBooleanAttribute(int attributeId) override {
    return Call<rows::Resource_getBooleanAttribute>(attributeId);
  }
  bool setStringAttribute(int attributeId, const std::string& value) override {
    return Call<rows::Resource_setStringAttribute>(attributeId, value);
  }
  bool setStringAttributeSecret(int attributeId, const std::string& value) override {
    return Call<rows::Resource_setStringAttributeSecret>(attributeId, value);
  }
  bool setStringAttributeUnconverted(int attributeId, const std::string& value) override {
    return Call<rows::Resource_setStringAttributeUnconverted>(attributeId, value);
  }
  bool setStringAttributeUnconvertedSecret(int attributeId, const std::string& value) override {
    return Call<rows::Resource_setStringAttributeUnconvertedSecret>(attributeId, value);
  }
  bool setIntAttribute(int attributeId, int value) override {
    return Call<rows::Resource_setIntAttribute>(attributeId, value);
  }
  bool setBooleanAttribute(int attributeId, bool value) override {
    return Call<rows::Resource_setBooleanAttribute>(attributeId, value);
  }
  bool deprecatedSetIntAttribute(int attributeId, int value) override {
    return Call<rows::Resource_deprecatedSetIntAttribute>(attributeId, value);
  }
  bool getMultipleAttribute(const AttributeIds& ids, std::vector<AttributeItem>& items) override {
    return Call<rows::Resource_getMultipleAttribute>(ids, items);
  }
  std::vector<AttributeItem> getAllAttributes(bool withProperties) override {
    return Call<rows::Resource_getAllAttributes>(withProperties);
  }
  bool getMultipleAttributeByPath(const AttributePaths& paths,
                                  std::vector<AttributeItem>& items) override {
    return Call<rows::Resource_getMultipleAttributeByPath>(paths, items);
  }
  bool setMultipleAttribute(const std::vector<AttributeItem>& items) override {
    return Call<rows::Resource_setMultipleAttribute>(items);
  }
  bool setMultipleAttributeByPath(const std::vector<AttributeItemByPath>& items) override {
    return Call<rows::Resource_setMultipleAttributeByPath>(items);
  }
  int getUniqueIdentifier() override { return Call<rows::Resource_getUniqueIdentifier>(); }
  void resourceRequest69(int value) override { Call<rows::Resource_resourceRequest69>(value); }
};

class NotifyResourceProxy final : public ProxyBase<INotifyResource> {
 public:
  using ProxyBase::ProxyBase;
  void notifyResource(const NotifyResourceData& data) override {
    Call<rows::NotifyResource_notifyResource>(data);
  }
};

class NotifyAttributeProxy final : public ProxyBase<INotifyAttribute> {
 public:
  using ProxyBase::ProxyBase;
  void notifyAttribute(const NotifyAttributeData& data) override {
    Call<rows::NotifyAttribute_notifyAttribute>(data);
  }
};

class ServerOperationMonitorProxy final : public ProxyBase<IServerOperationMonitor> {
 public:
  using ProxyBase::ProxyBase;
  void notifyOperation(bool finished) override {
    Call<rows::ServerOperationMonitor_notifyOperation>(finished);
  }
};

}  // namespace vornak::iface::karvi

#endif  // KARVI_SRC_KARVIPROXY_H
