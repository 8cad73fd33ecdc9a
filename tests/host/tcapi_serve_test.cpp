// `tcapi serve` on a free loopback port, spoken to over raw sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>

#include "host_test_util.h"

using tcsupport::Served;

namespace {

// Every API path here uses version 1; RulesPath("save") gives "/api/" + RulesApi() + "/1/save".
std::string RulesPath(const std::string& method) {
  return std::string("/api/") + hosttest::RulesApi() + "/1/" + method;
}

// A socket to the server from a loopback address of the caller's choice;
// -1 when it cannot connect.
int Connect(int port, const char* from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, from, &addr.sin_addr);
  // addr is still zero-initialised apart from family and address, so bind uses port 0 and the
  // kernel picks an ephemeral source port.
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return bound && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? fd : -1;
}

// Everything the server sends on fd until it closes the connection (or 15 s
// pass); *closed says whether it did.
std::string ReadToEnd(int fd, bool* closed = nullptr) {
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  bool ended = false;
  // The 15 s limit applies to each wait for data, not to the whole read; a timeout leaves `ended`
  // false, so *closed reports that the server never closed.
  while (!ended && poll(&p, 1, 15000) == 1) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // recv returns 0 on an orderly close and a negative value on error such as a reset; both end
    // the read.
    ended = n <= 0;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  if (closed != nullptr) *closed = ended;
  return out;
}

// An authorised JSON POST by curl, over TLS when `cacert` is given;
// "<status> <body>", status 000 when nothing came back.
std::string Post(const Served& server, const std::string& path, const std::string& body,
                 const std::string& cacert = "") {
  const std::string url = (cacert.empty() ? "http" : "https") + std::string("://127.0.0.1:") +
                          std::to_string(server.port()) + path;
  // -w appends the three-digit status after the body, and --json posts the body with JSON content
  // headers.
  std::vector<std::string> curl = {"/usr/bin/curl", "-sS", "-w",
                                   "%{http_code}",  "-H",  "Authorization: " + server.Bearer(),
                                   "--json",        body,  url};
  if (!cacert.empty()) curl.insert(curl.end(), {"--cacert", cacert});
  const std::string out = tcsupport::Run(curl).out;
  // For out "{...}\n200" this gives "200 {...}": the last three characters are the status, and the
  // character before them, which ends the answer line, is dropped.
  return out.substr(out.size() - 3) + " " + out.substr(0, out.size() - 4);
}

// Maps each file name directly under etc/tc to its contents, so comparing two maps catches any
// rule file added, removed or changed; directory_iterator throws if etc/tc is missing.
std::map<std::string, std::string> RuleFiles(const tcsupport::TempDir& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(root.Join("etc/tc")))
    files[e.path().filename()] = tcsupport::ReadFile(e.path());
  return files;
}

// Hostile, malformed and well-formed requests, one per connection: each is
// closed, the rule files unchanged. Status 0: never finished, no answer.
TEST(TcapiServeAttacks, EachRequestGetsItsStatusAndNoRuleChanges) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  tcsupport::TempDir www("tc-www-"), outside("tc-outside-");
  // The symlinks `out` and `outdir` lead outside the www tree, so the static-file rows can check
  // that nothing beyond it is served.
  mkdir(www.Join("sub").c_str(), 0755);
  for (const char* name : {"index.html", "app.js", "sub/logo.png"})
    tcsupport::WriteFile(www.Join(name), name);
  tcsupport::WriteFile(outside.Join("secret"), "secret");
  symlink(outside.Join("secret").c_str(), www.Join("out").c_str());
  symlink(outside.path().c_str(), www.Join("outdir").c_str());
  // The 2000 ms request deadline lets the server cut off the final row, whose headers never end,
  // well inside ReadToEnd's 15 s wait.
  Served server(root.path(),
                {"--www", www.path(), "--host-name", "Appliance.Example", "--log-stderr"},
                {{"TCAPI_REQUEST_DEADLINE_MS", "2000"}});
  ASSERT_GT(server.port(), 0) << server.process().Err();
  const std::string rule =
      R"({"enabled":true,"protocol":"tcp","minrate":100,"maxrate":2000,"port_type":"ALL"})";
  // A real save first gives eth1 a rule, so a row that wrongly applied `wipe` would change the
  // snapshot taken next.
  ASSERT_EQ(Post(server, RulesPath("save"), R"({"adapter":"eth1","rules":[)" + rule + "]}"),
            R"(200 {"data":null,"success":true})");
  const std::map<std::string, std::string> before = RuleFiles(root);

  const std::string save = "POST " + RulesPath("save") + " HTTP/1.1\r\n";
  const std::string load = "POST " + RulesPath("load") + " HTTP/1.1\r\n";
  const std::string port = std::to_string(server.port()), token = server.token();
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // `ok` is the usual passing prefix: the matching Host plus the server's valid bearer token.
  const std::string ok = host + "Authorization: Bearer " + token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string wipe = R"({"adapter":"eth1","rules":[]})";
  const std::string eth0 = R"({"adapter":"eth0"})";
  const struct {
    std::string head;  // request line and headers
    std::string body;  // a Content-Length is added unless the head has one or is chunked
    int status;
    std::string expect;  // in the answer
  } rows[] = {
      // clang-format off
      {save + "Host: evil.example:8080\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n", wipe, 421, ""},
      {save + ok + "Origin: http://evil.example\r\n" + json, wipe, 403, ""},
      {save + ok + "Content-Type: text/plain\r\n", wipe, 415, ""},
      {save + host + json, wipe, 401, "WWW-Authenticate: Bearer"},
      {save + host + "Authorization: Bearer x" + token + "\r\n" + json, wipe, 401, ""},
      {save + ok + host + json, wipe, 400, ""},
      {save + ok + json + "Content-Length: 18\r\nContent-Length: 5\r\n", R"({"adapter":"eth1"})", 400, ""},
      {save + ok + json + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400, ""},
      {save + ok + json + "Expect: nothing\r\n", wipe, 417, ""},
      {save + ok + json, R"({"adapter":"eth1",/* x */"rules":[]})", 400, "comments"},
      {save + ok + json, R"({"adapter":"eth1","rules":[{"source":"1.2.3.4\u0000x","enabled":true,"protocol":"tcp","minrate":1,"maxrate":0,"port_type":"ALL"}]})", 400, "NUL"},
      {save + ok + json, wipe + " x", 400, ""},
      {save + ok + json, R"({"adapter":"eth1","rules":[],})", 400, ""},
      {save + ok + json, R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400, ""},
      {save + ok + json, "{}" + std::string((1 << 20) - 1, ' '), 413, ""},
      {load + ok + json, "{}" + std::string((1 << 20) - 2, ' '), 200, R"("code":114)"},
      {load + ok + json + "X-Pad: " + std::string(20000, 'x') + "\r\n", eth0, 431, ""},
      {"HELLO\r\n", "", 400, ""},
      // The newline reaches the log escaped, checked below.
      {save + ok + json, R"({"adapter":"eth0","rules":[{"enabled":true,"protocol":"tcp","minrate":1,"maxrate":0,"port_type":"SELF","port_num":"80\nqdisc del dev eth0 root","port_direction":"dest"}]})", 200, R"("code":101)"},
      {load + ok + json, "", 200, R"("code":114)"},
      {load + ok + json + "Transfer-Encoding: chunked\r\n", "12\r\n" + eth0 + "\r\n0\r\n\r\n", 200, R"("success":true)"},
      {load + ok + "Content-Type: Application/JSON; charset=utf-8\r\n", eth0, 200, R"("success":true)"},
      {load + "Host: localhost:" + port + "\r\nOrigin: http://localhost:" + port + "\r\nAuthorization: bearer " + token + "\r\n" + json, eth0, 200, R"("success":true)"},
      {load + "Host: appliance.example:" + port + "\r\nAuthorization: Bearer " + token + "\r\n" + json, eth0, 200, R"("success":true)"},
      {"GET " + RulesPath("load") + " HTTP/1.1\r\n" + ok, "", 405, "Allow: POST"},
      {"POST " + RulesPath("drop") + " HTTP/1.1\r\n" + ok + json, "{}", 404, "unknown method"},
      {"POST /api/" + std::string(hosttest::RulesApi()) + "/x/load HTTP/1.1\r\n" + ok + json, "{}", 404, "unknown version x"},
      {"GET /api HTTP/1.1\r\n" + ok, "", 200, R"({"api":"ORVI.Core.Network.TrafficControl.RouterRules","method":"save","version":1})"},
      {"HEAD /api HTTP/1.1\r\n" + ok, "", 200, "Content-Length: "},
      {"POST /api/host/reapply HTTP/1.1\r\n" + ok, "{}", 415, ""},
      {"PUT /api/host/x HTTP/1.1\r\n" + ok + json, "{}", 404, ""},
      {"POST /api/host/mode HTTP/1.1\r\n" + ok + json, "{}", 405, "Allow: GET, HEAD"},
      {"GET /api/host/stats?adapter=%zz HTTP/1.1\r\n" + ok, "", 400, "query"},
      {"GET /api/host/stats?adapter=eth0%00 HTTP/1.1\r\n" + ok, "", 400, "query"},
      {"GET /api/host/stats?adapter=%0Aeth0 HTTP/1.1\r\n" + ok, "", 404, ""},
      {"GET / HTTP/1.1\r\n" + host, "", 200, "Content-Security-Policy: default-src 'self'"},
      {"GET /app.js HTTP/1.1\r\n" + host, "", 200, "Content-Type: text/javascript"},
      {"GET /sub/logo.png HTTP/1.1\r\n" + host, "", 200, "sub/logo.png"},
      {"GET /../secret HTTP/1.1\r\n" + host, "", 404, ""},
      {"GET /%2e%2e/secret HTTP/1.1\r\n" + host, "", 404, ""},
      {"GET /out HTTP/1.1\r\n" + host, "", 404, ""},
      {"GET /outdir/secret HTTP/1.1\r\n" + host, "", 404, ""},
      {"GET /sub HTTP/1.1\r\n" + host, "", 404, ""},
      {"POST / HTTP/1.1\r\n" + host + json, "{}", 405, "Allow: GET, HEAD"},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n", "{}", 400, ""},
      {"GET / HTTP/1.1\r\n" + host, "", 0, ""},  // headers never finished
      // clang-format on
  };
  for (const auto& row : rows) {
    std::string request = row.head;
    SCOPED_TRACE(request.substr(0, 300));
    // A length is added only for a non-empty body with no length or chunking already in the head;
    // for `wipe`, 29 bytes, that is "Content-Length: 29".
    if (request.find("Content-Length") == std::string::npos &&
        request.find("chunked") == std::string::npos && !row.body.empty()) {
      request += "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
    }
    // Every answered row ends its headers with Connection: close so the server closes after
    // answering, which ReadToEnd needs; a status-0 row gets no blank line, leaving its headers
    // unfinished.
    if (row.status != 0) request += "Connection: close\r\n\r\n" + row.body;
    const int fd = Connect(server.port());
    // MSG_NOSIGNAL makes a write to a connection the server already closed fail with an error
    // instead of raising SIGPIPE in the test.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // blocks until sent or refused
    bool closed = false;
    const std::string answer = ReadToEnd(fd, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    // The status follows the 9 characters of "HTTP/1.1 ", and atoi stops at the next space; an
    // empty answer counts as 0, which is what the unfinished-headers row expects.
    EXPECT_EQ(answer.size() > 9 ? atoi(answer.c_str() + 9) : 0, row.status)
        << answer.substr(0, 400);
    // An empty `expect` is always found, so those rows check only the status.
    EXPECT_NE(answer.find(row.expect), std::string::npos) << answer.substr(0, 400);
    // Checked after every row, so any request that changed a rule file is pinned to its row by the
    // trace.
    EXPECT_EQ(RuleFiles(root), before);
  }
  const std::string err = server.process().Err();
  // The row whose port_num holds a newline must be logged with it escaped as \x0a, and no raw
  // newline may precede "qdisc".
  EXPECT_NE(err.find("80\\x0aqdisc del dev eth0 root"), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find("\nqdisc"), std::string::npos);
}

// Idle and slow connections hold no thread, one address gets only its share, the oldest makes
// room when all places are taken. Module faults are 500s; requests run at once; SIGTERM answers
// the request that is running (a save may have committed) before the server exits.
TEST(TcapiServe, ClientsModuleFaultsAndSigterm) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  Served server(root.path(), {"--module", hosttest::TestModule()});
  ASSERT_GT(server.port(), 0) << server.process().Err();
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(Connect(server.port(), "127.0.0.2"));
  // One more from the address that has its share: closed without an answer.
  const int extra = Connect(server.port(), "127.0.0.2");
  const char get[] = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_GT(send(extra, get, sizeof get - 1, MSG_NOSIGNAL), 0);
  EXPECT_EQ(ReadToEnd(extra), "");
  close(extra);
  // 512 in all: 16 slow-header connections among idle ones from 127.0.0.3-9.
  for (int i = 0; i < 7 * 64; ++i) {
    held.push_back(Connect(server.port(), ("127.0.0." + std::to_string(3 + i / 64)).c_str()));
    const char partial[] = "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (i < 16) send(held.back(), partial, sizeof partial - 1, MSG_NOSIGNAL);
  }
  // Every connection must have been accepted, including the 512 held ones.
  for (int fd : held) ASSERT_GE(fd, 0);
  // With all places taken, each Post must still get through; the test module's methods give no
  // answer, both an error and a success, a std::runtime_error, and a thrown int, and each must
  // become a 500.
  for (const char* method : {"silent", "conflict", "throw", "throw-other"}) {
    EXPECT_EQ(Post(server, std::string("/api/Test.Host/1/") + method, "{}").substr(0, 4), "500 ")
        << method;
  }
  bool closed = false;
  EXPECT_EQ(ReadToEnd(held.front(), &closed), "");
  EXPECT_TRUE(closed) << "the oldest connection made room";
  for (int fd : held) close(fd);
  // A hold creates the file `in`, then answers whether the file `out` came
  // within 10 s: a is released by b coming in, b by a file written after SIGTERM.
  const auto hold = [&server, &root](const char* in, const char* out) {
    const std::string params =
        R"({"entered":")" + root.Join(in) + R"(","release":")" + root.Join(out) + R"("})";
    return std::async(std::launch::async,
                      [&server, params] { return Post(server, "/api/Test.Host/1/hold", params); });
  };
  std::future<std::string> a = hold("a", "b"), b = hold("b", "release");
  for (const char* in : {"a", "b"})  // both came in; b waits for its file
    for (int i = 0; i < 2000 && !tcsupport::PathExists(root.Join(in)); ++i) usleep(10000);
  // SIGTERM arrives while b is still waiting; the release file is written only afterwards, so b's
  // 200 with data true shows the server finished the running request before exiting.
  kill(server.process().pid(), SIGTERM);
  tcsupport::WriteFile(root.Join("release"), "");
  for (std::future<std::string>* answer : {&a, &b})
    EXPECT_EQ(answer->get(), R"(200 {"data":true,"success":true})");
  const tcsupport::RunResult r = server.process().Stop(0);  // signalled above: only waits
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A clean exit with status 0 and no timeout shows SIGTERM alone ended the server.
  EXPECT_FALSE(r.timedOut);
}

// HTTPS, checked by curl against a certificate made for the test; a token file made once (0600),
// then kept and not printed off a terminal; starts that cannot work exit 2 with one line.
TEST(TcapiServe, ServesHttpsKeepsItsTokenFileAndRefusesBadStarts) {
  tcsupport::TempDir root = tcsupport::MakeDemoRoot();
  const std::string cert = root.Join("cert.pem"), key = root.Join("key.pem");
  const std::string open = root.Join("open-token"), shortToken = root.Join("short-token");
  const std::string file = root.Join("token");
  // cert.pem for 127.0.0.1 with its key, and other.pem: a key that does not match it.
  const std::string req =
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 ";
  ASSERT_EQ(tcsupport::Run({"/bin/sh", "-c",
                            "cd '" + root.path() + "'" + req + "-keyout key.pem -out cert.pem" +
                                req + "-keyout other.pem -out /dev/null"})
                .exitCode,
            0);
  std::string made;
  {
    // The server lives only inside this block, so the token file it creates outlives it and is
    // handed to the next server.
    Served tls(root.path(), {"--tls-cert", cert, "--tls-key", key, "--token-file", file});
    ASSERT_GT(tls.port(), 0) << tls.process().Err();
    // curl checks the server against cert.pem itself; loading eth9 is refused with code 4311 but
    // still answered 200.
    EXPECT_EQ(Post(tls, RulesPath("load"), R"({"adapter":"eth9"})", cert),
              R"(200 {"error":{"code":4311},"success":false})");
    made = tcsupport::ReadFile(file);
  }
  // Reusing the same token file must keep its contents: the token read from the first server's
  // file must match this server's token, followed by a newline.
  Served server(root.path(), {"--token-file", file});
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(made, server.token() + "\n");
  EXPECT_EQ(server.token().size(), 64u);
  // Run off a terminal, the server must not print its token to either stream.
  const std::string printed = server.process().Out() + server.process().Err();
  EXPECT_EQ(printed.find(server.token()), std::string::npos) << printed;

  // `open` has a token of valid length but is readable by others (0644); `shortToken` is private
  // but its 3 characters fall outside the accepted length range.
  tcsupport::WriteFile(open, std::string(32, 'a'));
  chmod(open.c_str(), 0644);
  tcsupport::WriteFile(shortToken, "abc\n");
  chmod(shortToken.c_str(), 0600);
  // Port 0 lets the system choose, so only the option under test can make the start fail.
  const std::string any = "127.0.0.1:0";
  const struct {
    std::vector<std::string> args;
    const char* fragment;
  } cases[] = {
      {{"--listen", "localhost"}, "HOST:PORT"},
      {{"--listen", ":8080"}, "no host"},
      {{"--listen", "127.0.0.1:65536"}, "0 to 65535"},
      {{"--listen", "127.0.0.1:http"}, "0 to 65535"},
      {{"--listen", "127.0.0.1:"}, "0 to 65535"},
      {{"--listen", "::1:8080"}, "brackets"},
      {{"--listen", "[::1]8080"}, "[ADDRESS]:PORT"},
      {{"--listen", "127.0.0.1:" + std::to_string(server.port())}, "cannot listen"},
      {{"--listen", "0.0.0.0:0"}, "--token-file"},
      {{"--listen", "[::]:0", "--token-file", root.Join("new-token")}, "wildcard"},
      {{"--listen", any, "--token-file", open}, "chmod 600"},
      {{"--listen", any, "--token-file", shortToken}, "16 to 256"},
      {{"--listen", any, "--tls-cert", open}, "go together"},
      {{"--listen", any, "--tls-cert", open, "--tls-key", open}, "TLS key"},
      {{"--listen", any, "--tls-cert", cert, "--tls-key", root.Join("other.pem")},
       "cannot use --tls-cert"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each bad start must exit 2 with one line on standard error containing the fragment.
    hosttest::ExpectOneLine(tcsupport::RunTcapi(args, root.path()), 2, c.fragment);
  }
}

}  // namespace
