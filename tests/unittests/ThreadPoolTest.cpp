/*
 * Checks thread pools, single-thread executors, thread ids, semaphores and work shared over
 * threads, under load, at shutdown and when the system refuses new threads. Tasks write into
 * variables of the test through captured references, and waiting on their futures makes those
 * writes visible before they are checked. BlockingTask pins a worker so that shutdown can be
 * observed at a known moment. Tests that limit the address space or end the process run in a
 * child, which reports through its exit code or its error text, so the limit never reaches the
 * other tests.
 */
#include "AddressSpaceTestSupport.h"

#include "tarq/Support/ThreadPool.h"
#include "tarq/Support/Threads.h"

#include "gtest/gtest.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace tarq;
using namespace tarq::testing_support;

namespace {

// Linux limits a thread name to 15 bytes and a terminating null, hence the 16-byte buffer;
// pthread_getname_np fails on a smaller one.
std::string currentThreadName() {
  char name[16] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), name, sizeof(name)), 0);
  return name;
}

/// Expects \p future to be ready and to report a task that never ran.
void expectBrokenPromise(std::future<void> &future) {
  // Calling get() on a future without shared state is undefined, so validity comes first. The
  // assertion leaves this helper only, and the calling test goes on.
  ASSERT_TRUE(future.valid());
  try {
    future.get();
    ADD_FAILURE() << "the task ran or its promise was kept";
  } catch (const std::future_error &e) {
    // A packaged task destroyed before it ran stores this code in its future; that is how a
    // dropped task shows.
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

/// A task that announces it has started and then holds its worker until the
/// test releases it.
struct BlockingTask {
  // Completes when the body begins, which proves that the task has left the queue and occupies a
  // worker.
  std::promise<void> started;
  std::promise<void> release;
  // Initialized from release, so it must stay declared after it. The body waits on this future,
  // and setting release lets it go on.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};

  // The returned function keeps a pointer to this object, which must outlive the task. It can run
  // only once, since setting started a second time throws.
  std::function<void()> body() {
    return [this]() {
      started.set_value();
      released.wait();
      finished = true;
    };
  }
};

TEST(ThreadPool, ManyTasksFromSeveralThreadsEachRunExactlyOnce) {
  constexpr unsigned numSubmitters = 8;
  constexpr unsigned tasksPerSubmitter = 1000;
  constexpr unsigned numTasks = numSubmitters * tasksPerSubmitter;
  ThreadPool pool(4);

  // The counters are atomic so that a task run twice would be seen. The results are plain
  // integers, as each task writes its own element and they are read only after the futures are
  // done.
  std::vector<std::atomic<unsigned>> runs(numTasks);
  std::vector<uint64_t> results(numTasks, 0);
  std::vector<std::vector<std::future<void>>> futures(numSubmitters);
  std::vector<std::thread> submitters;
  for (unsigned s = 0; s < numSubmitters; ++s) {
    submitters.emplace_back([&, s]() {
      for (unsigned t = 0; t < tasksPerSubmitter; ++t) {
        // Gives each task its own index over all submitters: submitter 2 with t = 5 gets 2005.
        // Each submitter also appends only to its own list of futures, so the lists need no lock.
        unsigned i = s * tasksPerSubmitter + t;
        futures[s].push_back(pool.submit([&runs, &results, i]() {
          runs[i].fetch_add(1);
          results[i] = uint64_t(i) * i;
        }));
      }
    });
  }
  // The submitters must be joined before their lists of futures are read, as they may still be
  // appending.
  for (auto &submitter : submitters) {
    submitter.join();
  }
  for (auto &list : futures) {
    for (auto &future : list) {
      future.get();
    }
  }
  for (unsigned i = 0; i < numTasks; ++i) {
    // The count is checked besides the result because task 0 expects 0, the value its element
    // started with.
    ASSERT_EQ(runs[i].load(), 1u) << "task " << i;
    ASSERT_EQ(results[i], uint64_t(i) * i) << "task " << i;
  }
}

TEST(ThreadPool, OneThreadRunsTasksInSubmissionOrderOneAtATime) {
  ThreadPool pool(1);
  constexpr int numTasks = 2000;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < numTasks; ++i) {
    futures.push_back(pool.submit([&, i]() {
      // fetch_add returns the value before the addition, so anything but 0 means that another task
      // is inside at the same moment.
      if (running.fetch_add(1) != 0) {
        overlaps.fetch_add(1);
      }
      // The vector has no lock of its own and relies on the single worker running one task at a
      // time.
      order.push_back(i);
      running.fetch_sub(1);
    }));
  }
  for (auto &future : futures) {
    future.get();
  }
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), size_t(numTasks));
  for (int i = 0; i < numTasks; ++i) {
    ASSERT_EQ(order[i], i);
  }
}

TEST(ThreadPool, TasksRotateOverExecutorsStartingAtTheFirst) {
  constexpr unsigned numThreads = 3;
  ThreadPool pool(numThreads);
  const std::set<size_t> &workerIds = pool.getWorkerThreadIds();
  ASSERT_EQ(workerIds.size(), numThreads);
  // The thread that made the pool is not one of its workers.
  EXPECT_EQ(workerIds.count(threads::getThreadId()), 0u);

  // Tasks k, k+n, k+2n, ... share an executor, whatever the load.
  constexpr unsigned numTasks = numThreads * 20;
  std::vector<size_t> ranOn(numTasks);
  std::vector<std::future<void>> futures;
  for (unsigned i = 0; i < numTasks; ++i) {
    futures.push_back(
        pool.submit([&ranOn, i]() { ranOn[i] = threads::getThreadId(); }));
  }
  for (auto &future : futures) {
    future.get();
  }
  std::set<size_t> seen;
  for (unsigned i = 0; i < numTasks; ++i) {
    // With three threads, task 7 must run where task 1 did, because 7 % 3 is 1.
    EXPECT_EQ(ranOn[i], ranOn[i % numThreads]) << "task " << i;
    EXPECT_EQ(workerIds.count(ranOn[i]), 1u) << "task " << i;
    seen.insert(ranOn[i]);
  }
  // Equality of the sets shows that every worker got tasks and that no other thread ran one.
  EXPECT_EQ(seen, workerIds);
  // Executors start one after another, so the first has the smallest id.
  EXPECT_EQ(ranOn[0], *workerIds.begin());
}

TEST(ThreadPool, StopWithoutBlockFinishesTheRunningTaskAndDropsTheQueue) {
  auto pool = std::make_unique<ThreadPool>(1);
  BlockingTask blocker;
  std::future<void> running = pool->submit(blocker.body());
  // Without this wait the first task could still be queued when the pool stops, and it would be
  // dropped instead of finished.
  blocker.started.get_future().wait();

  std::atomic<int> queuedRuns{0};
  // The only worker is held, so both tasks are certain to be in the queue when stop is called.
  std::future<void> queued1 = pool->submit([&]() { queuedRuns++; });
  std::future<void> queued2 = pool->submit([&]() { queuedRuns++; });
  // Returns while the running task is still held.
  pool->stop(/* block */ false);
  EXPECT_FALSE(blocker.finished);
  // A stopped pool still returns a valid future for a new task; it ends with a broken promise like
  // those of the queued tasks.
  std::future<void> afterStop = pool->submit([&]() { queuedRuns++; });
  EXPECT_TRUE(afterStop.valid());

  // Must come before the pool is reset: destruction waits for the running task, which waits for
  // this release.
  blocker.release.set_value();
  running.get();
  EXPECT_TRUE(blocker.finished);
  pool.reset();

  // Read after the pool is gone, so no worker is left that could still raise the count.
  EXPECT_EQ(queuedRuns.load(), 0);
  expectBrokenPromise(queued1);
  expectBrokenPromise(queued2);
  expectBrokenPromise(afterStop);
}

TEST(ThreadPool, StopWithBlockJoinsEveryWorker) {
  ThreadPool pool(3);
  pool.stop(/* block */ true);
  std::atomic<int> runs{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 6; ++i) {
    // The workers are joined by now, so these tasks find nobody to run them and the count stays 0.
    futures.push_back(pool.submit([&]() { runs++; }));
  }
  // Stopping again, blocking or not, is harmless.
  pool.stop(/* block */ false);
  pool.stop(/* block */ true);
  EXPECT_EQ(runs.load(), 0);
  for (auto &future : futures) {
    // Checks only that a future was handed out; the test does not wait on it, since the pool still
    // exists.
    EXPECT_TRUE(future.valid());
  }
}

TEST(ThreadPool, DestructionWaitsForTheRunningTaskAndResolvesQueuedOnes) {
  auto pool = std::make_unique<ThreadPool>(1);
  BlockingTask blocker;
  std::future<void> running = pool->submit(blocker.body());
  blocker.started.get_future().wait();
  std::atomic<int> queuedRuns{0};
  std::future<void> queued = pool->submit([&]() { queuedRuns++; });

  std::promise<bool> finishedAtDestruction;
  // Destruction blocks until the blocker is released, so it runs on a thread of its own while the
  // test thread does the releasing.
  std::thread destroyer([&]() {
    pool.reset();
    // Read directly after the reset; true shows that destruction did not return before the running
    // task had finished.
    finishedAtDestruction.set_value(blocker.finished);
  });
  // May happen before or after the destroyer reaches the pool, which is why the queued task has
  // two valid outcomes below.
  blocker.release.set_value();
  destroyer.join();

  EXPECT_TRUE(finishedAtDestruction.get_future().get());
  running.get();
  // The queued task either ran before the stop arrived or was dropped; in
  // both cases its future is settled, never left pending.
  ASSERT_EQ(queued.wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  if (queuedRuns.load() == 0) {
    expectBrokenPromise(queued);
  } else {
    EXPECT_EQ(queuedRuns.load(), 1);
    queued.get();
  }
}

TEST(ThreadPool, ThrowingTaskFailsOnlyItsOwnFuture) {
  ThreadPool pool(1);
  std::future<void> failing =
      pool.submit([]() { throw std::runtime_error("task failed"); });
  bool laterRan = false;
  std::future<void> later = pool.submit([&]() { laterRan = true; });
  // The single worker takes tasks in order, so once this one is done the throwing task is over as
  // well and the worker has survived it.
  later.get();
  EXPECT_TRUE(laterRan);
  try {
    failing.get();
    ADD_FAILURE() << "the exception was lost";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
}

TEST(ThreadPool, WorkerThreadNames) {
  // New threads on Linux take the name of the thread that creates them, so this is what an unnamed
  // pool should show.
  const std::string inherited = currentThreadName();
  struct Case {
    const char *why;
    std::string poolName;
    std::string expected;
  };
  // The last name has 14 ASCII bytes and a two-byte character, 16 in all. A plain cut at 15 would
  // leave half of that character, so the expected name stops at 14.
  const Case cases[] = {
      {"an empty name keeps the inherited one", "", inherited},
      {"a short name is used as it is", "tarq-worker", "tarq-worker"},
      {"exactly 15 bytes fit", "fifteen-bytes-x", "fifteen-bytes-x"},
      {"a longer name is cut to 15 bytes", "device-manager-worker",
       "device-manager-"},
      {"the cut never splits a UTF-8 character",
       "fourteen-bytes\xC3\xA9", "fourteen-bytes"},
  };
  for (const auto &c : cases) {
    constexpr unsigned numThreads = 2;
    ThreadPool pool(numThreads, c.poolName);
    std::vector<std::string> names(numThreads);
    std::vector<std::future<void>> futures;
    // Tasks rotate over the executors, so two tasks on two threads read the name of each worker
    // once.
    for (unsigned i = 0; i < numThreads; ++i) {
      futures.push_back(
          pool.submit([&names, i]() { names[i] = currentThreadName(); }));
    }
    for (auto &future : futures) {
      future.get();
    }
    for (const auto &name : names) {
      EXPECT_EQ(name, c.expected) << c.why;
    }
  }
}

// Zero threads is a valid size as long as nothing is submitted; a blocking stop then has no worker
// to wait for.
TEST(ThreadPool, PoolWithoutThreadsCanBeMadeAndDestroyed) {
  ThreadPool pool(0);
  EXPECT_TRUE(pool.getWorkerThreadIds().empty());
  pool.stop(/* block */ true);
}

TEST(ThreadExecutor, SubmitRefusesTasksWithoutAFutureToGive) {
  ThreadExecutor executor;
  try {
    // A default-constructed packaged task has no shared state, so no future can be taken from it.
    executor.submit(std::packaged_task<void()>());
    ADD_FAILURE() << "a task without shared state was accepted";
  } catch (const std::future_error &e) {
    EXPECT_EQ(e.code(), std::future_errc::no_state);
  }
  std::packaged_task<void()> taken([]() {});
  // A packaged task gives out its future once. With it taken here, submit has none left to return.
  std::future<void> first = taken.get_future();
  try {
    executor.submit(std::move(taken));
    ADD_FAILURE() << "a task whose future was taken was accepted";
  } catch (const std::future_error &e) {
    EXPECT_EQ(e.code(), std::future_errc::future_already_retrieved);
  }
  // Nothing was queued and the executor still works.
  bool ran = false;
  // The wait keeps ran alive for the task and orders its write before the check below.
  executor.submit(std::packaged_task<void()>([&]() { ran = true; })).get();
  EXPECT_TRUE(ran);
}

TEST(ThreadIds, EachThreadKeepsOneIdAndNoTwoThreadsShareOne) {
  constexpr unsigned numThreads = 8;
  std::vector<size_t> firstAsk(numThreads), secondAsk(numThreads);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < numThreads; ++i) {
    workers.emplace_back([&, i]() {
      firstAsk[i] = threads::getThreadId();
      secondAsk[i] = threads::getThreadId();
    });
  }
  for (auto &worker : workers) {
    worker.join();
  }
  // A set drops duplicates, so eight entries mean eight different ids. It is also sorted, and its
  // last entry is the largest id.
  std::set<size_t> distinct(firstAsk.begin(), firstAsk.end());
  EXPECT_EQ(distinct.size(), size_t(numThreads));
  EXPECT_EQ(firstAsk, secondAsk);
  EXPECT_EQ(threads::getThreadId(), threads::getThreadId());

  // Ids come from one counter: a fresh value lies past every one handed out.
  size_t next = threads::createThreadId();
  EXPECT_GT(next, *distinct.rbegin());
  // Holds only while no other thread asks for its first id between the two calls; the workers
  // above are already joined.
  EXPECT_EQ(threads::createThreadId(), next + 1);
}

// The first thread must get 0 and still have it after a second thread got 1. The child turns the
// combined check into its exit code.
TEST(ThreadIdsDeathTest, FirstThreadOfTheProcessToAskGetsZero) {
  // A fresh process, so that no thread has asked before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        size_t first = threads::getThreadId();
        size_t other = 0;
        std::thread([&]() { other = threads::getThreadId(); }).join();
        bool ok = first == 0 && threads::getThreadId() == 0 && other == 1;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolDeathTest, SubmitToAPoolWithoutThreadsIsFatal) {
  // The threadsafe style starts the test binary anew for the child instead of continuing in a
  // forked copy, which matters in a program that has already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadPool pool(0);
  EXPECT_DEATH(pool.submit([]() {}), "thread pool without threads");
}

// The task asks for a blocking stop on the executor's own worker, which would have to join itself.
// The expected outcome is a fatal message rather than a hang.
TEST(ThreadPoolDeathTest, WorkerCannotWaitForItself) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadExecutor executor;
        executor
            .submit(std::packaged_task<void()>(
                [&executor]() { executor.stop(/* block */ true); }))
            .get();
      },
      "cannot wait for its own worker");
}

//===----------------------------------------------------------------------===//
// Threads the system cannot start
//===----------------------------------------------------------------------===//

std::string messageOf(Error err) {
  // The error is moved from only when it holds a failure; a success gives an empty string.
  return err ? takeErrorValue(std::move(err))->getMessage() : "";
}

// One row of the table: a pool of threads is asked for where only room of them can start, and
// message is the full text of the error.
struct ThreadShortage {
  const char *what;
  unsigned threads;
  /// The threads the address space leaves room for.
  unsigned room;
  const char *name;
  std::string message;
};

// GoogleTest finds this overload by the argument's namespace and prints the short description of a
// case in place of its raw bytes.
void PrintTo(const ThreadShortage &c, std::ostream *os) { *os << c.what; }

class ThreadPoolShortage : public ::testing::TestWithParam<ThreadShortage> {};

/// Runs one task on a new pool of \p threads; false when the pool cannot
/// be made.
bool runsATask(unsigned threads) {
  auto pool = ThreadPool::create(threads);
  if (!pool) {
    // The reason does not matter here, so the error is consumed and only the failure is passed on.
    ERR_TO_VOID(pool.takeError(), false);
    return false;
  }
  // A pool without threads cannot take a task, so making it already counts as success. The row
  // with no room relies on this when it asks for a pool of 0.
  bool ran = threads == 0;
  if (threads) {
    (*pool)->submit([&ran]() { ran = true; }).get();
  }
  return ran;
}

/// The pool is refused with an error that counts the threads it lacks. The
/// threads that did start are given back: the room they took holds a pool
/// of as many, and a pool of all once the limit is lifted.
TEST_P(ThreadPoolShortage, IsAnErrorThatCountsTheMissingThreads) {
  // Skipped before the child is started, so nothing is limited in such a build.
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  const ThreadShortage &c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        leaveRoomForThreads(c.room);
        auto pool = ThreadPool::create(c.threads, c.name);
        const std::string message = pool ? "made" : messageOf(pool.takeError());
        if (message != c.message) {
          // Passes on the text that was received, so a failing row shows what the pool reported.
          finishChild(false, message);
        }
        if (!runsATask(c.room)) {
          // The refused pool must have joined the threads it started; if they still held their
          // room, a pool of c.room threads could not be made here.
          finishChild(false, "the started threads were kept");
        }
        liftAddressSpaceLimit();
        finishChild(runsATask(c.threads), "no pool once there is room");
      },
      ::testing::ExitedWithCode(0), "");
}

// The missing count is the threads asked for minus the room: 6 with room for 2 lacks 4. An unnamed
// pool is reported as "a thread pool", a named one with its name in quotes.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadPoolShortage,
    ::testing::Values(
        ThreadShortage{"no room at all", 4, 0, "",
                       "Cannot start 4 of the 4 threads of a thread pool: " +
                           noThread},
        ThreadShortage{"room for two of six", 6, 2, "worker",
                       "Cannot start 4 of the 6 threads of the thread pool "
                       "\"worker\": " +
                           noThread},
        ThreadShortage{"room for all but the last", 3, 2, "",
                       "Cannot start 1 of the 3 threads of a thread pool: " +
                           noThread}),
    [](const ::testing::TestParamInfo<ThreadShortage> &info) {
      std::string name;
      for (char ch : std::string(info.param.what)) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "room for two
        // of six" becomes "room_for_two_of_six". The cast is needed because isalnum is undefined
        // for negative char values.
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

// The single executor reports the same system reason as the pool, but with no count of threads.
TEST(ThreadExecutor, AThreadTheSystemCannotStartIsAnError) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        leaveRoomForThreads(0);
        auto executor = ThreadExecutor::create("worker");
        const std::string message =
            executor ? "made" : messageOf(executor.takeError());
        finishChild(message == "Cannot start a thread: " + noThread, message);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolDeathTest, ThreadsTheSystemCannotStartStopTheFatalForm) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The constructor has no error to return, so a shortage ends the process; ThreadPool::create
  // gives the same text as an error. Room for 1 of 3 leaves 2 missing.
  EXPECT_DEATH(
      {
        leaveRoomForThreads(1);
        ThreadPool pool(3, "worker");
      },
      "Cannot start 2 of the 3 threads of the thread pool \"worker\"");
}

//===----------------------------------------------------------------------===//
// Threads started one by one, and work shared over threads
//===----------------------------------------------------------------------===//

TEST(StartThread, AThreadTheSystemCannotStartIsItsReason) {
  if (builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Here the message is the bare system reason with no text before it. The function must not have
  // run either, not even on the calling thread.
  EXPECT_EXIT(
      {
        leaveRoomForThreads(0);
        bool ran = false;
        auto thread = startThread([&ran] { ran = true; });
        const std::string message =
            thread ? "started" : messageOf(thread.takeError());
        finishChild(message == noThread && !ran, message);
      },
      ::testing::ExitedWithCode(0), "");
}

struct SharedWork {
  const char *what;
  unsigned threads;
  /// The threads the address space leaves room for; all when negative.
  int room;
  /// How many threads run the work.
  unsigned ran;
};

void PrintTo(const SharedWork &c, std::ostream *os) { *os << c.what; }

class RunOnThreads : public ::testing::TestWithParam<SharedWork> {};

/// Every item of the work is done once, by as many threads as can start,
/// the calling one among them.
TEST_P(RunOnThreads, DoesAllTheWorkOnTheThreadsThatStart) {
  const SharedWork &c = GetParam();
  // Rows with a negative room set no limit, so they run under AddressSanitizer as well.
  if (c.room >= 0 && builtWithAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address "
                    "space than the limited run has";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (c.room >= 0) {
          leaveRoomForThreads(unsigned(c.room));
        }
        constexpr unsigned items = 1000;
        std::vector<std::atomic<unsigned>> done(items);
        std::atomic<unsigned> next{0};
        std::mutex mutex;
        std::set<std::thread::id> workers;
        const unsigned ran = runOnThreads(c.threads, [&] {
          {
            // Several threads enter the work at once and a set cannot take concurrent inserts. The
            // lock ends with this block, so the items below are shared out without it.
            std::lock_guard<std::mutex> lock(mutex);
            workers.insert(std::this_thread::get_id());
          }
          // Each increment hands out a different index, so no item is done twice. A thread stops
          // at its first index past the end; with four threads the counter ends at 1004.
          for (unsigned i = next++; i < items; i = next++) {
            ++done[i];
          }
        });
        bool once = true;
        for (const auto &count : done) {
          // Catches skipped items and repeated ones alike, as both differ from 1.
          once = once && count == 1;
        }
        finishChild(once && ran == c.ran && workers.size() == c.ran &&
                        workers.count(std::this_thread::get_id()),
                    "ran " + std::to_string(ran) + " on " +
                        std::to_string(workers.size()));
      },
      ::testing::ExitedWithCode(0), "");
}

// The calling thread always takes part, so the expected number is the room plus one when threads
// are short: room 2 of 4 gives 3, and room 0 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RunOnThreads,
    ::testing::Values(SharedWork{"OneThreadIsTheCallingOne", 1, -1, 1},
                      SharedWork{"FourThreads", 4, -1, 4},
                      SharedWork{"NoRoomLeavesTheCallingThread", 4, 0, 1},
                      SharedWork{"RoomForTwoMore", 4, 2, 3}),
    [](const ::testing::TestParamInfo<SharedWork> &info) {
      // Used as it stands, so a description in this table must itself be a valid test name without
      // spaces.
      return std::string(info.param.what);
    });

TEST(Semaphore, TakesNoMorePlacesThanItHasAndGivesThemBack) {
  Semaphore slots(3);
  {
    SemaphoreHold one(slots);
    // One of the three places is taken, so a request for five gets the two that are left instead
    // of waiting for more.
    SemaphoreHold more(slots, 5);
    EXPECT_EQ(more.held(), 2u);
    // With a count given, a hold on an empty semaphore comes back at once with 0 places.
    SemaphoreHold none(slots, 1);
    EXPECT_EQ(none.held(), 0u);
  }
  // Gets all three only if the holds of the block above gave back exactly what they had taken.
  SemaphoreHold all(slots, 3);
  EXPECT_EQ(all.held(), 3u);
  // A waiter gets the place that is given back.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // Without a count the hold waits for a place. It gives the place back when the thread's
    // function ends.
    SemaphoreHold place(slots);
    got = true;
  });
  // Gives the waiter time to pass wrongly. A slow machine can only hide such a fault here, not
  // fail a correct semaphore.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  // Adds a place by hand while the hold named all still counts its three; this is the one the
  // waiter gets.
  slots.release(1);
  waiter.join();
  EXPECT_TRUE(got.load());
  // Takes up the place that the waiter gave back, which balances the release by hand: once all
  // returns its three, the semaphore is at 3 again.
  slots.acquire();
}

} // namespace
