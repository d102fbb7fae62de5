/*
 * Drives the error-reporter, health-monitor and stats-exporter registries through their singleton
 * accessors and reads the result from one shared log. A single recorder class implements the
 * observer interfaces and appends one line per call, so each expectation compares both the text
 * and the order of calls with a literal vector. The registries outlive a test while the recorders
 * do not, so whatever a test registers has to be revoked before its observers die. The fixture
 * does this for its own recorders, and a test that registers a local observer does it itself. The
 * error tests also follow one error value through reportOnError and check that it comes back as
 * the same object.
 */
#include "tarq/Support/ObserverRegistries.h"

#include "gtest/gtest.h"

#include <string>
#include <vector>

using namespace tarq;
using ErrorCode = ErrorValue::ErrorCode;

namespace {

/// Observers that write what they were told into one shared log, so that
/// the order across observers is seen.
class Recorder : public ErrorReporter,
                 public DeviceHealthMonitor,
                 public StatsExporter {
public:
  // The log is held by reference, so it has to outlive the recorder.
  Recorder(std::string name, std::vector<std::string> &log)
      : name_(std::move(name)), log_(log) {}

  void report(const std::string &msg) override {
    log_.push_back(name_ + " report " + msg);
  }
  void start() override { log_.push_back(name_ + " start"); }
  void addTimeSeriesValue(llvm::StringRef key, double value) override {
    // std::to_string prints a double with six decimals, so 2.5 is logged as "2.500000".
    log_.push_back(name_ + " series " + key.str() + " " +
                   std::to_string(value));
  }
  void incrementCounter(llvm::StringRef key, int64_t value) override {
    log_.push_back(name_ + " increment " + key.str() + " " +
                   std::to_string(value));
  }
  void setCounter(llvm::StringRef key, int64_t value) override {
    log_.push_back(name_ + " set " + key.str() + " " + std::to_string(value));
  }

private:
  std::string name_;
  std::vector<std::string> &log_;
};

/// Three observers; whatever a test registers is revoked afterwards, so the
/// process-wide registries start every test empty.
class ObserverRegistries : public ::testing::Test {
protected:
  // gtest calls this after a failed assertion too, and before the fixture's members are destroyed,
  // so no registry keeps a pointer to a dead recorder. Each recorder is revoked everywhere,
  // whether or not the test registered it there, which relies on revoking an unknown observer
  // being harmless.
  void TearDown() override {
    for (Recorder *r : {&a, &b, &c}) {
      ErrorReporterRegistry::ErrorReporters()->revokeErrorReporter(r);
      DeviceHealthMonitorRegistry::Monitors()->revokeDeviceHealthMonitor(r);
      StatsExporterRegistry::Stats()->revokeStatsExporter(r);
    }
  }

  // Declared before the recorders that refer to it, so it is constructed before them and destroyed
  // after them.
  std::vector<std::string> log;
  Recorder a{"a", log};
  Recorder b{"b", log};
  Recorder c{"c", log};
};

const std::string separator(80, '-');

TEST_F(ObserverRegistries, SingletonsAreShared) {
  EXPECT_EQ(StatsExporterRegistry::Stats(), StatsExporterRegistry::Stats());
  EXPECT_EQ(ErrorReporterRegistry::ErrorReporters(),
            ErrorReporterRegistry::ErrorReporters());
  EXPECT_EQ(DeviceHealthMonitorRegistry::Monitors(),
            DeviceHealthMonitorRegistry::Monitors());

  // A kept copy sees later registrations through the accessor.
  auto kept = StatsExporterRegistry::Stats();
  // The registration goes through a second accessor call, not through `kept`. If the accessor
  // handed out separate registries, the log would stay empty.
  StatsExporterRegistry::Stats()->registerStatsExporter(&a);
  kept->setCounter("k", 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a set k 1"}));
}

TEST_F(ObserverRegistries, ReportOnErrorOfEmptyErrorCallsNobody) {
  ErrorReporterRegistry::ErrorReporters()->registerErrorReporter(&a);
  Error out = reportOnError(Error::empty());
  EXPECT_FALSE(out);
  EXPECT_TRUE(log.empty());
}

TEST_F(ObserverRegistries, ReportOnErrorShowsTheTextAndReturnsTheError) {
  auto reporters = ErrorReporterRegistry::ErrorReporters();
  // Registered b before a, so that the expected order is that of registration and not that of the
  // names.
  reporters->registerErrorReporter(&b);
  reporters->registerErrorReporter(&a);

  // File and line are passed by hand, so the expected text does not change when this test moves.
  Error err = detail::makeError("lib/Runtime/Host.cpp", 12, "no device",
                                ErrorCode::RUNTIME_DEVICE_NOT_FOUND);
  err.appendToReturnStack("lib/Runtime/Main.cpp", 40);
  // Taken before the move, because `err` no longer holds the value afterwards. Comparing addresses
  // later shows that the error was handed through and not rebuilt.
  const ErrorValue *value = err.peekErrorValue();

  Error out = reportOnError(std::move(err));

  // A separator stands before each stack entry and one more closes the list, so two entries give
  // three separators. There is no newline at the end.
  const std::string text = "\nError code: RUNTIME_DEVICE_NOT_FOUND"
                           "\nError message: no device"
                           "\n\nError return stack:\n" +
                           separator + "\nlib/Runtime/Host.cpp:12\n" +
                           separator + "\nlib/Runtime/Main.cpp:40\n" +
                           separator;
  EXPECT_EQ(log, (std::vector<std::string>{"b report " + text,
                                           "a report " + text}));
  // The same value comes back, with nothing added to its stack.
  ASSERT_TRUE(out);
  EXPECT_EQ(out.peekErrorValue(), value);
  EXPECT_EQ(value->getErrorCode(), ErrorCode::RUNTIME_DEVICE_NOT_FOUND);
  EXPECT_EQ(value->getMessage(), "no device");
  EXPECT_EQ(value->getStack().size(), 2u);
  EXPECT_EQ(value->logToString(), text);
}

TEST_F(ObserverRegistries, ReportOnErrorWithNoReporterReturnsTheError) {
  Error out = reportOnError(MAKE_ERR("lost"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out.peekErrorValue()->getMessage(), "lost");
  EXPECT_TRUE(log.empty());
}

TEST_F(ObserverRegistries, RevokeRemovesEveryOccurrenceAndKeepsOrder) {
  auto reporters = ErrorReporterRegistry::ErrorReporters();
  // `a` is registered twice on purpose: the registry keeps duplicates, and one report reaches `a`
  // twice.
  for (Recorder *r : {&a, &b, &a, &c}) {
    reporters->registerErrorReporter(r);
  }
  reporters->report("m");
  EXPECT_EQ(log, (std::vector<std::string>{"a report m", "b report m",
                                           "a report m", "c report m"}));
  log.clear();
  reporters->revokeErrorReporter(&a);
  reporters->report("m");
  EXPECT_EQ(log, (std::vector<std::string>{"b report m", "c report m"}));
}

TEST_F(ObserverRegistries, MonitorsStartInRegistrationOrder) {
  auto monitors = DeviceHealthMonitorRegistry::Monitors();
  monitors->registerDeviceHealthMonitor(&c);
  monitors->registerDeviceHealthMonitor(&a);
  monitors->registerDeviceHealthMonitor(&c);
  monitors->start();
  EXPECT_EQ(log, (std::vector<std::string>{"c start", "a start", "c start"}));
  log.clear();
  monitors->revokeDeviceHealthMonitor(&c);
  monitors->start();
  EXPECT_EQ(log, (std::vector<std::string>{"a start"}));
}

TEST_F(ObserverRegistries, StatsFanOutPassesArgumentsUnchanged) {
  auto stats = StatsExporterRegistry::Stats();
  // Nobody registered: nothing happens.
  stats->setCounter("x", 1);
  stats->incrementCounter("x", 1);
  stats->addTimeSeriesValue("x", 1.0);
  EXPECT_TRUE(log.empty());

  stats->registerStatsExporter(&a);
  stats->registerStatsExporter(&b);
  stats->setCounter("devices.count", -3);
  // 9000000000 does not fit in 32 bits, so a narrowed argument would show in the log; the -3 above
  // does the same for a lost sign.
  stats->incrementCounter("requests", 9000000000);
  stats->addTimeSeriesValue("latency", 2.5);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "a set devices.count -3", "b set devices.count -3",
                     "a increment requests 9000000000",
                     "b increment requests 9000000000",
                     "a series latency 2.500000", "b series latency 2.500000"}));
}

TEST_F(ObserverRegistries, RevokingAnUnregisteredExporterChangesNothing) {
  auto stats = StatsExporterRegistry::Stats();
  stats->registerStatsExporter(&a);
  stats->registerStatsExporter(&b);
  stats->revokeStatsExporter(&c);
  stats->setCounter("k", 2);
  EXPECT_EQ(log, (std::vector<std::string>{"a set k 2", "b set k 2"}));
}

/// Registers another observer from inside its own call.
class SelfExtending : public ErrorReporter {
public:
  explicit SelfExtending(ErrorReporter *next) : next_(next) {}
  void report(const std::string &) override {
    // Each call registers `next_` again. The test reports just once, so `a` is entered once.
    ErrorReporterRegistry::ErrorReporters()->registerErrorReporter(next_);
  }

private:
  ErrorReporter *next_;
};

TEST_F(ObserverRegistries, RegisteringDuringAFanOutIsSafe) {
  auto reporters = ErrorReporterRegistry::ErrorReporters();
  SelfExtending extending(&a);
  reporters->registerErrorReporter(&extending);
  // The vector may grow while it is walked; the new entry is reached too.
  reporters->report("m");
  // `extending` is local to this test and TearDown does not know it, so it is revoked here before
  // it goes out of scope.
  reporters->revokeErrorReporter(&extending);
  EXPECT_EQ(log, (std::vector<std::string>{"a report m"}));
}

} // namespace
