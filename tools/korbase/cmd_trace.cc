// trace: shows the lock trace of every program that uses the library.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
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
std::string NewText(const std::string &seen, const std::string &now) {
  if (now.size() >= seen.size() && now.compare(0, seen.size(), seen) == 0)
    return now.substr(seen.size());
  for (size_t from = 1; from < seen.size(); ++from) {
    size_t overlap = seen.size() - from;
    if (overlap <= now.size() && now.compare(0, overlap, seen, from, overlap) == 0)
      return now.substr(overlap);
  }
  return now;
}

// The TraceLocks setting the library reads at start, from the file named by
// KORBASE_INI (else /etc/korbase.ini), section [Options]; -1 when unset.
long TraceSetting(std::string &iniPath) {
  const char *named = std::getenv("KORBASE_INI");
  iniPath = named != nullptr && *named != 0 ? named : "/etc/korbase.ini";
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
  std::string ini;
  long setting = TraceSetting(ini);
  if (setting <= 0)
    std::cerr
        << "korbase trace: lock tracing is off: set TraceLocks (1 retries, 2 map lock, 4 every "
           "byte, 8 times; 7 for all) in section [Options] of "
        << ini << " (or of the file named by KORBASE_INI); programs read it when they start\n";
  std::cerr << "korbase trace: following " << path << " (Ctrl-C stops)\n";
  HandleInterrupts();
  std::string seen;
  ReadWhole(path, seen);
  auto started = std::chrono::steady_clock::now();
  while (!Interrupted()) {
    if (a.stopAfter > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::duration<double>(a.stopAfter))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
    std::string fresh = NewText(seen, now);
    std::cout.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    std::cout.flush();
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
      "that trace created is removed when it stops, which turns tracing off again.");
  sub->add_option("--file", a->file, "the trace file");
  sub->add_option("--stop-after", a->stopAfter, "stop following after this many seconds")
      ->check(CLI::PositiveNumber);
  sub->add_flag("--keep", a->keep, "keep a trace file that trace created");
  commands.push_back({sub, [a] { return RunTrace(*a); }});
}

}  // namespace

void AddTraceCommand(CLI::App &app, Commands &commands) { AddTrace(app, commands); }

}  // namespace korcli
