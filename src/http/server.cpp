#include "http/server.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <set>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/files.h"
#include "base/mutex.h"
#include "http/answers.h"
#include "http/connection.h"
#include "http/cross_site.h"
#include "http/listener.h"

namespace qelva {
namespace {

// Matches every path, line breaks included.
constexpr const char* kAnyPath = "[\\s\\S]*";

}  // namespace

// httplib parses requests and writes answers; this class owns the listening socket, the
// connections (one thread each, no time limits) and the hand-over to the guard and the
// router.
class Server::Impl final : public httplib::Server {
 public:
  Impl(Router router, std::vector<std::string> allowed, AccessGuard* access)
      : router_(std::move(router)), allowed_(std::move(allowed)), access_(access) {
    new_task_queue = [] { return connection::MakeThreadPerTask().release(); };
    // Zero means no time limit on the accepted sockets.
    set_read_timeout(0, 0);
    set_write_timeout(0, 0);
    // Connections stay open as long as the client wants; these values only reach the
    // Keep-Alive header.
    set_keep_alive_timeout(3600);
    set_keep_alive_max_count(1000000);

    // Methods that httplib has no handler table for (TRACE, CONNECT) are answered here;
    // the others go through the tables below so that their bodies are read first.
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      static const std::set<std::string> kTabled = {"GET",   "HEAD",   "POST",   "PUT",
                                                    "PATCH", "DELETE", "OPTIONS"};
      if (kTabled.contains(req.method)) return HandlerResponse::Unhandled;
      Answer(req, res);
      return HandlerResponse::Handled;
    });
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
      Answer(req, res);
    };
    const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      AnswerWithBody(req, res, reader);
    };
    Get(kAnyPath, plain);  // GET and HEAD
    Options(kAnyPath, plain);
    Post(kAnyPath, with_body);
    Put(kAnyPath, with_body);
    Patch(kAnyPath, with_body);
    Delete(kAnyPath, with_body);
    set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "internal error";
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          WriteError(res, 500, what);
        });
  }

  ~Impl() override {
    Stop();
    MutexLock lock(mu_);
    served_.wait(lock, [&]() REQUIRES(mu_) { return !serving_; });
  }

  Result<int> Bind(std::string_view host, std::string_view port) {
    const std::string address = std::string(host) + ":" + std::string(port);
    std::string host_part;
    std::string port_part;
    std::string why;
    if (!listener::SplitHostPort(address, host_part, port_part, why)) {
      return Fail("listen tcp: address " + address + ": " + why);
    }
    auto port_number = listener::LookupPort(port_part);
    if (!port_number) return Fail("listen tcp: " + port_number.error().message);
    auto addr = listener::ResolveListenAddress(host_part, *port_number);
    if (!addr) return Fail("listen tcp: " + addr.error().message);
    auto fd = listener::OpenListener(*addr);
    if (!fd) return std::unexpected(fd.error());
    MutexLock lock(mu_);
    if (stopping_ || svr_sock_ != INVALID_SOCKET) {
      return Fail("listen tcp " + addr->text + ": server already bound or stopped");
    }
    const int bound = listener::BoundPort(fd->get());
    svr_sock_ = fd->release();
    listen_host_ = host_part;
    address_ = addr->text;
    return bound;
  }

  Status Serve() {
    {
      MutexLock lock(mu_);
      if (stopping_) return {};
      if (svr_sock_ == INVALID_SOCKET) return Fail("http: Serve called before Bind");
      serving_ = true;
    }
    const bool ok = listen_after_bind();
    const int err = errno;
    Status result;
    MutexLock lock(mu_);
    if (!ok && !stopping_) {
      // httplib closed the listener itself.
      svr_sock_ = INVALID_SOCKET;
      result = Fail("accept tcp " + address_ + ": " + SystemErrorText(err), ErrorKind::kIo);
    }
    serving_ = false;
    served_.notify_all();
    return result;
  }

  void Stop() {
    MutexLock lock(mu_);
    stopping_ = true;
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
    if (listening != INVALID_SOCKET) {
      ::shutdown(listening, SHUT_RDWR);
      ::close(listening);
    }
  }

 private:
  // One connection: requests one after another until the client closes, a request
  // cannot be read, or the server stops.
  bool process_and_close_socket(socket_t sock) override {
    // An answer is written in parts (head, then body); with Nagle's algorithm the later
    // part would wait for the client's delayed acknowledgement, about 40 ms per answer
    // on a kept-alive connection.
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      MutexLock lock(mu_);
      if (stopping_) ::shutdown(sock, SHUT_RDWR);
      connections_.insert(sock);
    }
    connection::ConnectionStream stream(sock);
    connection::ConnectionState state;
    const connection::ConnectionState::Scope current(state);
    for (;;) {
      state.Reset();
      bool prepared = false;
      bool client_closes = false;
      const bool ok = process_request(stream, /*close_connection=*/false, client_closes,
                                      [&](httplib::Request& req) {
                                        prepared = true;
                                        connection::PrepareRequest(req, state);
                                      });
      // A request that never reached routing was malformed: the stream cannot be trusted.
      if (!ok || client_closes || !prepared || state.ClosesAfterAnswer()) break;
    }
    {
      MutexLock lock(mu_);
      connections_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void AnswerWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) {
    httplib::Request full = req;
    bool ok;
    if (req.is_multipart_form_data()) {
      httplib::MultipartFormData* part = nullptr;
      ok = reader(
          [&](const httplib::MultipartFormData& header) {
            part = &full.files.emplace(header.name, header)->second;
            return true;
          },
          [&](const char* data, size_t size) {
            if (part != nullptr) part->content.append(data, size);
            return true;
          });
    } else {
      ok = reader([&](const char* data, size_t size) {
        full.body.append(data, size);
        return true;
      });
    }
    if (!ok) {
      if (auto* state = connection::ConnectionState::Current()) state->CloseAfterAnswer();
      if (res.status < 400) res.status = 400;
      return;
    }
    Answer(full, res);
  }

  void Answer(const httplib::Request& req, httplib::Response& res) const {
    if (RefuseCrossSite(req.path, req.headers, listen_host_, allowed_)) {
      WriteError(res, 403, kCrossSiteText);
      return;
    }
    if (access_ != nullptr && access_->Refuse(req, res)) return;
    router_.Dispatch(req, res);
  }

  const Router router_;
  const std::vector<std::string> allowed_;
  AccessGuard* const access_;  // not owned; may be null
  // Set by Bind before serving starts, read by request threads afterwards.
  std::string listen_host_;
  std::string address_;

  Mutex mu_;
  std::set<int> connections_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  std::condition_variable_any served_;
};

Server::Server(Router router, std::string_view allowed_origins, AccessGuard* access)
    : impl_(std::make_unique<Impl>(std::move(router), ParseAllowedOrigins(allowed_origins),
                                   access)) {}

Server::~Server() = default;

Result<int> Server::Bind(std::string_view host, std::string_view port) {
  return impl_->Bind(host, port);
}

Status Server::Serve() { return impl_->Serve(); }

Status Server::Listen(std::string_view host, std::string_view port) {
  auto bound = impl_->Bind(host, port);
  if (!bound) return std::unexpected(bound.error());
  return impl_->Serve();
}

void Server::Stop() { impl_->Stop(); }

}  // namespace qelva
