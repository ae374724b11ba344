// Pieces shared by the file, lock and configuration tests: a second process
// driven over pipes, a hand-made control block on a lock file, and the
// configuration and trace files of the platform.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/map_lock.h"
#include "platform/platform.h"
#include "dataset/dataset.h"
#include "support/test_support.h"

namespace kortest {

inline void WriteLine(int fd, const std::string &text) {
  std::string line = text + "\n";
  const char *p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Reads up to a line end; "" at end of input.
inline std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// A forked process running body(in, out): it reads the test's commands
// from in and answers on out. It ends with status 0 when body returns.
struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;

  void Send(const std::string &line) const { WriteLine(toChild, line); }
  std::string Receive() const { return ReadLine(fromChild); }

  // Closes the pipes (a waiting child sees end of input) and waits.
  int Finish() {
    if (pid < 0) return -1;
    close(toChild);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fromChild);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      Finish();
    }
  }
};

inline void StartChild(Child *child, const std::function<void(int in, int out)> &body) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    body(down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  child->pid = pid;
  child->toChild = down[1];
  child->fromChild = up[0];
}

// A child that opens path with openFlags (and locks the given bytes of it),
// answers "ready" (or "failed <error>"), and keeps all of it until the test
// closes its input or sends a line.
inline void StartHolder(Child *child, const std::string &path, uint16_t openFlags,
                        std::vector<uint32_t> lockedBytes = {}) {
  StartChild(child, [=](int in, int out) {
    kor::plat::FileHandle file = kor::plat::OpenFile(path.c_str(), openFlags);
    if (file == kor::plat::kBadFile) {
      WriteLine(out, "failed " + std::to_string(kor::plat::GetLastError()));
      return;
    }
    for (uint32_t offset : lockedBytes) {
      if (!kor::plat::LockFile(file, offset, 1)) {
        WriteLine(out, "failed " + std::to_string(kor::plat::GetLastError()));
        return;
      }
    }
    WriteLine(out, "ready");
    ReadLine(in);
    kor::plat::CloseFile(file);
  });
}

// Asks another process which of the bytes of a lock file are held: "held"
// or "free" for each, in order, separated by blanks.
inline std::string HeldBytes(const std::string &lockPath, const std::vector<uint32_t> &offsets) {
  std::vector<std::string> argv = {HelperPath("lock_query"), lockPath};
  for (uint32_t offset : offsets) argv.push_back(std::to_string(offset));
  std::string output;
  int status = RunProgram(argv, &output);
  if (status != 0) return "status " + std::to_string(status) + ": " + output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A control block of the kind open makes, reduced to what locking uses.
struct HandMadeBlock {
  kor::DatasetControlBlock *block = nullptr;

  explicit HandMadeBlock(const std::string &lockPath) {
    block = kor::NewDatasetBlock();
    block->self = block;
    block->lockFile = kor::plat::OpenFile(lockPath.c_str(), kor::FILE_SHARE_DENY_NONE);
    block->lockSupport = 1;
  }
  ~HandMadeBlock() {
    if (block->lockFile > 0) kor::plat::CloseFile(block->lockFile);
    kor::FreeDatasetBlock(block);  // with the held keys' copies
  }
  HandMadeBlock(const HandMadeBlock &) = delete;
  HandMadeBlock &operator=(const HandMadeBlock &) = delete;
  kor::DatasetControlBlock *operator->() const { return block; }
};

// Points the platform at a configuration file holding these lines of the
// "Options" section and reads the lock settings again.
inline void UseSettings(const TempDir &dir, const std::string &optionLines) {
  std::string path = dir.File("korbase.ini");
  WriteFileBytes(path, "[Options]\n" + optionLines);
  setenv("KORBASE_INI", path.c_str(), 1);
  kor::LoadLockSettings();
}

// Makes an empty trace file and points the platform's trace sink at it.
inline std::string UseTraceFile(const TempDir &dir) {
  std::string path = dir.File("trace.txt");
  WriteFileBytes(path, "");
  setenv("KORBASE_TRACE", path.c_str(), 1);
  return path;
}

}  // namespace kortest
