#ifndef TARQ_SUPPORT_OBSERVERREGISTRIES_H
#define TARQ_SUPPORT_OBSERVERREGISTRIES_H

#include "tarq/Support/Error.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarq {

/// Receives the text of errors that the runtime reports.
class ErrorReporter {
public:
  virtual ~ErrorReporter() = default;
  virtual void report(const std::string &msg) = 0;
};

/// The process-wide list of error reporters, in registration order. Holds
/// the reporters without owning them; a pointer may be registered twice.
class ErrorReporterRegistry {
public:
  void registerErrorReporter(ErrorReporter *reporter);
  /// Removes every occurrence of \p reporter.
  void revokeErrorReporter(ErrorReporter *reporter);
  /// Calls every registered reporter with \p msg, in registration order.
  void report(const std::string &msg);

  static std::shared_ptr<ErrorReporterRegistry> ErrorReporters();

private:
  std::vector<ErrorReporter *> reporters_;
};

/// Watches the health of devices; the host manager starts it.
class DeviceHealthMonitor {
public:
  virtual ~DeviceHealthMonitor() = default;
  virtual void start() = 0;
};

/// The process-wide list of device-health monitors, in registration order,
/// not owned.
class DeviceHealthMonitorRegistry {
public:
  void registerDeviceHealthMonitor(DeviceHealthMonitor *monitor);
  /// Removes every occurrence of \p monitor.
  void revokeDeviceHealthMonitor(DeviceHealthMonitor *monitor);
  /// Starts every registered monitor, in registration order.
  void start();

  static std::shared_ptr<DeviceHealthMonitorRegistry> Monitors();

private:
  std::vector<DeviceHealthMonitor *> monitors_;
};

/// Receives named counters and time-series values.
class StatsExporter {
public:
  virtual ~StatsExporter() = default;
  virtual void addTimeSeriesValue(llvm::StringRef key, double value) = 0;
  virtual void incrementCounter(llvm::StringRef key, int64_t value) = 0;
  virtual void setCounter(llvm::StringRef key, int64_t value) = 0;
};

/// The process-wide list of statistics exporters, in registration order,
/// not owned. Each fan-out passes its arguments unchanged to every exporter.
class StatsExporterRegistry {
public:
  void registerStatsExporter(StatsExporter *exporter);
  /// Removes every occurrence of \p exporter.
  void revokeStatsExporter(StatsExporter *exporter);

  void addTimeSeriesValue(llvm::StringRef key, double value);
  void incrementCounter(llvm::StringRef key, int64_t value);
  void setCounter(llvm::StringRef key, int64_t value);

  static std::shared_ptr<StatsExporterRegistry> Stats();

private:
  std::vector<StatsExporter *> exporters_;
};

/// Shows a held error's text (the "Error" wording) to every registered
/// error reporter and returns the error unchanged; an empty error is
/// returned at once.
Error reportOnError(Error err);

} // namespace tarq

#endif // TARQ_SUPPORT_OBSERVERREGISTRIES_H
