// Load and abuse of `tcapi serve` over loopback, every run bounded in time
// and count; it starts its own server in a fresh demo root (plan mode) and
// stops it.
//
//   serve_load mixed [SECONDS [SAVE_EVERY]]
//                                  16 clients, each saving its own adapter
//                                  every SAVE_EVERY-th request (4; 0: never)
//                                  and loading its own and others' (30 s)
//   serve_load slow [SECONDS]      256 idle and 64 slow-header connections
//                                  while one client keeps asking (20 s)
//   serve_load hostile [REQUESTS]  malformed and hostile requests from 4
//                                  clients (15,000), then a clean stop
//
// TC_TCAPI names the tcapi to drive (the sanitizer build for `hostile`).
// Prints its figures; exits 1 when a request failed other than by the API's
// own refusal, a save was lost, or the server broke.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <json/json.h>

#include "bench_support.h"
#include "tc_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sets both the number of mixed-mode client threads and the number of extra lanN interfaces
// MakeRoot creates, so the indexes (id + n) % kClients and random() % kClients always name an
// interface that exists.
const int kClients = 16;
// Attacker i binds to 127.0.0.(2 + i % 8), so the 320 attacking connections come 40 from each of
// these source addresses.
const int kAttackAddresses = 8;  // 127.0.0.2 .. 127.0.0.9
// Attackers 0..255 are idle and 256..319 are slow; Slow tells them apart by index alone (i >=
// kIdle).
const int kIdle = 256;
const int kSlow = 64;

// Fractional milliseconds; callers divide by 1000 where they want seconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// For example "/api/<kRulesApi>/1/load"; the segment between the API name and the method is always
// "1".
std::string RulesPath(const char* method) {
  return std::string("/api/") + tcbench::kRulesApi + "/1/" + method;
}

std::string Lan(int i) { return "lan" + std::to_string(i); }

// A demo root with one extra 1000 Mbit/s interface per client, so that each
// client has an adapter no one else saves.
tcsupport::TempDir MakeRoot() {
  // Each lanN directory gets operstate "up" and speed "1000" under the root's sys/class/net;
  // mkdir's result is not checked.
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  for (int i = 0; i < kClients; ++i) {
    const std::string dev = root.Join("sys/class/net/" + Lan(i));
    mkdir(dev.c_str(), 0755);
    tcsupport::WriteFile(dev + "/operstate", "up\n");
    tcsupport::WriteFile(dev + "/speed", "1000\n");
  }
  return root;
}

// Returns the number after the field name in /proc/<pid>/status, for example "VmRSS:   12345 kB"
// gives 12345 (atol skips the spaces and stops at "kB"); -1 when the file cannot be read or the
// field is absent. The field must include its colon.
long StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return atol(line.c_str() + n);
  }
  return -1;
}

// The module's answer: "ok", the error code, or "HTTP <status>" / "no answer".
std::string Outcome(const httplib::Result& res, Json::Value* answer) {
  // A transport error, a non-200 status and an unparsable body each give a distinct text, so the
  // failure lines tell them apart; any of them counts as a failure to the caller.
  if (!res) return "no answer (" + httplib::to_string(res.error()) + ")";
  if (res->status != 200) return "HTTP " + std::to_string(res->status);
  if (!tcsupport::ParseJson(res->body, answer)) return "not JSON";
  if ((*answer)["success"] == true) return "ok";
  // An API error without a numeric code reads as 0 through asInt, giving "0".
  return std::to_string((*answer)["error"]["code"].asInt());
}

class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_++ < 10) fprintf(stderr, "failure: %s\n", what.c_str());
  }
  long count() const { return count_; }

 private:
  std::mutex mutex_;
  std::atomic<long> count_{0};
};

// ---- mixed ------------------------------------------------------------------

int Mixed(int seconds, int saveEvery) {
  tcsupport::TempDir root = MakeRoot();
  tcsupport::Served server(root.path(), {}, {{"ORVI_TC_APPLY", "plan"}});
  if (server.port() <= 0)
    return fprintf(stderr, "no server: %s\n", server.process().Err().c_str()), 1;
  // Kept for the /proc reads of the server's resident size.
  const pid_t pid = server.process().pid();
  Failures failures;
  // Loads of a client's own adapter that did not show its last successful save.
  std::atomic<long> lost{0};
  std::mutex samplesMutex;
  std::vector<double> loads, saves;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  long rssEarly = -1;

  // Each thread has its own httplib::Client and samples, merging them into loads/saves only once
  // at the end under samplesMutex.
  auto client = [&](int id) {
    httplib::Client http("127.0.0.1", server.port());
    http.set_default_headers({{"Authorization", server.Bearer()}});
    http.set_read_timeout(60, 0);
    std::vector<double> myLoads, mySaves;
    // -1 stands for "nothing saved yet", which matches the -1 that checkOwn derives from an empty
    // rule list.
    int lastSaved = -1;  // the marker of this client's last successful save
    auto checkOwn = [&](const Json::Value& answer) {
      const Json::Value& rules = answer["data"]["rules"];
      // A save stamps its first rule with maxrate 2000 + n, so a load showing maxrate 2017 means
      // the save made at n = 17 is the one stored; this relies on the first rule coming back
      // first.
      const int seen = rules.empty() ? -1 : rules[0]["maxrate"].asInt() - 2000;
      if (seen != lastSaved) {
        ++lost;
        failures.Add(Lan(id) + ": saved " + std::to_string(lastSaved) + ", loaded " +
                     std::to_string(seen));
      }
    };
    // With SAVE_EVERY 4, n = 4, 8, … save the client's own adapter, odd n load its own, and other
    // even n load another client's, for example id 3 at n = 2 loads lan5.
    for (int n = 1; Clock::now() < end; ++n) {
      const bool save = saveEvery > 0 && n % saveEvery == 0;
      const bool own = n % 2 == 1;
      Json::Value params(Json::objectValue);
      params["adapter"] = own || save ? Lan(id) : Lan((id + n) % kClients);
      if (save) {
        // Between 1 and 20 rules per save, so the saved sizes vary.
        params["rules"] = tcbench::RuleSet(1 + n % 20, 3);
        params["rules"][0]["maxrate"] = 2000 + n;
      }
      const Clock::time_point t0 = Clock::now();
      httplib::Result res = http.Post(RulesPath(save ? "save" : "load"), tcbench::Compact(params),
                                      "application/json");
      const double took = Ms(Clock::now() - t0);
      Json::Value answer;
      const std::string outcome = Outcome(res, &answer);
      // A failed request records no sample and leaves lastSaved unchanged, so a later own load is
      // still compared with the last save that succeeded.
      if (outcome != "ok") {
        failures.Add(std::string(save ? "save " : "load ") + Lan(id) + ": " + outcome);
        continue;
      }
      (save ? mySaves : myLoads).push_back(took);
      if (save) lastSaved = n;
      // Only loads of the client's own adapter are checked, since other adapters change under
      // other clients' saves.
      if (!save && own) checkOwn(answer);
    }
    // One more load after the deadline catches a last save that no own load followed.
    Json::Value params(Json::objectValue);
    params["adapter"] = Lan(id);
    Json::Value answer;
    if (Outcome(http.Post(RulesPath("load"), tcbench::Compact(params), "application/json"),
                &answer) == "ok") {
      checkOwn(answer);
    }
    std::lock_guard<std::mutex> lock(samplesMutex);
    loads.insert(loads.end(), myLoads.begin(), myLoads.end());
    saves.insert(saves.end(), mySaves.begin(), mySaves.end());
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  // A tenth of the run before the early resident-size reading, for example 3 s of 30; the division
  // is on whole seconds, so runs under 10 s read it at once.
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 10);
  rssEarly = StatusKiB(pid, "VmRSS:");
  for (std::thread& t : threads) t.join();
  const double elapsed = Ms(Clock::now() - start) / 1000;
  const long rssEnd = StatusKiB(pid, "VmRSS:");
  // Only requests answered "ok" are counted and sampled.
  const size_t total = loads.size() + saves.size();
  printf("mixed: %d clients, %s, %.1f s, %zu answered requests, %.0f requests/s\n", kClients,
         saveEvery > 0 ? ("a save every " + std::to_string(saveEvery) + " requests").c_str()
                       : "loads only",
         elapsed, total, total / elapsed);
  printf("  load: %zu, p50 %.2f ms, p99 %.2f ms\n", loads.size(), tcbench::Percentile(loads, 0.50),
         tcbench::Percentile(loads, 0.99));
  printf("  save: %zu, p50 %.2f ms, p99 %.2f ms\n", saves.size(), tcbench::Percentile(saves, 0.50),
         tcbench::Percentile(saves, 0.99));
  printf("  failures: %ld, lost saves: %ld\n", failures.count(), lost.load());
  printf("  server resident size: %ld KiB at %d s, %ld KiB at the end (peak %ld KiB)\n", rssEarly,
         seconds / 10, rssEnd, StatusKiB(pid, "VmHWM:"));
  tcsupport::RunResult stop = server.process().Stop(SIGTERM);
  if (stop.exitCode != 0) fprintf(stderr, "server exit: %d\n%s\n", stop.exitCode, stop.err.c_str());
  // Exit 0 only with no failed request, no lost save and a zero exit status from the stopped
  // server.
  return failures.count() == 0 && lost == 0 && stop.exitCode == 0 ? 0 : 1;
}

// ---- slow -------------------------------------------------------------------

int ConnectFrom(int port, const std::string& from) {
  // The socket is bound to the given source address with port 0 before connecting, so the kernel
  // picks an ephemeral port and the server sees that address as the peer. Returns -1, closing the
  // socket, if socket, bind or connect fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &addr.sin_addr);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // The same sockaddr is reused for the destination: the port is set and the address switched to
    // 127.0.0.1.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// One attacking connection: idle ones never send, slow ones send a header
// line every 2 s. Reopened whenever the server closes it.
struct Attacker {
  std::string from;
  bool slow = false;
  int fd = -1;
  // Connection start, used to measure how long the server kept it open.
  Clock::time_point opened;
  // Paces a slow attacker's header lines two seconds apart.
  Clock::time_point lastLine;
};

int Slow(int seconds) {
  tcsupport::TempDir root = MakeRoot();
  tcsupport::Served server(root.path(), {}, {{"ORVI_TC_APPLY", "plan"}});
  if (server.port() <= 0)
    return fprintf(stderr, "no server: %s\n", server.process().Err().c_str()), 1;
  std::vector<Attacker> attackers;
  for (int i = 0; i < kIdle + kSlow; ++i) {
    Attacker a;
    a.from = "127.0.0." + std::to_string(2 + i % kAttackAddresses);
    a.slow = i >= kIdle;
    attackers.push_back(a);
  }
  std::atomic<bool> done{false};
  std::vector<double> slowLifetimes, idleLifetimes;
  // Touched only by the attack thread and read after it is joined.
  long refusedAtOnce = 0;
  std::thread attack([&]() {
    const std::string port = std::to_string(server.port());
    while (!done) {
      std::vector<pollfd> fds;
      for (Attacker& a : attackers) {
        const Clock::time_point now = Clock::now();
        // A closed or never-opened connection is reopened each round; if connect fails, fd stays
        // -1 and the next round retries. A slow one sends only its request line, never the blank
        // line that ends the headers.
        if (a.fd < 0) {
          a.fd = ConnectFrom(server.port(), a.from);
          a.opened = a.lastLine = now;
          const std::string line = "POST " + RulesPath("load") + " HTTP/1.1\r\n";
          if (a.fd >= 0 && a.slow) send(a.fd, line.data(), line.size(), MSG_NOSIGNAL);
        } else if (a.slow && now - a.lastLine >= std::chrono::seconds(2)) {
          const char line[] = "X-Slow: x\r\n";
          send(a.fd, line, sizeof line - 1, MSG_NOSIGNAL);
          a.lastLine = now;
        }
        // Pushed even when fd is -1 (poll ignores negative descriptors), so fds[i] stays paired
        // with attackers[i] in the loop below.
        fds.push_back({a.fd, POLLIN, 0});
      }
      // The 100 ms timeout bounds each round, so slow lines go out roughly on schedule and done is
      // checked often.
      poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < fds.size(); ++i) {
        Attacker& a = attackers[i];
        if (a.fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buf[512];
        // Data means the server answered; 0 or an error means it closed, and the connection's
        // lifetime is recorded.
        if (recv(a.fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
          continue;  // an answer: wait for the close
        const double lived = Ms(Clock::now() - a.opened) / 1000;
        // A connection the server closed within a second, for example after 0.2 s, counts as
        // refused at once.
        if (lived < 1) ++refusedAtOnce;
        (a.slow ? slowLifetimes : idleLifetimes).push_back(lived);
        close(a.fd);
        // Marks it for reopening in the next round.
        a.fd = -1;
      }
    }
    for (Attacker& a : attackers) {
      if (a.fd >= 0) close(a.fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let them all connect
  Failures failures;
  std::vector<double> samples;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    // A new connection for every ordinary load, so each one has to be accepted while the attackers
    // hold theirs.
    httplib::Client http("127.0.0.1", server.port());  // a new connection every time
    http.set_default_headers({{"Authorization", server.Bearer()}});
    http.set_read_timeout(30, 0);
    const Clock::time_point t0 = Clock::now();
    httplib::Result res =
        http.Post(RulesPath("load"), "{\"adapter\":\"eth0\"}", "application/json");
    const double took = Ms(Clock::now() - t0);
    Json::Value answer;
    const std::string outcome = Outcome(res, &answer);
    if (outcome == "ok") {
      samples.push_back(took);
    } else {
      failures.Add("ordinary load: " + outcome);
    }
    // The 20 ms pause limits the ordinary client to at most about 50 requests a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  done = true;
  attack.join();
  printf("slow: %d idle and %d slow-header connections from %d addresses, reopened when closed\n",
         kIdle, kSlow, kAttackAddresses);
  printf("  ordinary loads: %zu answered, p50 %.2f ms, p99 %.2f ms, max %.2f ms; failures: %ld\n",
         samples.size(), tcbench::Percentile(samples, 0.50), tcbench::Percentile(samples, 0.99),
         samples.empty() ? 0.0 : *std::max_element(samples.begin(), samples.end()),
         failures.count());
  printf(
      "  closed by the server: slow-header after %.1f s (median of %zu), idle after %.1f s "
      "(median of %zu); %ld refused at once\n",
      tcbench::Percentile(slowLifetimes, 0.5), slowLifetimes.size(),
      tcbench::Percentile(idleLifetimes, 0.5), idleLifetimes.size(), refusedAtOnce);
  tcsupport::RunResult stop = server.process().Stop(SIGTERM);
  // Passes only with no failed ordinary load, at least one answered, a 99th percentile under 100
  // ms and a clean server exit.
  const bool ok = failures.count() == 0 && !samples.empty() &&
                  tcbench::Percentile(samples, 0.99) < 100 && stop.exitCode == 0;
  return ok ? 0 : 1;
}

// ---- hostile ----------------------------------------------------------------

std::string Send(int port, const std::string& bytes, bool halfClose) {
  // An empty answer, including a failed connect, is counted as status 0 by the caller.
  int fd = ConnectFrom(port, "127.0.0.1");
  if (fd < 0) return "";
  // Caps each recv wait at 30 s so a server that never answers cannot stall the client.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  // Stops early when the server stops reading or closes; SIGPIPE is ignored and MSG_NOSIGNAL is
  // set, so that shows as an error rather than a signal.
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Shutting down the write side lets the server see end of input instead of waiting for the rest
  // of a declared body.
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

// The i-th hostile request: a malformed or forbidden request, or a valid one
// with a few bytes changed at random.
std::string Hostile(int i, const std::string& token, int port, std::mt19937& random,
                    bool* halfClose) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\nConnection: close\r\n";
  const std::string save = "POST " + RulesPath("save") + " HTTP/1.1\r\n" + host + auth + json;
  auto withBody = [&](const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string rules =
      R"({"adapter":"lan1","rules":[{"enabled":true,"protocol":"tcp","minrate":10,"maxrate":0,)"
      R"("source":"10.0.0.0/8","port_type":"SELF","port_num":"80,443","port_direction":"dest"}]})";
  *halfClose = false;
  // Each i % 24 selects one kind of request; the default case is reached only for i % 24 == 23.
  switch (i % 24) {
    case 0:
      // i is a multiple of 24 here, so i % 40 cycles through 0, 24, 8, 32, 16; lan24 and lan32 are
      // beyond the 16 interfaces MakeRoot creates.
      return withBody("POST " + RulesPath("load") + " HTTP/1.1\r\n" + host + auth + json,
                      "{\"adapter\":\"lan" + std::to_string(i % 40) + "\"}");
    case 1:
      // Two Content-Length headers that disagree with each other.
      return save + "Content-Length: 18\r\nContent-Length: 5\r\n\r\n" + rules;
    case 2:
      return save + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n";
    case 3:
      // A chunk size too large for 64 bits signed.
      return save + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}\r\n0\r\n\r\n";
    case 4:
      return save + "Content-Length: -1\r\n\r\n{}";
    case 5:
      return save + "Content-Length: 99999999999999999999\r\n\r\n{}";
    case 6:
      return withBody(save, R"({"adapter":"lan1",/**/"rules":[]})");
    case 7:
      return withBody(save, R"({"adapter":"lan1\u0000x","rules":[]})");
    case 8: {
      const int depth = 100000;
      return withBody(save, "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    }
    case 9:
      return withBody(save, std::string(20000, '{'));
    case 10:
      // Over the body limit: only now and then, it is the costliest.
      if (i % 240 == 10) return withBody(save, "{}" + std::string(2 << 20, ' '));
      return withBody(save, "{}" + std::string(1 << 20, ' '));
    case 11:
      return save + "X-Pad: " + std::string(40000, 'x') + "\r\n\r\n";
    case 12: {
      std::string garbage(256, '\0');
      // Each byte is the low byte of the next mt19937 output, which can include NULs.
      for (char& c : garbage) c = static_cast<char>(random());
      return garbage;
    }
    case 13:
      *halfClose = true;
      return save + "Content-Length: 100\r\n\r\n{\"adapter\"";
    case 14: {
      std::string request = withBody(save, rules);
      // Three random positions are overwritten, possibly the same one more than once.
      for (int k = 0; k < 3; ++k) request[random() % request.size()] = static_cast<char>(random());
      return request;
    }
    case 15:
      return withBody(save, R"({"adapter":"lan1","rules":[{"enabled":true,"protocol":"tcp",)"
                            R"("minrate":1,"maxrate":0,"port_type":"SELF",)"
                            R"("port_num":"80\nqdisc del dev eth0 root\u00ff\t\u001b[2J"}]})");
    case 16:
      return "GET /../../etc/passwd HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    case 17:
      return "GET /%2e%2e/%00/\x01\xff HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    case 18:
      return "GET /api/host/x?a=%zz&a=1&%00 HTTP/1.1\r\n" + host + auth +
             "Connection: close\r\n\r\n";
    case 19:
      return withBody(
          "POST " + RulesPath("save") + " HTTP/1.1\r\nHost: evil.example\r\n" + auth + json, rules);
    case 20:
      return withBody("POST " + RulesPath("save") + " HTTP/1.1\r\n" + host +
                          "Origin: http://evil.example\r\n" + auth + json,
                      rules);
    case 21:
      return withBody("POST " + RulesPath("save") + " HTTP/1.1\r\n" + host +
                          "Authorization: Bearer x\r\n" + json,
                      rules);
    case 22: {
      // Two requests in one write, the first kept alive.
      std::string first = "POST " + RulesPath("load") + " HTTP/1.1\r\n" + host + auth +
                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      return first + withBody("POST " + RulesPath("load") + " HTTP/1.1\r\n" + host + auth + json,
                              "{\"adapter\":\"lan1\"}");
    }
    default: {
      // Rule sets of every size; most with one rule the validator refuses,
      // since a save that passes costs a durable commit.
      Json::Value params(Json::objectValue);
      params["adapter"] = Lan(static_cast<int>(random() % kClients));
      params["rules"] = tcbench::RuleSet(1 + static_cast<int>(random() % 120), 2);
      // Default-case requests have i % 96 in {23, 47, 71, 95}; only i % 96 == 23 stays unchanged,
      // so i = 23, 119, … keep valid rules, while i = 47 gets minrate 5000 on one random rule.
      if (i % 96 != 23) {
        Json::Value& rule = params["rules"][static_cast<int>(random() % params["rules"].size())];
        rule["minrate"] = 5000;
      }
      return withBody(save, tcbench::Compact(params));
    }
  }
}

int HostileRun(int requests) {
  tcsupport::TempDir root = MakeRoot();
  tcsupport::Served server(root.path(), {}, {{"ORVI_TC_APPLY", "plan"}});
  if (server.port() <= 0)
    return fprintf(stderr, "no server: %s\n", server.process().Err().c_str()), 1;
  // The threads draw request indexes from this shared counter, so together they send exactly
  // `requests` unless the deadline cuts them short.
  std::atomic<int> next{0};
  std::mutex countsMutex;
  std::map<int, long> statuses;  // 0: closed without an answer
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::minutes(20);
  auto client = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::map<int, long> mine;
    for (int i; (i = next++) < requests && Clock::now() < deadline;) {
      bool halfClose = false;
      const std::string request = Hostile(i, server.token(), server.port(), random, &halfClose);
      const std::string answer = Send(server.port(), request, halfClose);
      // "HTTP/1.1 400 Bad Request" gives atoi at offset 9 = 400; anything shorter or not starting
      // with "HTTP/1." counts as 0.
      ++mine[answer.compare(0, 7, "HTTP/1.") == 0 && answer.size() > 12 ? atoi(answer.c_str() + 9)
                                                                        : 0];
    }
    std::lock_guard<std::mutex> lock(countsMutex);
    for (const auto& s : mine) statuses[s.first] += s.second;
  };
  std::vector<std::thread> threads;
  // Fixed seeds 1234..1237 fix each thread's random sequence, though which indexes a thread draws
  // depends on scheduling.
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(client, 1234 + t);
  for (std::thread& t : threads) t.join();
  long sent = 0;
  printf("hostile: %.1f s; answers by status:", Ms(Clock::now() - start) / 1000);
  for (const auto& s : statuses) {
    printf(" %d:%ld", s.first, s.second);
    sent += s.second;
  }
  printf(" (0: closed without an answer)\n");
  // Read before the stop, since Stop itself ends the process.
  const bool alive = server.process().Running();
  tcsupport::RunResult stop = server.process().Stop(SIGTERM, std::chrono::seconds(60));
  const bool sanitizer = stop.err.find("Sanitizer") != std::string::npos ||
                         stop.err.find("runtime error") != std::string::npos;
  printf(
      "  %ld requests; server alive to the end: %s; stopped with status %d; sanitizer "
      "reports: %s\n",
      sent, alive ? "yes" : "no", stop.exitCode, sanitizer ? "YES" : "none");
  if (sanitizer) {
    // npos is the largest size_t, so min picks whichever marker was found; printing starts up to
    // 300 bytes before it and prints at most 6000 bytes.
    const size_t at = std::min(stop.err.find("Sanitizer"), stop.err.find("runtime error"));
    fprintf(stderr, "%s\n", stop.err.substr(at > 300 ? at - 300 : 0, 6000).c_str());
  }
  // A run cut short by the deadline fails here, since sent then falls short of requests.
  return sent == requests && alive && stop.exitCode == 0 && !sanitizer ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE turns writes to sockets the server has closed, including httplib's, into
  // errors instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  // A missing or non-numeric count gives 0, which each mode replaces with its default.
  const int n = argc > 2 ? atoi(argv[2]) : 0;
  // SAVE_EVERY defaults to 4; 0 or a negative value means loads only, since saves need saveEvery >
  // 0.
  if (mode == "mixed") return Mixed(n > 0 ? n : 30, argc > 3 ? atoi(argv[3]) : 4);
  if (mode == "slow") return Slow(n > 0 ? n : 20);
  if (mode == "hostile") return HostileRun(n > 0 ? n : 15000);
  fprintf(stderr,
          "usage: serve_load mixed [SECONDS [SAVE_EVERY]] | slow [SECONDS] | hostile [REQUESTS]\n");
  return 2;
}
