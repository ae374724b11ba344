// trace: shows the lock trace of every program that uses the library.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "cli_common.h"
#include "commands.h"
#include "dataset_files.h"

namespace korcli {
namespace {

struct TraceArgs {
  std::string file;
  double stopAfter = 0;
  bool keep = false;
};

bool ReadWhole(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// The library rewrites the sink whole, keeping only its last characters, so
// what is new is what follows the longest end of the text seen before that
// the new text begins with.
std::string NewText(const std::string &seen, const std::string &now, bool &continues) {
  continues = true;
  if (now.size() >= seen.size() && now.compare(0, seen.size(), seen) == 0)
    return now.substr(seen.size());
  for (size_t from = 1; from < seen.size(); ++from) {
    size_t overlap = seen.size() - from;
    if (overlap <= now.size() && now.compare(0, overlap, seen, from, overlap) == 0)
      return now.substr(overlap);
  }
  continues = false;
  return now;
}

// The library keeps the last characters of the trace, this many.
constexpr size_t TRACE_CAP = 16384;

// The value of a variable in a process's environment ("" when unset or
// unreadable).
std::string EnvironmentOf(pid_t pid, const std::string &variable, std::string &cwd) {
  std::string environ;
  if (!ReadWhole("/proc/" + std::to_string(pid) + "/environ", environ)) return "";
  char link[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), link, sizeof link - 1);
  cwd = n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
  const std::string prefix = variable + "=";
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, prefix.size(), prefix) == 0)
      return environ.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return "";
}

std::string Absolute(const std::string &path, const std::string &cwd) {
  return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// The processes (other than this one) that have the library loaded and
// whose environment names path as their trace file: the programs that
// write to it. Each with the configuration file it reads.
std::map<pid_t, std::string> Tracers(const std::string &path) {
  std::map<pid_t, std::string> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *entry = readdir(proc)) {
    char *end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != 0 || pid == getpid()) continue;
    std::string cwd;
    std::string named = EnvironmentOf(static_cast<pid_t>(pid), "KORBASE_TRACE", cwd);
    if (named.empty() || Absolute(named, cwd) != path) continue;
    // Only a program that has the library loaded writes the trace; a shell
    // that exported the variable does not.
    std::string maps;
    if (!ReadWhole("/proc/" + std::to_string(pid) + "/maps", maps) ||
        maps.find("libkorbase") == std::string::npos)
      continue;
    std::string ini = EnvironmentOf(static_cast<pid_t>(pid), "KORBASE_INI", cwd);
    found[static_cast<pid_t>(pid)] = ini.empty() ? "/etc/korbase.ini" : Absolute(ini, cwd);
  }
  closedir(proc);
  return found;
}

// "12:04:05.123, pid 4242" for a block of trace lines seen now, written by
// one of the given processes.
std::string BlockHeading(const std::set<pid_t> &writers) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char time[32];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, millis);
  std::string who;
  for (pid_t pid : writers) who += (who.empty() ? "" : ", ") + std::to_string(pid);
  if (writers.empty())
    who = "pid unknown (the program ended before it was seen)";
  else
    who = (writers.size() == 1 ? "pid " : "pids ") + who;
  return "--- " + std::string(time) + ", " + who + " ---\n";
}

// Text for a terminal: line ends without the carriage return. A carriage
// return at the end is held back, since its line feed may come next.
std::string WithLineFeeds(const std::string &text, std::string &held) {
  std::string in = held + text, out;
  held.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 == in.size()) {
      held = "\r";
      break;
    }
    if (in[i] == '\r' && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

// The TraceLocks setting the library reads at start, from the configuration
// file (KORBASE_INI, else /etc/korbase.ini), section [Options]; -1 when
// unset.
long TraceSettingIn(const std::string &iniPath) {
  std::ifstream in(iniPath);
  std::string line;
  bool inOptions = false;
  auto lower = [](std::string s) {
    for (char &c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  while (std::getline(in, line)) {
    std::string l = lower(line);
    size_t start = l.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    if (l[start] == '[') {
      inOptions = l.compare(start, 9, "[options]") == 0;
      continue;
    }
    if (!inOptions || l.compare(start, 10, "tracelocks") != 0) continue;
    size_t eq = l.find('=', start);
    if (eq == std::string::npos) continue;
    return std::strtol(l.c_str() + eq + 1, nullptr, 10);
  }
  return -1;
}

int RunTrace(const TraceArgs &a) {
  const std::string command = "trace";
  const char *env = std::getenv("KORBASE_TRACE");
  std::string path = !a.file.empty() ? a.file : env != nullptr ? env : "";
  if (path.empty())
    return Complain(command, "name the trace file with --file, or set KORBASE_TRACE", EXIT_USAGE);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (!ec) path = absolute.string();
  bool created = false;
  if (FileSizeOf(path) < 0) {
    std::ofstream make(path, std::ios::binary | std::ios::app);
    if (!make) return Complain(command, "cannot create the trace file " + path, EXIT_FAILED);
    created = true;
  }
  if (env == nullptr || std::filesystem::absolute(env, ec).string() != path)
    std::cerr << "korbase trace: programs trace their locks while " << path
              << " exists and is named in their environment:\n  export KORBASE_TRACE=" << path
              << "\n";
  // Programs read their own configuration file: the one this environment
  // names tells only about programs started from it.
  const char *named = std::getenv("KORBASE_INI");
  std::string ini = named != nullptr && *named != 0 ? named : "/etc/korbase.ini";
  if (TraceSettingIn(ini) <= 0)
    std::cerr << "korbase trace: lock tracing is off for programs that read " << ini
              << ": set TraceLocks (1 retries, 2 map lock, 4 every byte, 8 times; 7 for all) in "
                 "its section [Options] (a program with KORBASE_INI naming another file reads "
                 "that one); programs read it when they start\n";
  for (const auto &[pid, theirs] : Tracers(path))
    if (theirs != ini)
      std::cerr << "korbase trace: process " << pid << " reads " << theirs << ", where lock "
                << (TraceSettingIn(theirs) > 0 ? "tracing is on" : "tracing is off") << "\n";
  // What the file holds is taken before following is announced, so that
  // everything written after the announcement is shown.
  std::string seen, held;
  ReadWhole(path, seen);
  HandleInterrupts();
  std::cerr << "korbase trace: following " << path << " (Ctrl-C stops)\n";
  std::map<pid_t, std::string> before = Tracers(path);
  auto started = std::chrono::steady_clock::now();
  while (!Interrupted()) {
    if (a.stopAfter > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(a.stopAfter))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The writers of what is new: the tracing programs alive now, and those
    // seen at the last look that may have ended since.
    std::map<pid_t, std::string> alive = Tracers(path);
    std::set<pid_t> writers;
    for (const auto &[pid, ini] : alive) writers.insert(pid);
    for (const auto &[pid, ini] : before) writers.insert(pid);
    before = alive;
    std::string now, again;
    if (!ReadWhole(path, now)) {
      std::cerr << "korbase trace: " << path << " was removed; stopping\n";
      created = false;
      break;
    }
    // A writer may be midway through rewriting the file: take the text
    // only once two reads agree.
    if (!ReadWhole(path, again) || again != now) continue;
    if (now == seen) continue;
    bool continues = false;
    std::string fresh = NewText(seen, now, continues);
    // A file that was cut to its last characters without any of what was
    // seen before begins inside a line: that piece of a line is left out.
    if (!continues && now.size() >= TRACE_CAP) {
      size_t lineEnd = fresh.find('\n');
      fresh = lineEnd == std::string::npos ? "" : fresh.substr(lineEnd + 1);
    }
    std::string shown = WithLineFeeds(fresh, held);
    if (!shown.empty()) {
      std::string heading = BlockHeading(writers);
      std::cout << heading;
      std::cout.write(shown.data(), static_cast<std::streamsize>(shown.size()));
      if (shown.back() != '\n') std::cout << "\n";
      std::cout.flush();
    }
    seen = now;
  }
  if (created && !a.keep) std::filesystem::remove(path, ec);
  return EXIT_OK;
}

void AddTrace(CLI::App &app, Commands &commands) {
  auto a = std::make_shared<TraceArgs>();
  CLI::App *sub = AddSub(
      app, "trace", "Follow the lock trace of every program using the library.",
      "Makes the lock trace file exist and follows it, so that the lock trace of every program\n"
      "using the library shows while it runs. The file is the one KORBASE_TRACE names, or\n"
      "--file (then export KORBASE_TRACE with that path for the programs to trace). A file\n"
      "that trace created is removed when it stops, which turns tracing off again. Each block\n"
      "of new lines is shown under a heading with the time it appeared and the process that\n"
      "wrote it (found among the running programs that have the library loaded and name the\n"
      "file in KORBASE_TRACE), with line feeds for the file's line ends.");
  sub->add_option("--file", a->file, "the trace file");
  sub->add_option("--stop-after", a->stopAfter, "stop following after this many seconds")
      ->check(CLI::PositiveNumber);
  sub->add_flag("--keep", a->keep, "keep a trace file that trace created");
  commands.push_back({sub, [a] { return RunTrace(*a); }});
}

}  // namespace

void AddTraceCommand(CLI::App &app, Commands &commands) { AddTrace(app, commands); }

}  // namespace korcli
