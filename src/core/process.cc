#include "core/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace q9 {

Status RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no command");
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) return Fail(Error::FromErrno(rc, "exec: " + Quote(argv[0])));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::FromErrno(errno, "wait"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  return Fail(fmt::format("signal: {}", WTERMSIG(status)));
}

}  // namespace q9
