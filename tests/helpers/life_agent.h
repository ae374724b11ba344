// The test side of the life_agent helper program: starts it as a separate
// process and exchanges one line per command with it over pipes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace kortest {

class LifeAgent {
 public:
  LifeAgent() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::string path = HelperPath("life_agent");
      execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~LifeAgent() { Finish(); }
  LifeAgent(const LifeAgent &) = delete;
  LifeAgent &operator=(const LifeAgent &) = delete;

  // Sends one command and returns the answer line ("" when the agent died).
  std::string Ask(const std::string &command) {
    std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer;
    char c;
    while (read(from_, &c, 1) == 1 && c != '\n') answer.push_back(c);
    return answer;
  }
  int AskCode(const std::string &command) {
    std::string answer = Ask(command);
    return answer.empty() ? -999 : std::stoi(answer);
  }

  // Ends the agent (its open datasets are closed by its detach) and waits.
  int Finish() {
    if (pid_ <= 0) return -1;
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace kortest
