#include "http_server.h"

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "access.h"
#include "ascii_case.h"
#include "http_routes.h"
#include "rule_keeper.h"
#include "trial.h"

namespace tcapi {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A request must arrive whole, and an answer leave, within this time of the
// server starting to wait for it: a client that sends a header line now and
// then cannot hold a connection longer. A kept-alive connection that stays
// idle this long is closed. Tests may shorten it (never lengthen it) with
// TCAPI_REQUEST_DEADLINE_MS.
const std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(10);
// On SIGINT or SIGTERM, how long requests already running may take to be
// answered before the server stops without them.
const auto kStopGrace = std::chrono::seconds(10);
// How long a connection closed after a refusal is still read from, so that
// the client sees the refusal rather than a reset.
const auto kLingerTime = std::chrono::seconds(2);
const size_t kHeaderLimit = 16 * 1024;
// Idle and slow clients take connections, never threads. Beyond the count per
// client new connections are closed at once; at the count in all, the oldest
// connection still waiting for its request makes room, or when there is none
// the new one is closed.
const int kMaxConnections = 512;
const int kMaxPerClient = 64;
// Threads that run the module, the host endpoints and file reads, so that a
// slow save never holds up reading and writing other connections.
const int kWorkers = 4;

// Headers of every answer: the page only loads its own files and cannot be
// framed or sniffed into another type.
const std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
};

// Whom a connection is counted against: an IPv4 address (also when it comes
// IPv4-mapped over IPv6), or an IPv6 /64, the block from which one host
// picks as many privacy addresses as it likes.
asio::ip::address ClientOf(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

class Server;

// One connection's place in the connection counts, given back when it ends,
// and in the list of connections waiting for a request, which the server
// may close to make room or to stop.
class Slot {
 public:
  Slot(Server& server, asio::ip::address client) : server_(server), client_(client) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The connection waits for a request, or the rest of one; `close` ends it.
  void Waiting(std::function<void()> close);
  // A whole request arrived, or the connection is answering.
  void Busy();
  // Closes a waiting connection.
  void Evict();

 private:
  Server& server_;
  asio::ip::address client_;
  std::function<void()> close_;
  std::optional<std::list<Slot*>::iterator> waiting_;
};

class Server {
 public:
  Server(ssl::context* tls, std::chrono::milliseconds deadline) : tls_(tls), deadline_(deadline) {}

  bool Listen(const tcp::endpoint& endpoint, std::string* error);
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Serves `site` until SIGINT or SIGTERM, then answers the requests already
  // running (for up to kStopGrace) and returns.
  void Run(const Site& site);

  const Site& site() const { return *site_; }
  asio::thread_pool& pool() { return pool_; }
  std::chrono::milliseconds deadline() const { return deadline_; }
  bool stopping() const { return stopping_; }
  void Release(const asio::ip::address& client);
  std::list<Slot*>& waiting() { return waiting_; }

 private:
  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void Stop();

  const Site* site_ = nullptr;
  ssl::context* tls_;
  const std::chrono::milliseconds deadline_;
  // The I/O thread alone touches these.
  int connections_ = 0;
  std::map<asio::ip::address, int> perClient_;
  std::list<Slot*> waiting_;  // oldest first
  bool stopping_ = false;
  bool ended_ = false;  // the I/O context has stopped running
  long refused_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_;
  // Destroyed in reverse: connections left in the pool's queue or the I/O
  // queue close their sockets while the I/O context still exists.
  asio::io_context io_;
  asio::thread_pool pool_{kWorkers};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer retry_{io_};
  asio::steady_timer stopTimer_{io_};
  asio::signal_set signals_{io_, SIGINT, SIGTERM};
};

Slot::~Slot() {
  Busy();
  server_.Release(client_);
}

void Slot::Waiting(std::function<void()> close) {
  if (waiting_) return;
  close_ = std::move(close);
  waiting_ = server_.waiting().insert(server_.waiting().end(), this);
}

void Slot::Busy() {
  if (!waiting_) return;
  server_.waiting().erase(*waiting_);
  waiting_.reset();
}

void Slot::Evict() {
  Busy();
  close_();
}

// A strict reading of the headers that the HTTP parser lets through:
// repeated or listed lengths, transfer codings other than chunked, repeated
// headers that decide where a request goes or who sent it.
bool HeaderProblem(const http::request_parser<http::string_body>& parser, Response* refusal) {
  const auto& req = parser.get();
  const char* problem = nullptr;
  if (req.version() != 10 && req.version() != 11) {
    problem = "only HTTP/1.0 and HTTP/1.1 are served";
  } else if (req.count(http::field::content_length) > 1 ||
             req[http::field::content_length].find(',') != beast::string_view::npos) {
    problem = "Content-Length given more than once";
  } else if (req.count(http::field::transfer_encoding) > 0 &&
             !beast::iequals(req[http::field::transfer_encoding], "chunked")) {
    problem = "the only transfer coding served is chunked";
  } else {
    for (http::field f : {http::field::host, http::field::origin, http::field::authorization,
                          http::field::content_type, http::field::expect}) {
      if (req.count(f) > 1) problem = "a header that must appear once appears twice";
    }
  }
  if (problem == nullptr && req.count(http::field::expect) > 0 &&
      !beast::iequals(req[http::field::expect], "100-continue")) {
    *refusal = Refusal(417, "the only expectation served is 100-continue");
    return true;
  }
  if (problem != nullptr) *refusal = Refusal(400, problem);
  return problem != nullptr;
}

Request ToRequest(const http::request<http::string_body>& req) {
  Request out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.host = std::string(req[http::field::host]);
  out.origin = std::string(req[http::field::origin]);
  out.hasOrigin = req.count(http::field::origin) > 0;
  out.authorization = std::string(req[http::field::authorization]);
  out.contentType = std::string(req[http::field::content_type]);
  return out;
}

// Parse errors the client should hear about (anything else: the client went
// away or took too long, and there is no one to answer).
bool Answerable(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same<Stream, beast::tcp_stream>::value;

 public:
  Session(Server& server, Stream stream, std::unique_ptr<Slot> slot, std::string peer)
      : server_(server),
        stream_(std::move(stream)),
        slot_(std::move(slot)),
        peer_(std::move(peer)) {}

  void Start() {
    // Closing the socket ends whatever the connection waits for; its handler
    // then finds the error and no one to answer.
    slot_->Waiting([this] { Lowest().close(); });
    if constexpr (kTls) {
      Lowest().expires_after(server_.deadline());
      stream_.async_handshake(ssl::stream_base::server, [self = Self()](const error_code& ec) {
        if (!ec) self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

 private:
  std::shared_ptr<Session> Self() { return this->shared_from_this(); }
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHeader() {
    if (server_.stopping()) return Close();
    slot_->Waiting([this] { Lowest().close(); });
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kMaxRequestBody);
    request_ = Request();
    Lowest().expires_after(server_.deadline());
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const error_code& ec) {
    if (ec) return Fail(ec);
    request_ = ToRequest(parser_->get());
    Response refusal;
    if (HeaderProblem(*parser_, &refusal) ||
        !server_.site().Screen(request_, &dispatch_, &refusal)) {
      // A body left unread cannot be skipped safely: the connection ends.
      return Send(std::move(refusal), !parser_->is_done() || !parser_->get().keep_alive());
    }
    // Only a POST takes a body: any other is refused before it is read, so
    // that no one can make the server buffer a body it has no use for.
    if (parser_->get().method() != http::verb::post && !parser_->is_done()) {
      return Send(Refusal(400, "only a POST request takes a body"), true);
    }
    if (parser_->get().count(http::field::expect) > 0 && !parser_->is_done()) {
      continue_.emplace(http::status::continue_, parser_->get().version());
      return http::async_write(stream_, *continue_, [self = Self()](const error_code& ec, size_t) {
        if (!ec) self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](const error_code& ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(const error_code& ec) {
    if (ec) return Fail(ec);
    // From here on the request is answered, also when the server stops.
    slot_->Busy();
    // The module may take its time; the deadline starts again for the answer.
    Lowest().expires_never();
    request_.body = std::move(parser_->get().body());
    asio::post(server_.pool(), [self = Self()]() mutable {
      Response res;
      try {
        res = self->server_.site().Answer(self->dispatch_, self->request_);
      } catch (const std::exception& e) {
        LogLine(std::string("internal error: ") + e.what());
        res = Refusal(500, "internal error");
      }
      // The connection goes back to the I/O thread whole: this thread keeps
      // no reference, so the connection never ends here.
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), res = std::move(res)]() mutable {
        self->Send(std::move(res), !self->parser_->get().keep_alive());
      });
    });
  }

  void Fail(const error_code& ec) {
    if (request_.method.empty() && parser_->is_header_done()) request_ = ToRequest(parser_->get());
    if (ec == http::error::body_limit) {
      return Send(Refusal(413, "request body larger than 1 MiB"), true);
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return Send(Refusal(431, "request header larger than 16 KiB"), true);
    }
    if (Answerable(ec)) return Send(Refusal(400, "malformed request: " + ec.message()), true);
    // Timed out, closed or reset: no one to answer.
  }

  void Send(Response res, bool close) {
    slot_->Busy();
    close = close || server_.stopping();
    response_.emplace();
    response_->result(res.status);
    response_->version(request_.method.empty() ? 11 : parser_->get().version());
    response_->set(http::field::content_type, res.contentType);
    for (const auto& header : kSecurityHeaders) response_->set(header.first, header.second);
    for (const auto& header : res.headers) response_->set(header.first, header.second);
    response_->body() = std::move(res.body);
    response_->keep_alive(!close);
    response_->prepare_payload();
    if (request_.method == "HEAD") response_->body().clear();  // the length stays
    const std::string& target = request_.target;
    LogLine(peer_ + " " + (request_.method.empty() ? "-" : request_.method) + " " +
            (target.empty() ? "-" : target.substr(0, 256)) + " " + std::to_string(res.status));
    Lowest().expires_after(server_.deadline());
    http::async_write(stream_, *response_, [self = Self(), close](const error_code& ec, size_t) {
      if (ec) return;
      if (close) return self->Close();
      self->ReadHeader();
    });
  }

  // Ends the connection after a last answer: says so to the client, then
  // reads and drops what it still sends for a moment, so that unread request
  // bytes do not make the kernel reset the connection over the answer.
  void Close() {
    Lowest().expires_after(kLingerTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = Self()](const error_code&) {});
    } else {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = Self()](const error_code& ec, size_t) {
      if (!ec) self->Drain();
    });
  }

  Server& server_;
  Stream stream_;
  std::unique_ptr<Slot> slot_;
  std::string peer_;
  beast::flat_buffer buffer_{kHeaderLimit + 64 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> response_;
  Request request_;
  Dispatch dispatch_;
  char drain_[4096];
};

bool Server::Listen(const tcp::endpoint& endpoint, std::string* error) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) *error = ec.message();
  return !ec;
}

void Server::Run(const Site& site) {
  site_ = &site;
  signals_.async_wait([this](const error_code& ec, int) {
    if (!ec) Stop();
  });
  Accept();
  io_.run();
  ended_ = true;
  // Past the grace time: a module call under way still runs to its end (a
  // save commits or not as it would have), its answer is dropped.
  pool_.stop();
  pool_.join();
}

// No new connections or requests; connections waiting for one are closed,
// requests already read are answered. The I/O context runs out of work when
// the last connection ends, or is stopped after kStopGrace.
void Server::Stop() {
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  while (!waiting_.empty()) waiting_.front()->Evict();
  if (connections_ == 0) return;
  stopTimer_.expires_after(kStopGrace);
  stopTimer_.async_wait([this](const error_code& ec) {
    if (ec) return;
    LogLine("stopping with " + std::to_string(connections_) + " connections not done");
    io_.stop();
  });
}

void Server::Release(const asio::ip::address& client) {
  --connections_;
  auto it = perClient_.find(client);
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
  if (stopping_ && connections_ == 0 && !ended_) stopTimer_.cancel();
}

void Server::Accept() {
  acceptor_.async_accept(
      [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || stopping_) return;
  if (ec) {
    // Out of descriptors: wait for connections to end instead of spinning.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const error_code& e) {
      if (!e) Accept();
    });
    return;
  }
  error_code peerError;
  asio::ip::address address = socket.remote_endpoint(peerError).address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = ClientOf(address);
  const asio::ip::address client = ClientOf(address);
  auto counted = perClient_.find(client);
  const int mine = counted == perClient_.end() ? 0 : counted->second;
  if (peerError || mine >= kMaxPerClient || (connections_ >= kMaxConnections && waiting_.empty())) {
    ++refused_;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRefusalLog_ >= std::chrono::seconds(10)) {
      LogLine("connection limit reached (" + std::to_string(kMaxConnections) + " in all, " +
              std::to_string(kMaxPerClient) + " per client): " + std::to_string(refused_) +
              " connections refused so far");
      lastRefusalLog_ = now;
    }
    Accept();
    return;  // the socket closes here
  }
  // Its count goes down when its handler has run, soon after.
  if (connections_ >= kMaxConnections) waiting_.front()->Evict();
  ++connections_;
  ++perClient_[client];
  std::unique_ptr<Slot> slot(new Slot(*this, client));
  const std::string peer = address.to_string();
  if (tls_ != nullptr) {
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls_),
                                         std::move(slot), peer)
        ->Start();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)),
                                                 std::move(slot), peer)
        ->Start();
  }
  Accept();
}

// A host as it appears in a URL or a Host header: IPv6 addresses in brackets.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The Host values that name this server: the listening address as given and
// as resolved (unless it is a wildcard), localhost on loopback, and every
// --host-name, each with the port (and without it on the scheme's default
// port).
std::vector<std::string> HostNames(const ServeOptions& options, const asio::ip::address& address,
                                   unsigned short port, bool tls) {
  std::vector<std::string> bare;
  if (!address.is_unspecified()) {
    bare = {UrlHost(options.listen.host), UrlHost(address.to_string())};
  }
  if (address.is_loopback()) bare.push_back("localhost");
  for (const std::string& name : options.hostNames) bare.push_back(name);
  std::vector<std::string> names;
  const bool defaultPort = port == (tls ? 443 : 80);
  for (const std::string& name : bare) {
    names.push_back(orvi::Lower(name) + ":" + std::to_string(port));
    if (defaultPort) names.push_back(orvi::Lower(name));
  }
  return names;
}

int Fail(const std::string& message) {
  std::cerr << "tcapi: " << OneLine(message) << std::endl;
  return 2;
}

// TCAPI_REQUEST_DEADLINE_MS, when it shortens the deadline (to no less than
// 100 ms); kRequestDeadline otherwise.
std::chrono::milliseconds RequestDeadline() {
  const char* text = getenv("TCAPI_REQUEST_DEADLINE_MS");
  if (text == nullptr) return kRequestDeadline;
  char* end = nullptr;
  const long ms = strtol(text, &end, 10);
  if (end == text || *end != '\0' || ms < 100 || ms > kRequestDeadline.count()) {
    return kRequestDeadline;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

bool ParseListen(const std::string& text, ListenAddress* address, std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--listen: expected [ADDRESS]:PORT, got " + OneLine(text);
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "--listen: expected HOST:PORT, got " + OneLine(text);
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      *error = "--listen: write an IPv6 address in brackets, as [::1]:8080";
      return false;
    }
  }
  if (host.empty()) {
    *error = "--listen: no host in " + OneLine(text);
    return false;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    *error = "--listen: port must be a number from 0 to 65535, got " + OneLine(port);
    return false;
  }
  address->host = host;
  address->port = std::stoi(port);
  return true;
}

int Serve(const Module& module, const ServeOptions& options) {
  const std::string where = options.listen.host + ":" + std::to_string(options.listen.port);
  // The address to bind: a literal, or the first address a name resolves to.
  error_code ec;
  asio::ip::address address = asio::ip::make_address(options.listen.host, ec);
  if (ec) {
    asio::io_context resolverContext;
    tcp::resolver resolver(resolverContext);
    auto results = resolver.resolve(options.listen.host, "", ec);
    if (ec || results.empty()) return Fail("cannot listen on " + where + " (no such address)");
    // IPv4 first: "localhost" often resolves to ::1 too, which may be disabled.
    address = results.begin()->endpoint().address();
    for (const auto& result : results) {
      if (result.endpoint().address().is_v4()) {
        address = result.endpoint().address();
        break;
      }
    }
  }
  if (!address.is_loopback() && options.tokenFile.empty()) {
    return Fail("--listen " + where +
                " is not a loopback address: give --token-file FILE to serve it");
  }
  // Clients never name a wildcard: the address to print and to accept in
  // Host headers has to come from --host-name.
  if (address.is_unspecified() && options.hostNames.empty()) {
    return Fail("--listen " + where +
                " is a wildcard address: give the address clients use, or --host-name NAME");
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }

  SiteConfig config;
  std::string error;
  const bool tokenOk = options.tokenFile.empty()
                           ? RandomToken(&config.token, &error)
                           : LoadOrCreateToken(options.tokenFile, &config.token, &error);
  if (!tokenOk) return Fail(error);

  std::unique_ptr<ssl::context> tls;
  if (!options.tlsCert.empty()) {
    if (!CheckSecretFile("TLS key", options.tlsKey, &error)) return Fail(error);
    try {
      tls.reset(new ssl::context(ssl::context::tls_server));
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->use_certificate_chain_file(options.tlsCert);
      tls->use_private_key_file(options.tlsKey, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      return Fail("cannot use --tls-cert " + options.tlsCert + " with --tls-key " + options.tlsKey +
                  ": " + e.what());
    }
  }

  // One malloc arena for all threads: with one per worker the resident size
  // grows by megabytes for no gain on a server this lightly loaded.
  mallopt(M_ARENA_MAX, 1);
  Server server(tls.get(), RequestDeadline());
  if (!server.Listen(tcp::endpoint(address, static_cast<unsigned short>(options.listen.port)),
                     &error)) {
    return Fail("cannot listen on " + where + " (" + error + ")");
  }
  const unsigned short port = server.port();
  // Their own threads, so that a repair or a trial's end never waits for a
  // request, nor a request for them; both stop after the server.
  RuleKeeper keeper(std::chrono::seconds(options.checkInterval));
  TrialSaves trials(module, TrialSaves::DefaultFile());
  keeper.Start();
  trials.Start();
  config.services = HostServices{&keeper, &trials};
  config.hostNames = HostNames(options, address, port, tls != nullptr);
  config.scheme = tls ? "https" : "http";
  config.wwwDir = options.wwwDir;
  Site site(module, config);

  const std::string url =
      config.scheme + "://" +
      UrlHost(address.is_unspecified() ? options.hostNames.front() : options.listen.host) + ":" +
      std::to_string(port) + "/";
  std::cout << "tcapi: module " << module.path() << ", root " << options.rootShown << ", page "
            << (site.HasPage() ? options.wwwDir : "not installed (" + options.wwwDir + ")") << "\n";
  // A kept token is not written where others may read it (under a service
  // manager standard output is the system journal): its file is named
  // instead. A token made for this run is of no use anywhere else.
  if (options.tokenFile.empty() || isatty(STDOUT_FILENO) == 1) {
    std::cout << "tcapi: open " << url << "#token=" << config.token << std::endl;
  } else {
    std::cout << "tcapi: open " << url << " with the token in " << OneLine(options.tokenFile)
              << std::endl;
  }
  server.Run(site);
  std::cerr << "tcapi: stopped" << std::endl;
  return 0;
}

}  // namespace tcapi
