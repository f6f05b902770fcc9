// kel: where trace records and fatal diagnostics go.
//
// The state lives in one object that is never destroyed, so that a library reporting from a
// static destructor at exit still finds a sink. Records are delivered one at a time under a
// recursive mutex (a sink that reports through kel itself does not deadlock); the sink is held
// by shared_ptr so that SetSink from another thread never destroys a sink that is running.
//
// The C functions never let an exception out: a diagnostic must not fail the code reporting it.
#include <kel/kel.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct kel_message {
  std::string text;
  int severity = 0;
  int code = 0;
  bool fatal = false;
};

namespace {

// The trace level before SetTraceLevel or the environment has set it.
constexpr int kUnread = INT_MIN;

struct State {
  std::mutex sinkMutex;                   // guards `sink`
  std::shared_ptr<const kel::Sink> sink;  // empty: the default sink
  std::recursive_mutex deliveryMutex;     // one record at a time
  std::atomic<int> traceLevel{kUnread};
};

State& TheState() {
  static State* const state = new State();  // never destroyed: reports may come at exit
  return *state;
}

const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// KEL_TRACE_LEVEL as a whole decimal number; anything else, and no variable, reads as 0.
int TraceLevelFromEnvironment() {
  const char* value = std::getenv("KEL_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') {
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const long level = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || level < INT_MIN + 1 || level > INT_MAX) {
    return 0;
  }
  return static_cast<int>(level);
}

// The limiter that fatal diagnostics of this thread count against, if any. In the static TLS
// block: a connection's serving thread sets and restores it around every request it serves, and
// a dynamic TLS access is a call each time.
thread_local kel::Limiter* currentLimiter __attribute__((tls_model("initial-exec"))) = nullptr;

void WriteToStandardError(const kel::Record& record) {
  using kel::EscapeForLine;
  std::string line = EscapeForLine(record.component);
  if (record.fatal) {
    line += " FATAL " + std::to_string(record.severity) + "/" + std::to_string(record.code);
  } else {
    line += " TRACE";
  }
  line += " " + EscapeForLine(record.file) + ":" + std::to_string(record.line) + " " +
          EscapeForLine(record.function) + ": " + EscapeForLine(record.text) + "\n";
  // One write per line, so that records of several threads or processes do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Deliver(const kel::Record& record) {
  State& state = TheState();
  std::lock_guard<std::recursive_mutex> delivery(state.deliveryMutex);
  std::shared_ptr<const kel::Sink> sink;
  {
    std::lock_guard<std::mutex> lock(state.sinkMutex);
    sink = state.sink;
  }
  if (sink) {
    (*sink)(record);
  } else {
    WriteToStandardError(record);
  }
}

// Builds the record of `message` (NULL: an empty text) and hands it to the sink; consumes the
// message.
void Report(bool fatalWithoutMessage, const char* file, int line, const char* function,
            const char* component, kel_message* message) noexcept {
  std::unique_ptr<kel_message> owned(message);
  try {
    const bool fatal = owned ? owned->fatal : fatalWithoutMessage;
    if (fatal && currentLimiter != nullptr && !currentLimiter->Admit()) return;
    kel::Record record{fatal,
                       owned ? owned->severity : 0,
                       owned ? owned->code : 0,
                       owned ? std::move(owned->text) : std::string(),
                       OrEmpty(file),
                       line,
                       OrEmpty(function),
                       OrEmpty(component)};
    Deliver(record);
  } catch (...) {
    // Nowhere left to report to: a failing sink or allocation loses this one record.
  }
}

}  // namespace

extern "C" {

int trace_enabled(int level) {
  std::atomic<int>& traceLevel = TheState().traceLevel;
  int current = traceLevel.load(std::memory_order_relaxed);
  if (current == kUnread) {
    int expected = kUnread;
    const int fromEnvironment = TraceLevelFromEnvironment();
    // A SetTraceLevel that came first wins over the environment.
    current =
        traceLevel.compare_exchange_strong(expected, fromEnvironment) ? fromEnvironment : expected;
  }
  return level <= current ? 1 : 0;
}

kel_message* kel_trc_msg(const char* text) {
  try {
    auto message = std::make_unique<kel_message>();
    message->text = OrEmpty(text);
    return message.release();
  } catch (...) {
    return nullptr;  // reported later as a record with an empty text
  }
}

void kel_trc_log(const char* file, int line, const char* function, const char* component,
                 kel_message* message) {
  Report(false, file, line, function, component, message);
}

kel_message* kel_sds_fatal(int severity, int code, const char* format, ...) {
  try {
    auto message = std::make_unique<kel_message>();
    message->severity = severity;
    message->code = code;
    message->fatal = true;
    if (format != nullptr) {
      std::va_list arguments;
      va_start(arguments, format);
      std::va_list again;
      va_copy(again, arguments);
      const int length = std::vsnprintf(nullptr, 0, format, arguments);
      va_end(arguments);
      if (length > 0) {
        message->text.resize(static_cast<std::size_t>(length));
        std::vsnprintf(&message->text[0], message->text.size() + 1, format, again);
      }
      va_end(again);
    }
    return message.release();
  } catch (...) {
    return nullptr;
  }
}

void kel_sds_log(const char* file, int line, const char* function, const char* component,
                 kel_message* message) {
  Report(true, file, line, function, component, message);
}

}  // extern "C"

namespace kel {

Sink SetSink(Sink sink) {
  std::shared_ptr<const Sink> installed;
  if (sink) {
    installed = std::make_shared<const Sink>(std::move(sink));
  }
  State& state = TheState();
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard<std::mutex> lock(state.sinkMutex);
    previous = std::exchange(state.sink, std::move(installed));
  }
  return previous ? *previous : Sink();
}

void SetTraceLevel(int level) {
  // The lowest int marks "not read yet"; as a level it means the same as the next one up.
  TheState().traceLevel.store(level == kUnread ? kUnread + 1 : level, std::memory_order_relaxed);
}

}  // namespace kel

namespace kel {
namespace {

// The length of the well-formed UTF-8 sequence of more than one byte at `at`, or 0.
std::size_t Utf8Sequence(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string EscapeForLine(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const std::size_t length = Utf8Sequence(text, i); length > 0) {
        out.append(text, i, length);
        i += length;
        continue;
      }
    }
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
    ++i;
  }
  return out;
}

Limiter::Limiter(std::function<void(long)> summary, int burst, std::chrono::milliseconds window)
    : summary_(std::move(summary)), burst_(burst), window_(window) {}

Limiter::~Limiter() {
  Flush();
}

void Limiter::Flush() {
  long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) Summarise(dropped);
}

bool Limiter::Admit() {
  long dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (delivered_ == 0 || now - windowStart_ >= window_) {
      windowStart_ = now;
      delivered_ = 0;
    }
    if (delivered_ >= burst_) {
      ++dropped_;
      return false;
    }
    ++delivered_;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) Summarise(dropped);
  return true;
}

void Limiter::Summarise(long dropped) {
  if (!summary_) return;
  const LimitScope unlimited(nullptr);
  try {
    summary_(dropped);
  } catch (...) {
    // A summary that fails loses only itself.
  }
}

LimitScope::LimitScope(Limiter* limiter) : previous_(currentLimiter) {
  currentLimiter = limiter;
}

LimitScope::~LimitScope() {
  currentLimiter = previous_;
}

}  // namespace kel
