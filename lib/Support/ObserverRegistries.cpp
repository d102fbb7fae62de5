/*
 * Keeps process-wide lists of error reporters, device health monitors and stats exporters, and
 * passes each call on to the registered observers in registration order. The lists hold raw
 * pointers and take no lock here, so an observer must outlive its registration and callers must
 * order concurrent changes themselves. reportOnError feeds the reporter list from an Error on its
 * way up.
 */
#include "tarq/Support/ObserverRegistries.h"

#include <algorithm>

namespace tarq {

namespace {

// remove shifts the kept pointers forward and erase cuts the tail, so duplicates go in one call:
// revoking A from A, B, A leaves B. An observer that is not in the list changes nothing.
template <typename T> void revokeAll(std::vector<T *> &list, T *observer) {
  list.erase(std::remove(list.begin(), list.end(), observer), list.end());
}

} // namespace

// The fan-outs index the vector instead of holding iterators, so an observer
// that registers another one while being called does not invalidate the
// loop.

void ErrorReporterRegistry::registerErrorReporter(ErrorReporter *reporter) {
  reporters_.push_back(reporter);
}

void ErrorReporterRegistry::revokeErrorReporter(ErrorReporter *reporter) {
  revokeAll(reporters_, reporter);
}

void ErrorReporterRegistry::report(const std::string &msg) {
  // The size is read again on each pass, so a reporter added during the loop also gets this
  // message.
  for (size_t i = 0; i < reporters_.size(); ++i) {
    reporters_[i]->report(msg);
  }
}

std::shared_ptr<ErrorReporterRegistry> ErrorReporterRegistry::ErrorReporters() {
  // Built once, on the first call, even when threads race to it. Callers share ownership, so a
  // copy they hold keeps the registry alive.
  static std::shared_ptr<ErrorReporterRegistry> registry =
      std::make_shared<ErrorReporterRegistry>();
  return registry;
}

void DeviceHealthMonitorRegistry::registerDeviceHealthMonitor(
    DeviceHealthMonitor *monitor) {
  monitors_.push_back(monitor);
}

void DeviceHealthMonitorRegistry::revokeDeviceHealthMonitor(
    DeviceHealthMonitor *monitor) {
  revokeAll(monitors_, monitor);
}

void DeviceHealthMonitorRegistry::start() {
  for (size_t i = 0; i < monitors_.size(); ++i) {
    monitors_[i]->start();
  }
}

std::shared_ptr<DeviceHealthMonitorRegistry>
DeviceHealthMonitorRegistry::Monitors() {
  static std::shared_ptr<DeviceHealthMonitorRegistry> registry =
      std::make_shared<DeviceHealthMonitorRegistry>();
  return registry;
}

void StatsExporterRegistry::registerStatsExporter(StatsExporter *exporter) {
  exporters_.push_back(exporter);
}

void StatsExporterRegistry::revokeStatsExporter(StatsExporter *exporter) {
  revokeAll(exporters_, exporter);
}

void StatsExporterRegistry::addTimeSeriesValue(llvm::StringRef key,
                                               double value) {
  for (size_t i = 0; i < exporters_.size(); ++i) {
    exporters_[i]->addTimeSeriesValue(key, value);
  }
}

void StatsExporterRegistry::incrementCounter(llvm::StringRef key,
                                             int64_t value) {
  for (size_t i = 0; i < exporters_.size(); ++i) {
    exporters_[i]->incrementCounter(key, value);
  }
}

void StatsExporterRegistry::setCounter(llvm::StringRef key, int64_t value) {
  for (size_t i = 0; i < exporters_.size(); ++i) {
    exporters_[i]->setCounter(key, value);
  }
}

std::shared_ptr<StatsExporterRegistry> StatsExporterRegistry::Stats() {
  static std::shared_ptr<StatsExporterRegistry> registry =
      std::make_shared<StatsExporterRegistry>();
  return registry;
}

// Hands the same error back, so it can wrap a return expression. A success passes through
// unreported, and the value is only peeked at because the caller still has to handle it.
Error reportOnError(Error err) {
  if (!err) {
    return err;
  }
  auto reporters = ErrorReporterRegistry::ErrorReporters();
  reporters->report(err.peekErrorValue()->logToString(/* warning */ false));
  return err;
}

} // namespace tarq
