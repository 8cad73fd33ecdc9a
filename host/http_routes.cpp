/*
 * Turns an HTTP request for the tcapi web server into a JSON or file Response in two steps.
 * Site::Screen checks the Host and Origin headers, splits the target into path and query, and
 * either fills a Dispatch or returns a ready refusal; static files need no token, while everything
 * under /api needs the bearer token. Site::Answer then carries out the Dispatch: the list of
 * module methods, a module call through ParseParams and Invoke, a host endpoint through HostApi,
 * or a file under the page directory opened once by the constructor.
 */
#include "http_routes.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "access.h"
#include "ascii_case.h"
#include "orvi_root.h"

namespace tcapi {

namespace {

// Static files are small; a larger one is not the page's.
const off_t kMaxStaticFile = 16 << 20;

const char kBuiltInPage[] =
    "<!doctype html>\n<html lang=\"en\">\n<meta charset=\"utf-8\">\n<title>tcapi</title>\n"
    "<h1>tcapi is running</h1>\n<p>The rule editor page is not installed beside this tcapi "
    "(give its directory with --www). The web API answers under <code>/api</code>.</p>\n"
    "</html>\n";

// Only spaces and tabs are trimmed; an all-blank text gives "".
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

Response JsonResponse(int status, const Json::Value& body) {
  Response res;
  res.status = status;
  // The trailing newline ends the body; no-store keeps API answers out of caches.
  res.body = CompactJson(body) + "\n";
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

Response NotAllowed(const char* allow) {
  Response res = Refusal(405, "method not allowed here");
  res.headers.emplace_back("Allow", allow);
  return res;
}

// "application/json", with any parameters (charset=utf-8) after it.
bool IsJsonType(const std::string& contentType) {
  // Everything before the first ';' is trimmed, lowercased and compared whole: "Application/JSON ;
  // charset=utf-8" passes, "application/json-patch+json" does not.
  return orvi::Lower(Trim(contentType.substr(0, contentType.find(';')))) == "application/json";
}

// "Bearer <token>", the scheme in any case.
bool Authorized(const std::string& header, const std::string& token) {
  const size_t space = header.find(' ');
  // A header with no space, such as "Bearer" alone, is refused.
  if (space == std::string::npos || orvi::Lower(header.substr(0, space)) != "bearer") return false;
  return SameSecret(Trim(header.substr(space + 1)), token);
}

// A version in a path: decimal digits of an int32_t, nothing else.
bool ParseVersion(const std::string& text, int32_t* version) {
  // At most 10 digits keeps stoll within range; the check below then refuses "2147483648", and
  // leading zeros pass, so "007" is version 7.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long long value = std::stoll(text);
  if (value > INT32_MAX) return false;
  *version = static_cast<int32_t>(value);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = orvi::Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      *out += ' ';
    } else if (text[i] != '%') {
      *out += text[i];
    } else {
      // hi is read only when two more characters follow and lo only when hi was a hex digit, so
      // "%4" and "%zz" both end with lo below 0.
      int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
      int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
      // "%00" is refused so that no NUL enters a name or value.
      if (lo < 0 || (hi == 0 && lo == 0)) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return true;
}

// "a=1&b=x%20y" into names and values; false on a bad escape, a NUL or a
// name given twice.
bool DecodeQuery(const std::string& query, std::map<std::string, std::string>* out,
                 std::string* error) {
  size_t start = 0;
  // The `<=` visits the piece after the last '&'; empty pieces from "&&" or a trailing '&' are
  // skipped.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name, value;
    // A piece with no '=' is a name with an empty value: "a&b=2" gives a="" and b="2".
    if (!Unescape(piece.substr(0, eq), &name) ||
        !Unescape(eq == std::string::npos ? "" : piece.substr(eq + 1), &value)) {
      *error = "malformed query string";
      return false;
    }
    // emplace fails on a repeated name, so "a=1&a=2" is refused rather than keeping one value.
    if (!out->emplace(name, value).second) {
      *error = "query parameter " + OneLine(name) + " given twice";
      return false;
    }
  }
  return true;
}

// The file a static path names, relative to the page's directory: "" when
// the path could leave it or is not plain (no "..", ".", empty parts,
// escapes or backslashes).
std::string StaticPath(const std::string& path) {
  std::string file = path.substr(1);
  // "/" and any path ending in '/' name an index.html: "/docs/" becomes "docs/index.html".
  if (file.empty() || file.back() == '/') file += "index.html";
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string::npos) end = file.size();
    const std::string part = file.substr(start, end - start);
    // Empty parts catch "a//b" as well as a leading slash.
    if (part.empty() || part == "." || part == "..") return "";
    start = end + 1;
  }
  for (char c : file) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The path is checked undecoded, so "%2e%2e" is refused here rather than read.
    if (u <= ' ' || u >= 0x7f || c == '%' || c == '\\') return "";
  }
  return file;
}

const char* ContentType(const std::string& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"}};
  for (const auto& type : kTypes) {
    const size_t n = strlen(type.first);
    // The name must be longer than the suffix, so a file named just ".css" is served as
    // application/octet-stream.
    if (file.size() > n && file.compare(file.size() - n, n, type.first) == 0) return type.second;
  }
  return "application/octet-stream";
}

// Opens `file` under the directory dirFd without leaving it: one component at
// a time, no "." or "..", and no symbolic link followed (the page has none).
// openat2's RESOLVE_BENEATH would do the same, but appliance kernels older
// than 5.6 and user-mode emulators lack it.
int OpenBeneath(int dirFd, const std::string& file) {
  int fd = -1;
  for (size_t start = 0;;) {
    const size_t slash = file.find('/', start);
    // For the last part the length is npos, which takes the rest of the string.
    const std::string part = file.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      if (fd >= 0) close(fd);
      return -1;
    }
    const bool last = slash == std::string::npos;
    const int flags =
        O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY);
    const int next = openat(fd >= 0 ? fd : dirFd, part.c_str(), flags);
    // The previous directory is closed once the next step is tried, so no descriptor but the
    // returned one outlives the call.
    if (fd >= 0) close(fd);
    if (next < 0 || last) return next;
    fd = next;
    start = slash + 1;
  }
}

}  // namespace

Response Refusal(int status, const std::string& message) {
  Json::Value out(Json::objectValue);
  out["success"] = false;
  out["error"]["message"] = message;
  return JsonResponse(status, out);
}

Site::Site(const Module& module, SiteConfig config)
    : module_(module), hostApi_(module, config.services), config_(std::move(config)) {
  // A failed open leaves wwwFd_ negative, and StaticFile then serves only the built-in page.
  wwwFd_ = open(config_.wwwDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Site::~Site() {
  if (wwwFd_ >= 0) close(wwwFd_);
}

bool Site::Screen(const Request& request, Dispatch* dispatch, Response* refusal) const {
  bool known = false;
  const std::string host = orvi::Lower(request.host);
  // The Host header is lowercased before the exact comparison; a Host with a port,
  // "router.lan:8080", matches only a name listed with that port.
  for (const std::string& name : config_.hostNames) known = known || name == host;
  // A page on another site reaching this server by DNS rebinding names its own host.
  if (!known) {
    *refusal = Refusal(421, "the Host header does not name this server (see --host-name)");
    return false;
  }
  if (request.hasOrigin && orvi::Lower(request.origin) != config_.scheme + "://" + host) {
    *refusal = Refusal(403, "requests from another origin are refused");
    return false;
  }
  const size_t question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? "" : request.target.substr(question + 1);
  if (path.empty() || path[0] != '/') {
    *refusal = Refusal(400, "the request target must be a path");
    return false;
  }
  // HEAD is answered as GET, without the body, wherever GET is.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";

  // Anything outside "/api" and "/api/..." is a static path served without a token; "/apix" counts
  // as static.
  if (path != "/api" && path.compare(0, 5, "/api/") != 0) {
    if (!get) return *refusal = NotAllowed("GET, HEAD"), false;
    dispatch->kind = Dispatch::kStatic;
    dispatch->path = StaticPath(path);
    if (dispatch->path.empty()) return *refusal = Refusal(404, "no such file"), false;
    return true;
  }
  if (!Authorized(request.authorization, config_.token)) {
    *refusal = Refusal(401, "a valid token is needed: Authorization: Bearer <token>");
    refusal->headers.emplace_back("WWW-Authenticate", "Bearer");
    return false;
  }
  if (path == "/api") {
    if (!get) return *refusal = NotAllowed("GET, HEAD"), false;
    dispatch->kind = Dispatch::kList;
    return true;
  }
  if (path.compare(0, 10, "/api/host/") == 0) {
    const std::string name = path.substr(10);
    const std::string allow = HostApi::Allow(name);
    if (allow.empty()) return *refusal = Refusal(404, "no host endpoint " + OneLine(name)), false;
    // Allow gives "POST" or "GET, HEAD", so each host endpoint takes POST only or GET and HEAD
    // only.
    if (!(allow == "POST" ? post : get)) return *refusal = NotAllowed(allow.c_str()), false;
    if (post && !IsJsonType(request.contentType)) {
      *refusal = Refusal(415, "the body must be Content-Type: application/json");
      return false;
    }
    dispatch->kind = Dispatch::kHost;
    dispatch->path = name;
    dispatch->query = query;
    return true;
  }
  // /api/<API>/<version>/<method>
  const std::string rest = path.substr(5);
  const size_t a = rest.find('/');
  const size_t b = a == std::string::npos ? a : rest.find('/', a + 1);
  // "/api/tc/1/save" gives rest "tc/1/save", a=2, b=4: api "tc", version "1", method "save";
  // "tc//save", "tc/1/" and "tc/1/save/x" are refused.
  if (b == std::string::npos || a == 0 || b == a + 1 || b + 1 == rest.size() ||
      rest.find('/', b + 1) != std::string::npos) {
    *refusal = Refusal(404, "no such path");
    return false;
  }
  const std::string api = rest.substr(0, a);
  const std::string versionText = rest.substr(a + 1, b - a - 1);
  const std::string method = rest.substr(b + 1);
  int32_t version = 0;
  if (!ParseVersion(versionText, &version)) {
    *refusal = Refusal(404, "unknown version " + OneLine(versionText) + " of API " + OneLine(api));
    return false;
  }
  // The lookup comes before the method check, so an unknown method is 404 whatever the HTTP
  // method, and a known one asked with GET is 405.
  LookupResult found = module_.Find(api, version, method, &dispatch->method);
  if (found != LookupResult::kFound) {
    *refusal = Refusal(404, Module::LookupMessage(found, api, version, method));
    return false;
  }
  if (!post) return *refusal = NotAllowed("POST"), false;
  if (!IsJsonType(request.contentType)) {
    *refusal = Refusal(415, "the body must be Content-Type: application/json");
    return false;
  }
  dispatch->kind = Dispatch::kModule;
  return true;
}

Response Site::Answer(const Dispatch& dispatch, const Request& request) const {
  switch (dispatch.kind) {
    case Dispatch::kList: {
      Json::Value methods(Json::arrayValue);
      for (const Route& route : module_.routes()) {
        Json::Value row(Json::objectValue);
        row["api"] = route.api;
        row["version"] = route.version;
        row["method"] = route.method;
        methods.append(row);
      }
      Json::Value out(Json::objectValue);
      out["success"] = true;
      out["data"]["methods"] = methods;
      return JsonResponse(200, out);
    }
    case Dispatch::kModule: {
      Json::Value params;
      std::string error;
      if (!ParseParams(request.body, &params, &error)) return Refusal(400, error);
      Outcome outcome = Invoke(*dispatch.method, params);
      if (outcome.kind == Outcome::kInternalError) {
        // An internal error is logged with its API and method before the 500.
        LogLine(dispatch.method->api + " " + dispatch.method->method + ": " + outcome.message);
        return Refusal(500, outcome.message);
      }
      return JsonResponse(200, outcome.answer);
    }
    case Dispatch::kHost: {
      HostRequest host;
      host.method = request.method == "HEAD" ? "GET" : request.method;
      host.name = dispatch.path;
      std::string error;
      if (!DecodeQuery(dispatch.query, &host.query, &error)) return Refusal(400, error);
      // Only a POST body is parsed; for GET the body stays null.
      if (request.method == "POST" && !ParseParams(request.body, &host.body, &error)) {
        return Refusal(400, error);
      }
      HostAnswer answer = hostApi_.Handle(host);
      Response res = JsonResponse(answer.status, answer.body);
      if (!answer.allow.empty()) res.headers.emplace_back("Allow", answer.allow);
      return res;
    }
    case Dispatch::kStatic:
      // Static dispatch leaves the switch and reaches StaticFile below.
      break;
  }
  return StaticFile(dispatch);
}

Response Site::StaticFile(const Dispatch& dispatch) const {
  Response res;
  res.headers.emplace_back("Cache-Control", "no-cache");
  if (wwwFd_ < 0) {
    // Without a page directory only index.html, which "/" also names, gets the built-in page; any
    // other path is 404 naming the directory.
    if (dispatch.path != "index.html") {
      return Refusal(404, "no page is installed: " + config_.wwwDir + " does not exist");
    }
    res.contentType = "text/html; charset=utf-8";
    res.body = kBuiltInPage;
    return res;
  }
  orvi::FdCloser fd(OpenBeneath(wwwFd_, dispatch.path));
  struct stat st;
  // A failed open, a directory, a FIFO or a file over 16 MiB all give the same 404.
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStaticFile) {
    return Refusal(404, "no such file");
  }
  // The buffer is sized from fstat; a file that shrinks while being read ends with a zero read and
  // a 500.
  res.body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < res.body.size()) {
    ssize_t n = read(fd.fd, &res.body[got], res.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Refusal(500, "cannot read the file");
    got += static_cast<size_t>(n);
  }
  res.contentType = ContentType(dispatch.path);
  return res;
}

}  // namespace tcapi
