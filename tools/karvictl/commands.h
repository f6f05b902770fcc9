// karvictl's commands, each on a connected session of the service "KARVI".
//
// Exit codes: 0 success, 1 the resource or attribute asked for does not exist, 2 usage error,
// 3 the service refused the change (read-only, already there, secret without --secret or
// --show-secret), 4 the service is not running or the connection was lost.
#ifndef KARVI_TOOLS_KARVICTL_COMMANDS_H
#define KARVI_TOOLS_KARVICTL_COMMANDS_H

#include <karvi/interfaces.h>

#include <memory>
#include <optional>
#include <string>

namespace karvictl {

enum ExitCode { kOk = 0, kNotFound = 1, kUsage = 2, kRefused = 3, kUnreachable = 4 };

// Ends a command: its code and the one line karvictl prints on standard error.
struct Failure {
  int code;
  std::string message;
};

struct Output {
  bool json = false;
  bool showSecret = false;
};

enum class ValueKind { Text, Int, Bool };

struct SetRequest {
  std::string path;
  int id = 0;
  std::string value;
  ValueKind kind = ValueKind::Text;
  bool secret = false;
  bool raw = false;
};

struct AttributeRequest {
  std::string path;
  int id = 0;
  std::optional<std::string> value;
  bool secret = false;
  bool temporary = false;
  bool readOnly = false;
  bool notify = false;
};

struct ResourceRequest {
  std::string path;
  int id = 0;
  bool temporary = false;
  bool readOnly = false;
};

class Commands {
 public:
  // Connects and registers as the client "karvictl"; a service that is not running is a
  // Failure naming it and the runtime directory.
  explicit Commands(Output output);

  void tree(const std::string& path);
  void get(const std::string& path, int id, bool raw);
  void set(const SetRequest& request);
  void makeResource(const ResourceRequest& request);
  void removeResource(const std::string& path);
  void makeAttribute(const AttributeRequest& request);
  void removeAttribute(const std::string& path, int id);
  // Prints each change of the resource and its attributes until SIGINT or SIGTERM. The caller
  // has blocked both signals before the runtime started any thread.
  void watch(const std::string& path);

 private:
  std::shared_ptr<vornak::iface::karvi::IResource> resource(const std::string& path);
  void printTree(const std::shared_ptr<vornak::iface::karvi::IResource>& resource, int depth,
                 std::string& json);

  Output output_;
  std::shared_ptr<vornak::iface::karvi::IPersist> persist_;
  std::shared_ptr<vornak::iface::karvi::IServerSession> session_;
};

// Throws the Failure for a lost connection if the library reported one since the last check.
void CheckConnection();

// Routes the library's diagnostics into CheckConnection; call once before connecting.
void CaptureDiagnostics();

// The JSON string literal of a text.
std::string Quote(const std::string& text);

}  // namespace karvictl

#endif  // KARVI_TOOLS_KARVICTL_COMMANDS_H
