#ifndef TARQ_TESTS_ADDRESSSPACETESTSUPPORT_H
#define TARQ_TESTS_ADDRESSSPACETESTSUPPORT_H

// Runs whose address space is limited, as under "ulimit -v", or whose
// processes are, as under "ulimit -u" for an unprivileged user: in a child
// process of the test (a death-test statement, or a program started by the
// test), so that the test program itself is not limited. A limited child
// makes large allocations and new threads fail without touching the memory
// they would take.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarq {
namespace testing_support {

/// Whether the programs are built with AddressSanitizer, whose shadow
/// memory takes more address space than a limited run leaves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool builtWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool builtWithAddressSanitizer = true;
#else
constexpr bool builtWithAddressSanitizer = false;
#endif
#else
constexpr bool builtWithAddressSanitizer = false;
#endif

/// Whether the programs are built with ThreadSanitizer, whose shadow memory
/// takes more address space than a limited run leaves.
#if defined(__SANITIZE_THREAD__)
constexpr bool builtWithThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool builtWithThreadSanitizer = true;
#else
constexpr bool builtWithThreadSanitizer = false;
#endif
#else
constexpr bool builtWithThreadSanitizer = false;
#endif

/// The system's text for a thread it cannot start.
inline const std::string noThread =
    std::system_error(
        std::make_error_code(std::errc::resource_unavailable_try_again))
        .what();

/// Ends the child: status 0 when \p ok, else 1 after printing \p what.
[[noreturn]] inline void finishChild(bool ok, const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

/// Limits the calling process to \p bytes of address space. Only the soft
/// limit is set, so that the process can lift it again.
inline void limitAddressSpace(uint64_t bytes) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) {
    finishChild(false, "getrlimit failed");
  }
  limit.rlim_cur = rlim_t(bytes);
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    finishChild(false, "setrlimit failed");
  }
}

/// Lifts the soft limit of limitAddressSpace up to the hard one.
inline void liftAddressSpaceLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) {
    finishChild(false, "getrlimit failed");
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    finishChild(false, "setrlimit failed");
  }
}

/// The bytes of address space the process holds now.
inline uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

/// The stack of every thread made after leaveRoomForThreads.
constexpr size_t testThreadStack = 4u << 20;

/// Limits the address space so that exactly \p threads more threads can
/// start, each with a stack of testThreadStack bytes, and the process has
/// half a stack to spare for small allocations. All threads allocate from
/// one arena, whose growth the spare room holds.
inline void leaveRoomForThreads(unsigned threads) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, testThreadStack) != 0 ||
      pthread_setattr_default_np(&attr) != 0) {
    finishChild(false, "cannot set the default thread stack");
  }
  size_t guard = 0;
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  mallopt(M_ARENA_MAX, 1);
  limitAddressSpace(addressSpaceInUse() +
                    uint64_t(threads) * (testThreadStack + guard) +
                    testThreadStack / 2);
}

/// Limits the address space so that no new thread can start (each would
/// take a stack of twice \p spare bytes) while \p spare bytes are left for
/// allocations.
inline void leaveRoomForNoThread(uint64_t spare) {
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0 ||
      pthread_attr_setstacksize(&attr, size_t(2 * spare)) != 0 ||
      pthread_setattr_default_np(&attr) != 0) {
    finishChild(false, "cannot set the default thread stack");
  }
  pthread_attr_destroy(&attr);
  limitAddressSpace(addressSpaceInUse() + spare);
}

/// Why a child cannot be limited in its processes here, or empty when it
/// can: the limit never holds for root, so the child must become another
/// user, which only root may do.
inline std::string cannotLimitProcesses() {
  if (geteuid() != 0) {
    return "the tests do not run as root, so a child cannot become a user "
           "of its own, and a limit on processes would count every process "
           "of the user running the tests";
  }
  return "";
}

/// A user id that no process of the machine has while the calling process
/// runs (it is made of the process id), so that the processes of a child
/// that takes it are the only ones its limit counts.
inline uid_t userOfItsOwn() {
  return uid_t(2000000000u + unsigned(getpid()) % 100000000u);
}

/// Makes the calling process the user \p uid, which may run at most
/// \p processes processes and threads, as under "ulimit -u"; false when it
/// cannot. Only system calls: safe between fork and exec.
inline bool becomeUserWithProcesses(uid_t uid, rlim_t processes) {
  struct rlimit limit = {processes, processes};
  return setgroups(0, nullptr) == 0 && setgid(gid_t(uid)) == 0 &&
         setuid(uid) == 0 && setrlimit(RLIMIT_NPROC, &limit) == 0;
}

/// The first of \p paths that a user of its own cannot read (or, for
/// \p executable, run), as a checkout below a folder closed to others
/// leaves them; empty when every one can be.
inline std::string unreachableForAUserOfItsOwn(
    const std::vector<std::string> &paths, const std::string &executable) {
  const pid_t pid = fork();
  if (pid < 0) {
    return "cannot fork";
  }
  if (pid == 0) {
    if (!becomeUserWithProcesses(userOfItsOwn(), 16)) {
      _exit(255);
    }
    if (access(executable.c_str(), X_OK) != 0) {
      _exit(1);
    }
    for (size_t i = 0; i < paths.size() && i < 200; i++) {
      if (access(paths[i].c_str(), R_OK) != 0) {
        _exit(int(i) + 2);
      }
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) {
    return "the check did not finish";
  }
  const int code = WEXITSTATUS(status);
  if (code == 0) {
    return "";
  }
  if (code == 255) {
    return "the child could not become a user of its own";
  }
  return code == 1 ? executable : paths[size_t(code - 2)];
}

} // namespace testing_support
} // namespace tarq

#endif // TARQ_TESTS_ADDRESSSPACETESTSUPPORT_H
