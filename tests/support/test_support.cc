/*
 * Gives tests scratch folders, owned byte strings, whole-file reads and writes, and child
 * processes whose output is captured. The string wrapper holds one library allocation at a time,
 * and the file helpers report an unreadable file by value ("" or -1) instead of failing the test.
 */
#include "support/test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kortest {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kortest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Str::Str(const std::string &bytes) { reset(bytes); }
// A null pointer leaves the string missing, which is distinct from an empty one.
Str::Str(const char *bytes) {
  if (bytes != nullptr) reset(bytes);
}
Str::~Str() { KorStrFree(s_); }

std::string Str::bytes() const {
  if (s_ == nullptr) return std::string();
  return std::string(s_, KorStrLen(s_));
}

void Str::reset(const std::string &bytes) {
  KorStrFree(s_);
  s_ = KorStrAlloc(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int64_t FileSize(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool FileExists(const std::string &path) { return FileSize(path) >= 0; }

std::string HelperPath(const std::string &name) { return std::string(KOR_HELPER_DIR) + "/" + name; }

int RunProgram(const std::vector<std::string> &argv, std::string *output) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a usable path.
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent keeps this write end open, the read loop never sees end of file.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Reap only after draining the pipe; a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace kortest
