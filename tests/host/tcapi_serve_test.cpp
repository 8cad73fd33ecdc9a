// `tcapi serve` on a free loopback port. Every server is stopped with SIGTERM
// on every path (the holder's destructor), SIGKILL only if that fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include <httplib.h>

#include "host_test_util.h"

using hosttest::ErrorAnswer;
using hosttest::ExpectOneLineFailure;
using hosttest::RulesApi;
using tcsupport::RunResult;
using tcsupport::Served;

namespace {

const size_t kMiB = 1 << 20;

std::string RulesPath(const std::string& method) {
  return std::string("/api/") + RulesApi() + "/1/" + method;
}

httplib::Result Post(const Served& server, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(60, 0);
  return client.Post(path.c_str(), {{"Authorization", server.Bearer()}}, body, "application/json");
}

void ExpectAnswer(const httplib::Result& res, const Json::Value& answer) {
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  Json::Value body;
  ASSERT_TRUE(tcsupport::ParseJson(res->body, &body)) << res->body;
  EXPECT_EQ(body, answer);
}

// A socket to the server from a loopback address of the caller's choice
// (127.0.0.1 for ordinary clients); -1 when it cannot connect.
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, from, &addr.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on fd until it closes the connection (or 15 s
// pass); *closed says whether it did.
std::string ReadToEnd(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  bool ended = false;
  while (!ended && poll(&p, 1, 15000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ended = n <= 0;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  if (closed != nullptr) *closed = ended;
  return out;
}

// Sends the bytes of one request on a new connection; the raw answer.
std::string Exchange(int port, const std::string& bytes, bool* closed) {
  *closed = false;
  int fd = Connect(port);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer = ReadToEnd(fd, closed);
  close(fd);
  return answer;
}

int StatusOf(const std::string& answer) {
  return answer.compare(0, 7, "HTTP/1.") == 0 && answer.size() > 9 ? atoi(answer.c_str() + 9) : 0;
}

// The live rule files of the appliance, by name.
std::map<std::string, std::string> RuleFiles(const tcsupport::TempDir& root) {
  std::map<std::string, std::string> files;
  const std::string dir = root.Join("etc/tc");
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  while (dirent* e = d ? readdir(d.get()) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") files[name] = tcsupport::ReadFile(dir + "/" + name);
  }
  return files;
}

const char kRule[] =
    R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":2000,"port_type":"SELF",)"
    R"("port_num":"80","port_direction":"dest"})";

// The page's directory: a few files of each type, a directory, and links
// that lead out of it.
void MakePage(const tcsupport::TempDir& www, const tcsupport::TempDir& outside) {
  mkdir(www.Join("sub").c_str(), 0755);
  for (const char* name : {"index.html", "app.js", "style.css", "icon.svg", "sub/logo.png"}) {
    tcsupport::WriteFile(www.Join(name), std::string("content of ") + name);
  }
  tcsupport::WriteFile(outside.Join("secret"), "secret");
  symlink(outside.Join("secret").c_str(), www.Join("out").c_str());
  symlink(outside.path().c_str(), www.Join("outdir").c_str());
}

// Every refusal of a hostile or malformed request, and the answers that the
// same server still gives to well-formed ones: each row one request on its
// own connection, which the server closes, the rule files unchanged after
// every one. Status 0: the request is never finished and gets no answer.
TEST(TcapiServeAttacks, EachRequestGetsItsStatusAndNoRuleChanges) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  tcsupport::TempDir www("tc-www-");
  tcsupport::TempDir outside("tc-outside-");
  MakePage(www, outside);
  Served server(root.path(),
                {"--www", www.path(), "--host-name", "Appliance.Example", "--log-stderr"},
                {{"TCAPI_REQUEST_DEADLINE_MS", "2000"}});
  ASSERT_GT(server.port(), 0) << server.process().Err();
  ExpectAnswer(
      Post(server, RulesPath("save"), std::string(R"({"adapter":"eth1","rules":[)") + kRule + "]}"),
      hosttest::SuccessAnswer(Json::Value()));
  const std::map<std::string, std::string> before = RuleFiles(root);
  ASSERT_EQ(before.count("eth1.rules"), 1u);

  const std::string save = "POST " + RulesPath("save") + " HTTP/1.1\r\n";
  const std::string load = "POST " + RulesPath("load") + " HTTP/1.1\r\n";
  const std::string ok = "Host: {H}\r\nAuthorization: Bearer {T}\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string wipe = R"({"adapter":"eth1","rules":[]})";
  const std::string eth0 = R"({"adapter":"eth0"})";
  std::string nested = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string bigHeader = "X-Pad: " + std::string(20000, 'x') + "\r\n";
  struct Row {
    std::string what;
    std::string head;  // request line and headers; {H} host:port, {T} the token
    std::string body;  // a Content-Length is added unless the head has one or is chunked
    int status;
    std::string expect;  // in the answer ("" for nothing more)
  } rows[] = {
      {"cross-site form post",
       save + "Host: evil.example:8080\r\nOrigin: http://evil.example\r\n"
              "Content-Type: text/plain\r\n",
       wipe, 421, ""},
      {"rebinding, with the token",
       save + "Host: evil.example:{P}\r\nAuthorization: Bearer {T}\r\n" + json, wipe, 421, ""},
      {"foreign origin", save + ok + "Origin: http://evil.example\r\n" + json, wipe, 403, ""},
      {"opaque origin", save + ok + "Origin: null\r\n" + json, wipe, 403, ""},
      {"text/plain body", save + ok + "Content-Type: text/plain\r\n", wipe, 415, ""},
      {"no token", save + "Host: {H}\r\n" + json, wipe, 401, "WWW-Authenticate: Bearer"},
      {"wrong token", save + "Host: {H}\r\nAuthorization: Bearer x{T}\r\n" + json, wipe, 401, ""},
      {"basic credentials", save + "Host: {H}\r\nAuthorization: Basic {T}\r\n" + json, wipe, 401,
       ""},
      {"HTTP/1.0 without Host", "POST " + RulesPath("save") + " HTTP/1.0\r\n" + json, wipe, 421,
       ""},
      {"Host given twice", save + ok + "Host: {H}\r\n" + json, wipe, 400, ""},
      {"Content-Length 18 and 5", save + ok + json + "Content-Length: 18\r\nContent-Length: 5\r\n",
       R"({"adapter":"eth1"})", 400, ""},
      {"Content-Length twice the same",
       save + ok + json + "Content-Length: 2\r\nContent-Length: 2\r\n", "{}", 400, ""},
      {"length and chunked",
       save + ok + json + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400,
       ""},
      {"gzip coding", save + ok + json + "Transfer-Encoding: gzip\r\n", wipe, 400, ""},
      {"unknown expectation", save + ok + json + "Expect: nothing\r\n", wipe, 417, ""},
      {"comment in the body", save + ok + json, R"({"adapter":"eth1",/* x */"rules":[]})", 400,
       "comments"},
      {"NUL in a string", save + ok + json,
       R"({"adapter":"eth1","rules":[{"source":"1.2.3.4\u0000x","enabled":true,"protocol":"tcp","minrate":1,"maxrate":0,"port_type":"ALL"}]})",
       400, "NUL"},
      {"NUL in a name", save + ok + json, R"({"adapter":"eth1","rules":[],"x\u0000":1})", 400,
       "NUL"},
      {"trailing text", save + ok + json, wipe + " x", 400, ""},
      {"trailing comma", save + ok + json, R"({"adapter":"eth1","rules":[],})", 400, ""},
      {"100k nested arrays", save + ok + json, nested, 400, ""},
      {"body over 1 MiB", save + ok + json, "{}" + std::string(kMiB - 1, ' '), 413, ""},
      {"body of exactly 1 MiB", load + ok + json, "{}" + std::string(kMiB - 2, ' '), 200,
       R"("code":114)"},
      {"header over 16 KiB", load + ok + json + bigHeader, eth0, 431, ""},
      {"garbage", "HELLO\r\n", "", 400, ""},
      {"forged log line", save + ok + json,
       std::string(
           R"({"adapter":"eth0","rules":[{"enabled":true,"protocol":"tcp","minrate":1,"maxrate":0,)") +
           R"("port_type":"SELF","port_num":"80\nqdisc del dev eth0 root","port_direction":"dest"}]})",
       200, R"("code":101)"},
      {"no body, no length", load + ok + json, "", 200, R"("code":114)"},
      {"Content-Length 0", load + ok + json + "Content-Length: 0\r\n", "", 200, R"("code":114)"},
      {"empty chunked body", load + ok + json + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 200,
       R"("code":114)"},
      {"chunked body", load + ok + json + "Transfer-Encoding: chunked\r\n",
       "12\r\n" + eth0 + "\r\n0\r\n\r\n", 200, R"("success":true)"},
      {"JSON with a charset", load + ok + "Content-Type: Application/JSON; charset=utf-8\r\n", eth0,
       200, R"("success":true)"},
      {"localhost and its origin",
       load +
           "Host: localhost:{P}\r\nOrigin: http://localhost:{P}\r\nAuthorization: bearer {T}\r\n" +
           json,
       eth0, 200, R"("success":true)"},
      {"a --host-name",
       load + "Host: appliance.example:{P}\r\nAuthorization: Bearer {T}\r\n" + json, eth0, 200,
       R"("success":true)"},
      {"GET on an API path", "GET " + RulesPath("load") + " HTTP/1.1\r\n" + ok, "", 405,
       "Allow: POST"},
      {"GET on an unknown API", "GET /api/Nope.Api/1/load HTTP/1.1\r\n" + ok, "", 404, ""},
      {"unknown method", "POST " + RulesPath("drop") + " HTTP/1.1\r\n" + ok + json, "{}", 404, ""},
      {"unknown API", "POST /api/Nope.Api/1/load HTTP/1.1\r\n" + ok + json, "{}", 404, ""},
      {"version 2", "POST /api/" + std::string(RulesApi()) + "/2/load HTTP/1.1\r\n" + ok + json,
       "{}", 404, ""},
      {"version x", "POST /api/" + std::string(RulesApi()) + "/x/load HTTP/1.1\r\n" + ok + json,
       "{}", 404, ""},
      {"method list without token", "GET /api HTTP/1.1\r\nHost: {H}\r\n", "", 401, ""},
      {"HEAD on the method list", "HEAD /api HTTP/1.1\r\n" + ok, "", 200, "Content-Length: "},
      {"host endpoint without token", "GET /api/host/interfaces HTTP/1.1\r\nHost: {H}\r\n", "", 401,
       ""},
      {"host endpoint, text body", "POST /api/host/reapply HTTP/1.1\r\n" + ok, "{}", 415, ""},
      {"unknown host endpoint, PUT", "PUT /api/host/x HTTP/1.1\r\n" + ok + json, "{}", 404, ""},
      {"host endpoint, other method", "POST /api/host/mode HTTP/1.1\r\n" + ok + json, "{}", 405,
       "Allow: GET, HEAD"},
      {"host endpoint, bad query", "GET /api/host/mode?a=%zz HTTP/1.1\r\n" + ok, "", 400, "query"},
      {"page", "GET / HTTP/1.1\r\nHost: {H}\r\n", "", 200, "Content-Type: text/html"},
      {"page headers", "GET /index.html HTTP/1.1\r\nHost: {H}\r\n", "", 200,
       "Content-Security-Policy: default-src 'self'"},
      {"script", "GET /app.js HTTP/1.1\r\nHost: {H}\r\n", "", 200, "Content-Type: text/javascript"},
      {"style", "GET /style.css HTTP/1.1\r\nHost: {H}\r\n", "", 200, "Content-Type: text/css"},
      {"image", "GET /icon.svg HTTP/1.1\r\nHost: {H}\r\n", "", 200, "Content-Type: image/svg+xml"},
      {"nested file", "GET /sub/logo.png HTTP/1.1\r\nHost: {H}\r\n", "", 200,
       "content of sub/logo.png"},
      {"no caching", "GET /app.js HTTP/1.1\r\nHost: {H}\r\n", "", 200, "Cache-Control: no-cache"},
      {"page from another host", "GET / HTTP/1.1\r\nHost: evil.example:{P}\r\n", "", 421, ""},
      {"dot-dot", "GET /../secret HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"dot-dot inside", "GET /sub/../app.js HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"escaped dot-dot", "GET /%2e%2e/secret HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"link out", "GET /out HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"through a link out", "GET /outdir/secret HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"a directory", "GET /sub HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"missing file", "GET /nope.js HTTP/1.1\r\nHost: {H}\r\n", "", 404, ""},
      {"POST to the page", "POST / HTTP/1.1\r\nHost: {H}\r\n" + json, "{}", 405,
       "Allow: GET, HEAD"},
      {"a body on a GET, unread", "GET / HTTP/1.1\r\nHost: {H}\r\nContent-Length: 1000000\r\n",
       "{}", 400, ""},
      {"headers never finished", "GET / HTTP/1.1\r\nHost: {H}\r\n", "", 0, ""},
  };
  const std::string port = std::to_string(server.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string request = row.head;
    for (const auto& field : {std::make_pair("{H}", "127.0.0.1:" + port),
                              std::make_pair("{P}", port), std::make_pair("{T}", server.token())}) {
      for (size_t at; (at = request.find(field.first)) != std::string::npos;) {
        request.replace(at, 3, field.second);
      }
    }
    if (request.find("Content-Length") == std::string::npos &&
        request.find("chunked") == std::string::npos && !row.body.empty()) {
      request += "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
    }
    if (row.status != 0) request += "Connection: close\r\n\r\n" + row.body;
    bool closed = false;
    const std::string answer = Exchange(server.port(), request, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(StatusOf(answer), row.status) << answer.substr(0, 400);
    EXPECT_NE(answer.find(row.expect), std::string::npos) << answer.substr(0, 400);
    EXPECT_EQ(RuleFiles(root), before);
  }
  // The port list's newline reached the log escaped, on the module's own line.
  const std::string err = server.process().Err();
  EXPECT_NE(err.find("80\\x0aqdisc del dev eth0 root"), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find("\nqdisc"), std::string::npos);
}

// Connections that send nothing, or a header line now and then, take no
// thread from anyone, and one address cannot hold more than its share of
// connections. When they fill every place, the oldest makes room for an
// ordinary request.
TEST(TcapiServeAttacks, IdleAndSlowClientsLeaveRoom) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  Served server(root.path());
  ASSERT_GT(server.port(), 0) << server.process().Err();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(Connect(server.port(), "127.0.0.2"));
  // One more from the address that has its share: closed without an answer.
  int extra = Connect(server.port(), "127.0.0.2");
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadToEnd(extra), "");
  close(extra);
  // 512 in all: 16 slow-header connections among idle ones from 127.0.0.3-9.
  for (int i = 0; i < 16; ++i) {
    held.push_back(Connect(server.port(), "127.0.0.3"));
    const char partial[] = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    send(held.back(), partial, sizeof partial - 1, MSG_NOSIGNAL);
  }
  for (int i = 16; i < 7 * 64; ++i) {
    const std::string from = "127.0.0." + std::to_string(3 + i / 64);
    held.push_back(Connect(server.port(), from.c_str()));
  }
  for (int fd : held) ASSERT_GE(fd, 0);
  ExpectAnswer(Post(server, RulesPath("load"), R"({"adapter":"eth9"})"), ErrorAnswer(4311));
  bool closed = false;
  EXPECT_EQ(ReadToEnd(held.front(), &closed), "");
  EXPECT_TRUE(closed) << "the oldest connection made room";
  for (int fd : held) close(fd);
}

TEST(TcapiServe, ListsTheMethodTable) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  Served server(root.path());
  httplib::Client client("127.0.0.1", server.port());
  httplib::Result res = client.Get("/api", {{"Authorization", server.Bearer()}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  Json::Value body;
  ASSERT_TRUE(tcsupport::ParseJson(res->body, &body)) << res->body;
  std::set<std::tuple<std::string, int, std::string>> rows;
  for (const Json::Value& row : body["data"]["methods"]) {
    rows.emplace(row["api"].asString(), row["version"].asInt(), row["method"].asString());
  }
  const std::string router = hosttest::RouterRulesApi();
  EXPECT_EQ(rows, (std::set<std::tuple<std::string, int, std::string>>{{RulesApi(), 1, "load"},
                                                                       {RulesApi(), 1, "save"},
                                                                       {router, 1, "load"},
                                                                       {router, 1, "save"}}));
}

// A stop answers the request that is running (a save may have committed)
// before the server exits.
TEST(TcapiServe, SigintAndSigtermStopCleanly) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string entered = root.Join("entered");
  const std::string release = root.Join("release");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    unlink(entered.c_str());
    unlink(release.c_str());
    Served server(root.path(), {"--module", hosttest::TestModule()});
    ASSERT_GT(server.port(), 0) << server.process().Err();
    Json::Value params(Json::objectValue);
    params["entered"] = entered;
    params["release"] = release;
    std::unique_ptr<httplib::Result> held;
    std::thread client([&] {
      held.reset(new httplib::Result(
          Post(server, "/api/Test.Host/1/hold", tcsupport::ToCompactJson(params))));
    });
    for (int i = 0; i < 2000 && !tcsupport::PathExists(entered); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(server.process().pid(), sig);
    tcsupport::WriteFile(release, "");
    client.join();
    ExpectAnswer(*held, hosttest::SuccessAnswer(Json::Value(true)));
    RunResult r = server.process().Stop(0);  // signalled above: only waits
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(TcapiServe, FaultsAre500AndRequestsRunConcurrently) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  Served server(root.path(), {"--module", hosttest::TestModule()});
  ASSERT_GT(server.port(), 0) << server.process().Err();
  for (const char* method : {"silent", "conflict", "throw", "throw-other"}) {
    SCOPED_TRACE(method);
    httplib::Result res = Post(server, std::string("/api/Test.Host/1/") + method, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
  }
  // "meet" answers success only while another request is inside it too.
  std::unique_ptr<httplib::Result> first;
  std::thread other(
      [&] { first.reset(new httplib::Result(Post(server, "/api/Test.Host/1/meet", "{}"))); });
  httplib::Result second = Post(server, "/api/Test.Host/1/meet", "{}");
  other.join();
  ExpectAnswer(*first, hosttest::SuccessAnswer(Json::Value(true)));
  ExpectAnswer(second, hosttest::SuccessAnswer(Json::Value(true)));
  EXPECT_EQ(server.process().Stop(SIGTERM).exitCode, 0);
}

// A token file is made once (mode 0600) and read on every later start.
TEST(TcapiServe, TokenFileIsCreatedThenKept) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string file = root.Join("token");
  std::string first;
  for (int run = 0; run < 2; ++run) {
    Served server(root.path(), {"--token-file", file});
    ASSERT_GT(server.port(), 0) << server.process().Err();
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tcsupport::ReadFile(file), server.token() + "\n");
    if (run == 0) first = server.token();
    EXPECT_EQ(server.token(), first);
    EXPECT_EQ(server.token().size(), 64u);
    // Standard output is not a terminal here (under a service manager it is
    // the journal): the token stays in its file.
    const std::string printed = server.process().Out() + server.process().Err();
    EXPECT_EQ(printed.find(server.token()), std::string::npos) << printed;
  }
}

// HTTPS with a certificate made for the test, checked by curl against it.
TEST(TcapiServe, ServesHttpsWithTheGivenCertificate) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string cert = root.Join("cert.pem");
  const std::string key = root.Join("key.pem");
  RunResult made =
      tcsupport::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                      "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Served server(root.path(), {"--tls-cert", cert, "--tls-key", key});
  ASSERT_GT(server.port(), 0) << server.process().Err();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + RulesPath("load");
  RunResult r =
      tcsupport::Run({"/usr/bin/curl", "-sS", "--max-time", "30", "--cacert", cert, "-H",
                      "Authorization: " + server.Bearer(), "-H", "Content-Type: application/json",
                      "-d", R"({"adapter":"eth9"})", url});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.json, ErrorAnswer(4311)) << r.out;
  // A certificate whose key is another one is refused at the start.
  RunResult other = tcsupport::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-out", root.Join("other.pem")});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  ExpectOneLineFailure(tcsupport::RunTcapi({"serve", "--listen", "127.0.0.1:0", "--tls-cert", cert,
                                            "--tls-key", root.Join("other.pem")},
                                           root.path()),
                       "cannot use --tls-cert");
}

TEST(TcapiServe, BadStartsExitTwoWithOneLine) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  // A port this test holds open, so that the server cannot have it.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string open = root.Join("open-token");
  tcsupport::WriteFile(open, std::string(32, 'a'));
  chmod(open.c_str(), 0644);
  const std::string shortToken = root.Join("short-token");
  tcsupport::WriteFile(shortToken, "abc\n");
  chmod(shortToken.c_str(), 0600);

  struct Case {
    std::vector<std::string> args;
    const char* fragment;
  } cases[] = {
      {{"--listen", "localhost"}, "HOST:PORT"},
      {{"--listen", ":8080"}, "no host"},
      {{"--listen", "127.0.0.1:65536"}, "0 to 65535"},
      {{"--listen", "127.0.0.1:http"}, "0 to 65535"},
      {{"--listen", "::1:8080"}, "brackets"},
      {{"--listen", "[::1]8080"}, "[ADDRESS]:PORT"},
      {{"--listen", busy}, "cannot listen"},
      {{"--listen", "0.0.0.0:0"}, "--token-file"},
      {{"--listen", "[::]:0", "--token-file", root.Join("new-token")}, "wildcard"},
      {{"--listen", "127.0.0.1:0", "--token-file", open}, "chmod 600"},
      {{"--listen", "127.0.0.1:0", "--token-file", shortToken}, "16 to 256"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", open}, "go together"},
      {{"--listen", "127.0.0.1:0", "--tls-cert", open, "--tls-key", open}, "TLS key"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    ExpectOneLineFailure(tcsupport::RunTcapi(args, root.path()), c.fragment);
  }
  close(holder);
}

}  // namespace
