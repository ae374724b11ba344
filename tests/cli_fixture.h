// Running the korbase tool as a user would: as a separate program, in a
// folder of its own, with its standard streams captured.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace clitest {

// The tool is built beside the tests, in the build folder's tools/ (or
// wherever KORBASE_CLI names).
inline std::string ToolPath() {
  const char *named = std::getenv("KORBASE_CLI");
  if (named != nullptr && *named != 0) return named;
  return std::string(KOR_HELPER_DIR) + "/../tools/korbase";
}

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// A started program with pipes to its standard streams.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

inline Child Start(const std::vector<std::string> &argv, const std::string &folder,
                   const std::vector<std::pair<std::string, std::string>> &env = {}) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return Child{};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return Child{pid, in[1], out[0], err[0]};
}

// Feeds input, collects both output streams until they close, and waits.
inline Result Finish(Child c, const std::string &input = "") {
  Result r;
  size_t fed = 0;
  if (input.empty()) {
    close(c.in);
    c.in = -1;
  } else {
    fcntl(c.in, F_SETFL, O_NONBLOCK);
  }
  signal(SIGPIPE, SIG_IGN);
  while (c.out >= 0 || c.err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (c.out >= 0) fds[n++] = {c.out, POLLIN, 0};
    if (c.err >= 0) fds[n++] = {c.err, POLLIN, 0};
    if (c.in >= 0) fds[n++] = {c.in, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == c.in) {
        ssize_t w = write(c.in, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == input.size()) {
          close(c.in);
          c.in = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string &into = fds[i].fd == c.out ? r.out : r.err;
      if (got > 0) {
        into.append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (fds[i].fd == c.out ? c.out : c.err) = -1;
      }
    }
  }
  if (c.in >= 0) close(c.in);
  int status = 0;
  waitpid(c.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs the tool with these arguments in the folder.
inline Result Tool(const std::string &folder, const std::vector<std::string> &args,
                   const std::string &input = "",
                   const std::vector<std::pair<std::string, std::string>> &env = {}) {
  std::vector<std::string> argv{ToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Finish(Start(argv, folder, env), input);
}

// Runs a shell script in the folder, with the tool reachable as korbase.
inline Result Shell(const std::string &folder, const std::string &script) {
  std::string tools = ToolPath().substr(0, ToolPath().rfind('/'));
  const char *path = std::getenv("PATH");
  return Finish(Start({"/bin/sh", "-c", script}, folder,
                      {{"PATH", tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}));
}

// Prints what a failed run said, for the test's failure message.
inline std::string Said(const Result &r) {
  return "status " + std::to_string(r.status) + "\n--- out:\n" + r.out + "\n--- err:\n" + r.err;
}

// The lines of a text.
inline std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace clitest
