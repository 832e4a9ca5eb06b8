/*
 * Starts programs with posix_spawnp from an argument vector, giving the child an empty signal mask
 * and every signal at its default action. RunCommand waits for the child and turns its end into a
 * status, and StartDetached leaves the waiting to a detached thread. RaiseOpenFileLimit lifts the
 * descriptor soft limit.
 */
#include "core/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace q9 {

Result<pid_t> Spawn(const std::vector<std::string>& argv, bool new_session) {
  if (argv.empty()) return Fail("exec: no command");
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  // posix_spawnp reports failure through its return value, not errno, so rc is what is passed on.
  int rc = posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno(rc, "exec: " + Quote(argv[0])));
  return pid;
}

Status RunCommand(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv);
  if (!pid) return Fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  // waitpid without WUNTRACED returns only for a child that has ended, so one that did not exit
  // was killed; SIGKILL gives "signal: 9".
  return Fail(fmt::format("signal: {}", WTERMSIG(status)));
}

Status StartDetached(const std::vector<std::string>& argv) {
  auto pid = Spawn(argv, true);
  if (!pid) return Fail(pid.error());
  std::thread([pid = *pid] {
    int status = 0;
    // Reaping keeps the ended child from staying a zombie; any error other than EINTR ends the
    // loop and the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // For example, soft 1024 and hard 524288 gives 524288. If setrlimit fails, the old soft limit is
  // returned; -1 means the lookup failed or there is no limit.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace q9
