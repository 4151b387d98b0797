// A tiny HTTP/1.0 server on 127.0.0.1 (an ephemeral port) for tests of code that downloads:
// each path is answered by a handler the test registers. It listens on the loopback address
// only, serves one connection at a time on its own thread, and stops (closing every connection
// it still holds) when destroyed.
//
// URL sessions speak plain http to loopback only in a test run that asks for it, so a program
// that includes this header is one: IS_TESTING=1 and KV_TEST_ALLOW_LOOPBACK_HTTP=1 are set before
// main runs, and with them before any session is made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline const bool kLoopbackHTTPAllowed = [] {
  ::setenv("IS_TESTING", "1", 1);
  ::setenv("KV_TEST_ALLOW_LOOPBACK_HTTP", "1", 1);
  return true;
}();

/// Sets (or with null, removes) an environment variable while it lives; sessions read the test
/// switches when they are made.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LoopbackHTTPServer {
 public:
  /// What a handler does with a connection: writes `response` (and the repeated body); with
  /// `hold` it then keeps the connection open without another byte until the server stops.
  struct Reply {
    std::string response;  // raw bytes written after the request was read
    bool hold = false;
    size_t repeatBody = 0;  // when set, `response` is a header block followed by this many 'x' bytes
    /// When set, the repeated body goes out one byte per interval (until the client hangs up).
    std::chrono::milliseconds trickle{0};
  };

  LoopbackHTTPServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe(stopPipe_) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHTTPServer() {
    char byte = 0;
    (void)!::write(stopPipe_[1], &byte, 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  void on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  [[nodiscard]] int port() const { return port_; }

  /// "http://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  [[nodiscard]] int requestCount() const { return requests_.load(); }
  /// The last request's bytes as received: request line, header fields and body.
  [[nodiscard]] std::string lastRequest() {
    std::lock_guard lock(mutex_);
    return lastRequest_;
  }

  static Reply ok(const std::string& body, const std::string& contentType = "application/octet-stream") {
    return {"HTTP/1.0 200 OK\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body,
            false, 0};
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      handle(connection);
    }
  }

  void handle(int connection) {
    ++requests_;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd fd{connection, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The body named by Content-Length, so a test can compare what was sent byte for byte.
    if (const size_t end = request.find("\r\n\r\n"); end != std::string::npos) {
      size_t expected = 0;
      std::string lower = request.substr(0, end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        expected = std::strtoul(lower.c_str() + at + 18, nullptr, 10);
      }
      while (request.size() < end + 4 + expected && request.size() < (64u << 20)) {
        pollfd fd{connection, POLLIN, 0};
        if (::poll(&fd, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lock(mutex_);
      lastRequest_ = request;
    }
    std::string path;
    if (const size_t space = request.find(' '); space != std::string::npos) {
      path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      auto found = replies_.find(path);
      reply = found != replies_.end() ? found->second : Reply{"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    }
    bool open = sendAll(connection, reply.response);
    if (reply.hold) {
      held_.push_back(connection);
      return;
    }
    const std::string chunk(64 * 1024, 'x');
    const size_t step = reply.trickle.count() > 0 ? 1 : chunk.size();
    for (size_t left = reply.repeatBody; open && left > 0;) {
      const size_t n = std::min(left, step);
      if (reply.trickle.count() > 0) {
        // Waits on the stop pipe, so that a stopping server is not held up by the trickle.
        pollfd stop{stopPipe_[0], POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(reply.trickle.count())) != 0) break;
      }
      open = sendAll(connection, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    ::close(connection);
  }

  static bool sendAll(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;  // the client hung up (e.g. past its size cap)
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;  // guarded by mutex_
  std::string lastRequest_;               // guarded by mutex_
  std::vector<int> held_;                 // touched by the server thread, then the destructor
  std::atomic<int> requests_{0};
};

}  // namespace testsupport
