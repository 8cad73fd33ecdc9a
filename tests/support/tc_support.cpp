/*
 * Integration-test support: temporary directories, file and JSON helpers, and starting child
 * programs (mostly tcapi) whose standard input, output and error are files in a private temporary
 * directory. Run and RunTcapi go through Background, whose constructor creates those three files
 * and spawns the child; Stop then polls waitpid, kills the child on timeout and reads the files
 * back. Served starts `tcapi serve` as a Background and rereads its output until the address line
 * appears. Running, Stop and the destructor share reaped_ and status_, so the child is reaped
 * exactly once.
 */
#include "tc_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tcsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// strerror reads errno when this is called, so callers must build the error before anything else
// can change errno.
std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + strerror(errno));
}

// The pointers point into the strings themselves, so `strings` must outlive the result and must
// not be resized while it is used; the trailing nullptr ends the array as exec-style calls
// require.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// Standard input, output and error are files, so that neither side can block
// on the other however much either writes. The child starts with no blocked
// signals and SIGPIPE, SIGINT and SIGTERM at their defaults, whatever this
// process does with them.
pid_t Spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
            const std::string& logs) {
  // posix_spawn reports a failed exec only where the child shares memory
  // with the parent until exec; under qemu-user it just exits 127.
  if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
    throw SysError("cannot run " + (argv.empty() ? "" : argv[0]));
  // An inherited entry is dropped when its name (the text before the first '=') is a key of extra,
  // and extra's entries are appended, so extra overrides: with PATH=/bin inherited and extra
  // {PATH: /x}, the child sees only PATH=/x.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    if (extra.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& kv : extra) env.push_back(kv.first + "=" + kv.second);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No O_CREAT or O_TRUNC: the three files must already exist, which the Background constructor
  // ensures, and the child writes from the start of the empty output files.
  posix_spawn_file_actions_addopen(&actions, 0, (logs + "/in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (logs + "/out").c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (logs + "/err").c_str(), O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&dflt, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // Without these flags the mask and default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargs = CStrings(argv), cenv = CStrings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno; it is copied into errno so
  // SysError can describe it.
  if ((errno = rc) != 0) throw SysError("posix_spawn " + argv[0]);
  return pid;
}

}  // namespace

TempDir::TempDir(const std::string& prefix) : path_("/tmp/" + prefix + "XXXXXX") {
  // mkdtemp replaces the XXXXXX in place, so path_ then holds the name actually created.
  if (mkdtemp(&path_[0]) == nullptr) throw SysError("mkdtemp " + path_);
}

// A moved-from TempDir has an empty path, so it removes nothing.
TempDir::~TempDir() { RemoveTree(path_); }

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

std::string TempDir::Join(const std::string& relative) const { return path_ + "/" + relative; }

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // A test may have taken away permissions to provoke a failure; links are
  // removed, never followed.
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    // Adding owner permissions lets the directory be listed and its entries deleted; errors go to
    // ec and are ignored.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> children;
    // Entries are collected before any is removed, so the listing is not changed while it is being
    // read.
    for (const fs::directory_entry& e : fs::directory_iterator(path, ec)) children.push_back(e);
    for (const fs::path& child : children) RemoveTree(child);
  }
  fs::remove(path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Flushing here reports a failed write as an exception instead of losing it silently at close.
  if (!(out << text).flush()) throw std::runtime_error("cannot write " + path);
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  // symlink_status counts a link as existing even when its target does not.
  return fs::exists(fs::symlink_status(path, ec));
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  // Unlike PathExists, this follows links.
  return fs::is_directory(path, ec);
}

std::string ToCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the whole value on one line, so it passes as a single argument.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  // Parse errors are not collected, only the result is used.
  bool ok = reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr);
  // An empty output parses as nothing, not as null.
  ok = ok && text.find_first_not_of(" \t\r\n") != std::string::npos;
  *value = ok ? parsed : Json::Value();
  return ok;
}

RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& extraEnv, const std::string& stdinText,
              std::chrono::milliseconds timeout) {
  // Signal 0 means Stop only waits for the program to end by itself.
  return Background(argv, extraEnv, stdinText).Stop(0, timeout);
}

std::string TcapiPath() {
  // A load run may drive another build's tcapi (the sanitizer build).
  const char* other = getenv("TC_TCAPI");
  // An empty TC_TCAPI counts as unset.
  return other != nullptr && *other != '\0' ? other : std::string(TC_BIN_DIR) + "/tcapi";
}

std::string LibDir() { return TC_LIB_DIR; }

RunResult RunTcapi(const std::vector<std::string>& args, const std::string& root,
                   const std::map<std::string, std::string>& extraEnv) {
  std::vector<std::string> argv{TcapiPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  // --root comes after the caller's arguments.
  if (!root.empty()) argv.insert(argv.end(), {"--root", root});
  return Run(argv, extraEnv);
}

RunResult CallTcapi(const std::string& api, const std::string& method, const Json::Value& params,
                    const std::string& root, const std::map<std::string, std::string>& extraEnv) {
  return RunTcapi({"call", api, method, ToCompactJson(params)}, root, extraEnv);
}

TempDir MakeDemoRoot() {
  TempDir dir("tc-root-");
  RunResult r = RunTcapi({"init-root", dir.path(), "--demo"});
  // A killed or timed-out run leaves exitCode at -1 and also fails here.
  if (r.exitCode != 0) throw std::runtime_error("tcapi init-root --demo failed: " + r.err);
  return dir;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& extraEnv,
                       const std::string& stdinText)
    : logs_("tc-bg-") {
  // Made here, not by the child: under qemu-user posix_spawn returns before
  // the child has opened them, and Out() may be read at once.
  WriteFile(logs_.Join("in"), stdinText);
  WriteFile(logs_.Join("out"), "");
  WriteFile(logs_.Join("err"), "");
  // If Spawn throws, logs_ is destroyed and its files removed.
  pid_ = Spawn(argv, extraEnv, logs_.path());
}

Background::~Background() {
  // The blocking waitpid after SIGKILL reaps the child so it does not stay a zombie.
  if (!reaped_) kill(pid_, SIGKILL);
  if (!reaped_) waitpid(pid_, &status_, 0);
}

bool Background::Running() {
  // WNOHANG returns 0 while the child runs; once it has been reaped, waitpid is never called again
  // for this pid.
  reaped_ = reaped_ || waitpid(pid_, &status_, WNOHANG) == pid_;
  return !reaped_;
}

std::string Background::Out() const { return ReadFile(logs_.Join("out")); }

std::string Background::Err() const { return ReadFile(logs_.Join("err")); }

RunResult Background::Stop(int sig, std::chrono::milliseconds timeout) {
  RunResult result;
  // The signal is sent only to a child not yet reaped.
  if (sig != 0 && Running()) kill(pid_, sig);
  // The sleeps run 1, 2, 4, 8, 16 and then 20 ms each, so a program that ends after 10 ms is seen
  // at about 15 ms.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Short programs end within a few milliseconds; look often at first.
  for (int ms = 1; Running() && Clock::now() < deadline; ms = std::min(2 * ms, 20))
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // Past the deadline the child is killed and waited for, so status_ is still filled in.
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = result.timedOut = true;
  }
  // Death by a signal, including the timeout kill, leaves exitCode at -1.
  if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
  result.out = Out();
  result.err = Err();
  result.jsonValid = ParseJson(result.out, &result.json);
  return result;
}

Served::Served(const std::string& root, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extraEnv)
    : process_(
          [&] {
            // Port 0 lets the system choose a free port; the line the server prints reports which
            // one.
            std::vector<std::string> argv{TcapiPath(),   "serve",  "--listen",
                                          "127.0.0.1:0", "--root", root};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          extraEnv) {
  // "tcapi: open SCHEME://HOST:PORT/#token=TOKEN", or "... PORT/ with the
  // token in FILE".
  static const std::regex kOpen(
      R"(tcapi: open (https?)://[^/\s]+:(\d+)/(#token=(\S+)| with the token in (.+))\n)");
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  // The loop ends early when the server exits; port_ then stays 0.
  for (std::smatch m; process_.Running() && Clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    const std::string out = process_.Out();
    // The whole output so far is reread on each pass, and continue still sleeps 20 ms through the
    // loop's third clause.
    if (!std::regex_search(out, m, kOpen)) continue;
    port_ = std::stoi(m[2]);
    // Group 2 is the port, group 4 a token in the URL fragment and group 5 the path of a file
    // holding it; a token read from a file may end with newlines, which the next line strips.
    token_ = m[5].matched ? ReadFile(m[5]) : std::string(m[4]);
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    break;
  }
}

}  // namespace tcsupport
