/*
 * Swaps in a sink that stores reports under a mutex and hands out copies, filtered by the fatal
 * flag on request.
 */
#include "karvitest/diagnostics.h"

#include <utility>

namespace karvitest {

DiagnosticsCapture::DiagnosticsCapture(int traceLevel) {
  previous_ = kel::SetSink([this](const kel::Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  });
  kel::SetTraceLevel(traceLevel);
}

DiagnosticsCapture::~DiagnosticsCapture() {
  // The sink captures `this`, so it has to be replaced before the members it uses are destroyed.
  kel::SetTraceLevel(0);
  kel::SetSink(std::move(previous_));
}

std::vector<kel::Record> DiagnosticsCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<kel::Record> DiagnosticsCapture::Fatals() const {
  std::vector<kel::Record> fatals;
  // Records() locks and returns a copy. Taking the lock here as well would deadlock, as std::mutex
  // is not recursive.
  for (const kel::Record& record : Records()) {
    if (record.fatal) {
      fatals.push_back(record);
    }
  }
  return fatals;
}

std::vector<kel::Record> DiagnosticsCapture::Traces() const {
  std::vector<kel::Record> traces;
  for (const kel::Record& record : Records()) {
    if (!record.fatal) {
      traces.push_back(record);
    }
  }
  return traces;
}

std::vector<std::string> DiagnosticsCapture::FatalTexts() const {
  std::vector<std::string> texts;
  for (const kel::Record& record : Fatals()) {
    texts.push_back(record.text);
  }
  return texts;
}

void DiagnosticsCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace karvitest
