/*
 * Holds what karvictl's commands share: the connection to the service, and the parsing and
 * printing of paths, ids, durations and values. Context connects when a session is first asked for
 * and keeps what it opened for later calls. A failed call surfaces in two places, the runtime's
 * last call outcome and the fatal text stored by the diagnostics sink; check() reads both and
 * throws a Failure, whose code becomes the exit code. It therefore has to follow a call before the
 * result is used. The free functions below Context keep no state and report bad input by a
 * Failure, an empty optional or false.
 */
#include <brenn/settings.h>
#include <karvi/connection.h>
#include <kel/kel.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "karvictl.h"

namespace karvictl {

using namespace vornak::iface::karvi;
using vornak::duvamo::brenn::Settings;

namespace {

// Guards fatalText, and is also held while a trace line is written, so that two trace lines do not
// mix.
std::mutex diagnosticsMutex;
// The first fatal record since the process started. Nothing clears it, so once it is set every
// later check() throws, even when the last call itself went well.
std::optional<std::string> fatalText;

// The library reports a call that got no reply as a fatal record; karvictl turns it into its
// own one-line failure at the next check instead of printing it.
void CaptureDiagnostics() {
  kel::SetSink([](const kel::Record& record) {
    std::lock_guard<std::mutex> lock(diagnosticsMutex);
    if (record.fatal) {
      if (!fatalText) {
        fatalText = kel::EscapeForLine(record.text);
      }
      return;
    }
    // Trace text can carry what the server sent: escaped, it stays one line of plain text.
    std::fprintf(stderr, "trace %s %s: %s\n", kel::EscapeForLine(record.component).c_str(),
                 kel::EscapeForLine(record.function).c_str(),
                 kel::EscapeForLine(record.text).c_str());
  });
}

// A resource path as the service takes it: "/" or "/" followed by decimal ids joined by "/".
bool IsResourcePath(const std::string& path) {
  // The syntax is checked but not the size of the ids, and a minus sign is accepted: "/1/-20"
  // passes, while "1/20", "//1" and "/-" do not.
  if (path.empty() || path[0] != '/') {
    return false;
  }
  if (path == "/") {
    return true;
  }
  std::size_t i = 1;
  // The bound includes path.size() so that a trailing slash is caught: for "/1/" the last round
  // starts at i = 3 with end = 3, finds no digits and returns false. After a complete last id, i
  // becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    // For the last id find() returns npos, which min() turns into the end of the string.
    const std::size_t end = std::min(path.find('/', i), path.size());
    std::size_t digits = i;
    if (digits < end && path[digits] == '-') {
      ++digits;
    }
    if (digits == end) {
      return false;
    }
    for (std::size_t j = digits; j < end; ++j) {
      if (path[j] < '0' || path[j] > '9') {
        return false;
      }
    }
    i = end + 1;
  }
  return true;
}

}  // namespace

// Connects on the first call and returns the same session afterwards. When connect() throws,
// session_ stays empty, so a later call tries again.
IServerSession& Context::session() {
  if (!session_) {
    session_ = connect(persist_);
  }
  return *session_;
}

// Extra connections stay in more_ and are reused. With none open yet, a count of 3 opens two
// beside session(); a following count of 2 opens nothing and gets the first two.
std::vector<std::shared_ptr<IServerSession>> Context::sessions(int count) {
  session();
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  while (static_cast<int>(more_.size()) + 1 < count) {
    std::shared_ptr<IPersist> persist;
    auto session = connect(persist);
    more_.push_back({persist, session});
  }
  std::vector<std::shared_ptr<IServerSession>> all{session_};
  for (const auto& [persist, session] : more_) {
    all.push_back(session);
  }
  // more_ may hold sessions from an earlier, larger request; the surplus is cut from the returned
  // list but stays connected.
  all.resize(static_cast<std::size_t>(count));
  return all;
}

// Fills `persist` with the connection and returns the session registered on it; the caller stores
// both. The failures of the steps are told apart by their exit codes: a malformed setting is
// kUsage, a failed connection kUnreachable.
std::shared_ptr<IServerSession> Context::connect(std::shared_ptr<IPersist>& persist) {
  std::string runtimeDir;
  try {
    // Read before connecting, so that a malformed setting ends as a usage error and not as an
    // unreachable service. The directory is also needed for the messages below.
    runtimeDir = Settings::FromEnvironment().runtimeDir;
  } catch (const std::exception& error) {
    throw Failure{kUsage, std::string("malformed setting: ") + error.what()};
  }
  // The sink has to be in place before Connect(), or a fatal record from connecting would not
  // reach fatalText and the check() that follows.
  CaptureDiagnostics();
  try {
    persist = IPersist::Connect();
  } catch (const std::exception& error) {
    const std::string what = error.what();
    // The cases are told apart by the wording of the exception, so these two phrases must match
    // what the runtime writes. Without a match the general message below is used, with the same
    // exit code.
    if (what.find("no handshake") != std::string::npos) {
      throw Failure{kUnreachable, "the service KARVI is not answering (" + what + ")"};
    }
    // The runtime says "is not running" only when nothing listens; a refusal, a denied
    // permission or a directory it does not trust says so itself.
    if (what.find("is not running") != std::string::npos) {
      throw Failure{kUnreachable, "the service KARVI is not running (runtime directory " +
                                      runtimeDir + "): " + what};
    }
    throw Failure{kUnreachable, "cannot connect to the service KARVI (runtime directory " +
                                    runtimeDir + "): " + what};
  }
  // Checked before registerClient(), so that a failure while connecting is reported as itself and
  // not as a missing session.
  check();
  auto session = persist ? persist->registerClient("karvictl") : nullptr;
  check();
  if (!session) {
    throw Failure{kUnreachable, "the service KARVI gave no session"};
  }
  return session;
}

namespace {

// The runtime words a remote failure as "the peer's method threw TYPE: TEXT". The type is the
// server's own C++ class, which tells a user of karvictl nothing: only the server's text is shown
// (the server's log keeps the whole line).
std::string ServerReason(const std::string& text) {
  static const std::string kThrew = "the peer's method threw ";
  if (text.rfind(kThrew, 0) != 0) return text;
  // The search is for a colon and a space, so the "::" inside a C++ type name does not match: "the
  // peer's method threw std::runtime_error: read-only" gives "read-only".
  const std::string::size_type colon = text.find(": ", kThrew.size());
  if (colon == std::string::npos) return "the server's method failed without saying why";
  return text.substr(colon + 2);
}

}  // namespace

// Looks at the outcome of the last call, so a call made in between would hide an earlier failure.
// The call's own cause takes precedence over the stored fatal text, as it gives the more exact
// exit code.
void Context::check() {
  const CallOutcome& outcome = LastCallOutcome();
  std::optional<std::string> fatal;
  {
    // The text is copied so that the lock is released before Progress() or a throw.
    std::lock_guard<std::mutex> lock(diagnosticsMutex);
    fatal = fatalText;
  }
  if (outcome.cause == CallCause::kOk && !fatal) {
    Progress();
    return;
  }
  switch (outcome.cause) {
    case CallCause::kTimedOut:
      throw Failure{kUnreachable, "the service KARVI is not answering (" + outcome.text + ")"};
    case CallCause::kTooLarge:
      throw Failure{kUsage, "the request is too large for the service KARVI: " + outcome.text};
    case CallCause::kRemoteException:
      throw Failure{kRefused, "the service KARVI failed the call: " + ServerReason(outcome.text)};
    case CallCause::kRefused:
      throw Failure{kRefused, "the service KARVI failed the call: " + outcome.text};
    case CallCause::kPeerClosed:
      throw Failure{kUnreachable, "lost the connection to the service KARVI: " + outcome.text};
    case CallCause::kOk:
      break;
  }
  // A cause of kOk gets here only with a fatal text, since kOk without one has returned above;
  // that is why `fatal` can be dereferenced.
  throw Failure{kUnreachable, "lost the connection to the service KARVI: " + *fatal};
}

std::shared_ptr<IResource> Context::resource(const std::string& path) {
  // Tested before session(), so a malformed path is a usage error even when the service is not
  // running.
  if (!IsResourcePath(path)) {
    throw Failure{kUsage, "not a resource path: '" + path + "' (paths look like / or /1/20)"};
  }
  IServerSession& s = session();
  bool found = false;
  auto resource = s.getResourceByPath(path, found);
  // Must come before `found` is looked at: a call that failed may leave it false, and a lost
  // connection would then be reported as a missing resource.
  check();
  if (!found || !resource) {
    throw Failure{kNotFound, "no resource " + path};
  }
  return resource;
}

void Context::print(const Json& json, const std::string& text) const {
  if (options_.json) {
    PrintLine(JsonText(json, options_.pretty));
  } else if (!text.empty()) {
    PrintLine(text);
  }
}

std::string JsonText(const Json& json, bool pretty) {
  // An indent of -1 puts everything on one line. The `replace` handler writes U+FFFD for invalid
  // UTF-8, where the library's default would throw.
  return json.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// Reads digits, an optional fraction and a unit. "1.5s" gives whole 1, fraction 5 and scale 10, so
// 1 * 1000 + 5 * 1000 / 10 = 1500. ".5s" and "1." are accepted, while "", "." and "-5s" are not.
std::optional<long long> DurationMs(const std::string& text, long long bareUnitMs) {
  std::size_t i = 0;
  long long whole = 0;
  long long fraction = 0;
  long long scale = 1;  // 10 to the number of fraction digits
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
    whole = whole * 10 + (text[i] - '0');
    // Checked at each digit, so that a long row of digits cannot overflow; it also keeps the
    // multiplication by the unit below within range.
    if (whole > 86400000LL) {
      return std::nullopt;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
      // Six fraction digits count; further ones are read but ignored, which bounds the product
      // below.
      if (scale < 1000000) {
        fraction = fraction * 10 + (text[i] - '0');
        scale *= 10;
      }
    }
  }
  const std::string unit = text.substr(i);
  long long unitMs = 0;
  if (unit.empty()) {
    unitMs = bareUnitMs;
  } else if (unit == "ms") {
    unitMs = 1;
  } else if (unit == "s") {
    unitMs = 1000;
  } else if (unit == "m" || unit == "min") {
    unitMs = 60 * 1000;
  } else if (unit == "h") {
    unitMs = 3600 * 1000;
  }
  if (!digits || unitMs == 0) {
    return std::nullopt;
  }
  // The division drops what is below a millisecond: "0.5ms" gives 0, which DurationCheck refuses
  // unless zero is allowed.
  const long long ms = whole * unitMs + fraction * unitMs / scale;
  // The limit applies again after the unit: 25 passes as a number, but "25h" is 90000000 ms and is
  // refused, while "24h" is exactly the limit.
  if (ms > 86400000LL) {
    return std::nullopt;
  }
  return ms;
}

CLI::Validator DurationCheck(long long bareUnitMs, bool zeroAllowed) {
  const std::string bare = bareUnitMs == 1 ? "milliseconds" : "seconds";
  // CLI11 takes an empty string as acceptance and other text as the error. The lambda captures by
  // value because it runs after this function has returned.
  return CLI::Validator(
      [bareUnitMs, bare, zeroAllowed](std::string& text) -> std::string {
        const std::optional<long long> ms = DurationMs(text, bareUnitMs);
        if (ms && (zeroAllowed || *ms > 0)) {
          return "";
        }
        // The text given is left out: the option's name and what it takes say enough, and an
        // argument of any length keeps the message one short line.
        return std::string(zeroAllowed ? "not a duration" : "not a duration above 0") +
               " (give it with a unit: 500ms, 5s, 2m, 1h; a bare number is " + bare +
               "; at most a day)";
      },
      "DURATION");
}

std::string AttributeName(const std::string& path, int id) {
  return path + ":" + std::to_string(id);
}

std::string ChildPath(const std::string& parent, int id) {
  // The root already ends in a slash: child 5 of "/" is "/5", not "//5".
  return (parent == "/" ? "/" : parent + "/") + std::to_string(id);
}

Made ResourceMade(const char* action, const std::string& path, int id, std::optional<int> uid) {
  Made made{{{"action", action}, {"kind", "resource"}, {"path", path}, {"id", id}},
            std::string(action) + " " + path};
  // Without a uid both the JSON member and the text in brackets are left out, rather than shown as
  // null or 0.
  if (uid) {
    made.json["uid"] = *uid;
    made.text += " (uid " + std::to_string(*uid) + ")";
  }
  return made;
}

Made AttributeMade(const char* action, const std::string& path, int id) {
  const std::string name = AttributeName(path, id);
  return {
      {{"action", action}, {"kind", "attribute"}, {"attribute", name}, {"path", path}, {"id", id}},
      std::string(action) + " " + name};
}

// `what` completes the message and brings its own article, as in "an attribute id".
int ParseId(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    // stoll() stops at the first character that does not fit, so `used` is what rejects "5x".
    // Reading a long long first lets "2147483648" be refused by range instead of being narrowed.
    if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX) {
      return static_cast<int>(value);
    }
  } catch (const std::exception&) {
  }
  throw Failure{kUsage, std::string("not ") + what + ": '" + text + "'"};
}

Target ParseAttributeTarget(const std::vector<std::string>& words) {
  if (words.empty()) {
    throw Failure{kUsage, "PATH ATTR or PATH:ATTR is required"};
  }
  Target target;
  std::size_t next = 1;
  // A colon in the first word decides the form: {"/1:5", "x"} gives path "/1", id 5 and rest
  // {"x"}, as does {"/1", "5", "x"}. The path is not validated here; Context::resource() does
  // that.
  const std::size_t colon = words[0].rfind(':');
  if (colon != std::string::npos) {
    target.path = words[0].substr(0, colon);
    target.id = ParseId(words[0].substr(colon + 1), "an attribute id");
  } else {
    if (words.size() < 2) {
      throw Failure{kUsage, "ATTR is required: give PATH ATTR or PATH:ATTR"};
    }
    target.path = words[0];
    target.id = ParseId(words[1], "an attribute id");
    next = 2;
  }
  // ":5" leaves an empty path, which stands for the root just as "/:5" does.
  if (target.path.empty()) {
    target.path = "/";
  }
  target.rest.assign(words.begin() + static_cast<long>(next), words.end());
  return target;
}

bool IsUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t length;
    unsigned int min;
    unsigned int code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // `min` is the smallest code point that needs this length, and `code` starts with the
      // payload bits of the lead byte. E2 82 AC starts with 2, then becomes 0x82 and finally
      // 0x20AC.
      length = 2, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, code = c & 0x07;
    } else {
      // A continuation byte in lead position (80 to BF) ends here, as does F8 and above.
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > n) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points beyond Unicode are not UTF-8.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

void PutValue(Json& json, const std::optional<std::string>& value) {
  // No value means it is withheld; an empty string is a value and is written as "".
  if (!value) {
    json["value"] = nullptr;
    json["secret"] = true;
  } else if (IsUtf8(*value)) {
    json["value"] = *value;
  } else {
    json["value_base64"] = Base64(*value);
  }
}

std::string Shown(const std::optional<std::string>& value) {
  if (!value) {
    return "<secret>";
  }
  // Text that is not UTF-8 skips the loop, which lets the C1 test rely on valid sequences: after
  // C2 comes 80 to BF, so the upper bound is enough.
  bool printable = IsUtf8(*value);
  const std::string& text = *value;
  for (std::size_t i = 0; printable && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls U+0080 to U+009F are C2 80 to C2 9F; a terminal obeys them as it
    // does the C0 ones (C2 9B is CSI, the ESC [ of colours and cursor moves).
    const bool c1 =
        c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    printable = (c >= 0x20 || c == '\t') && c != 0x7f && !c1;
  }
  // The limit counts bytes, not characters: 256 are shown, 257 become "<257 bytes>".
  if (value->size() > kLongestShown || !printable) {
    return "<" + std::to_string(value->size()) + " bytes>";
  }
  return *value;
}

Json AttributePropertiesJson(const AttributeProperties& p) {
  return {{"notification", p.getNotification()},
          {"access", ToString(p.getAccess())},
          {"temporary", p.getTemporary()},
          {"backup", ToString(p.getBackup())},
          {"secret", p.getOrDefaultSecret(false)}};
}

std::string AttributeFlags(const AttributeProperties& p) {
  std::string flags;
  auto add = [&](bool on, const char* name) {
    if (on) {
      // The first flag opens the bracket and later ones add a comma; the leading space lets
      // callers append the result straight to a line.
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

std::string Now() {
  // The clock is read once, so the seconds and the milliseconds belong to the same moment.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  // gmtime_r() fills the caller's struct, where gmtime() shares one; listeners call Now() from
  // their callbacks while the command's thread may call it too.
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
  return text;
}

}  // namespace karvictl
