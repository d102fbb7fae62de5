/*
 * Records glog messages in memory so that a test can inspect them. The object registers itself as
 * a sink on construction, glog then passes it messages through send, and readers get copies taken
 * under the same mutex.
 */
#ifndef TARQ_TESTS_LOGCAPTURE_H
#define TARQ_TESTS_LOGCAPTURE_H

#include "glog/logging.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarq {

/// Collects the glog messages written while it lives.
class LogCapture : public google::LogSink {
public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char *, const char *, int,
            const google::LogMessageTime &, const char *message,
            size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length bounds the copy, as glog does not promise a terminator.
    messages_.emplace_back(severity, std::string(message, length));
  }

  std::vector<std::pair<google::LogSeverity, std::string>> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Takes no lock here: messages() locks, and std::mutex is not recursive.
    for (auto &m : messages()) {
      out.push_back(m.second);
    }
    return out;
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<google::LogSeverity, std::string>> messages_;
};

} // namespace tarq

#endif // TARQ_TESTS_LOGCAPTURE_H
