#include "tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/error.h"
#include "tools/files.h"
#include "tools/interrupt.h"

extern char** environ;

namespace onefile {
namespace {

std::string read_log(const std::string& path) {
  try {
    bytes content = read_file(path);
    return std::string(content.begin(), content.end());
  } catch (const error&) {
    return {};
  }
}

}  // namespace

std::string run_program(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw_system_error("cannot run " + argv[0], spawned);

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_system_error("cannot wait for " + argv[0], errno);
    // A terminal's Ctrl-C reaches the tool as well; a SIGTERM meant for us is passed on.
    // Either way the tool is waited for, so nothing still writes into the temporary
    // folder while it is being removed.
    if (interrupt_requested()) kill(pid, SIGTERM);
  }
  check_interrupted();
  std::string output = read_log(log_path);
  // posix_spawnp reports a program it could not execute as exit code 127.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string how = WIFEXITED(status) ? "exited with code " + std::to_string(WEXITSTATUS(status))
                                      : "was killed by signal " + std::to_string(WTERMSIG(status));
  while (!output.empty() && output.back() == '\n') output.pop_back();
  throw error(argv[0] + " " + how + (output.empty() ? "" : ":\n" + output));
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace onefile
