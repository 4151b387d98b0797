// See path_monitor.h. The one file that includes the netlink and interface-address headers.
#include "platform/network/path_monitor.h"

#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/base/mutex.h"
#include "platform/dispatch/timer_service.h"
#include "platform/files/file_system.h"
#include "platform/process/diagnostics.h"

namespace platform::network {

bool Path::usesInterfaceType(InterfaceType type) const {
  return std::find(availableInterfaces.begin(), availableInterfaces.end(), type) != availableInterfaces.end();
}

namespace {

// `hardwareType`: the interface's ARPHRD type as the interface list gave it (what its "type" file
// in /sys says), -1 when the list had none; the file is read then.
InterfaceType kindOfInterface(const std::string& name, int hardwareType) {
  namespace fs = std::filesystem;
  const fs::path entry = fs::path("/sys/class/net") / name;
  if (platform::fs::fileExists((entry / "wireless").string()) || platform::fs::fileExists((entry / "phy80211").string()))
    return InterfaceType::wifi;
  if (name.rfind("wwan", 0) == 0) return InterfaceType::cellular;
  int type = hardwareType;
  if (type < 0) {
    // Read without a stream: a stream here set up the C++ library's locale machinery.
    const std::string text =
        platform::fs::readFile((entry / "type").string(), {.maxBytes = 64 << 10, .regularOnly = false, .nonBlocking = false})
            .value_or("");
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at != end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (std::from_chars(at, end, type).ec != std::errc()) type = 0;
  }
  // ARPHRD_ETHER (1) backed by a device; virtual Ethernet (bridges, veth) counts as other.
  if (type == 1 && platform::fs::fileExists((entry / "device").string())) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

bool usableAddress(const sockaddr* address) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) return true;
  if (address->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
}

}  // namespace

Path currentSystemPath() {
  Path path;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    reportDiagnostic(std::string("network: the interfaces cannot be read (errno ") + std::to_string(errno) + ")");
    return path;  // invalid: nothing known
  }
  // The link entries (AF_PACKET) carry each interface's hardware type.
  std::vector<std::pair<std::string, int>> hardwareTypes;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_PACKET || at->ifa_name == nullptr) continue;
    hardwareTypes.emplace_back(at->ifa_name, reinterpret_cast<const sockaddr_ll*>(at->ifa_addr)->sll_hatype);
  }
  const auto hardwareTypeOf = [&](const std::string& name) {
    for (const auto& [interface, type] : hardwareTypes)
      if (interface == name) return type;
    return -1;
  };
  std::vector<std::string> seen;
  for (const ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    const unsigned flags = at->ifa_flags;
    if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING) || !usableAddress(at->ifa_addr)) continue;
    const std::string name = at->ifa_name ? at->ifa_name : "";
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    const InterfaceType kind = kindOfInterface(name, hardwareTypeOf(name));
    if (!path.usesInterfaceType(kind)) path.availableInterfaces.push_back(kind);
  }
  freeifaddrs(list);
  path.status = path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
  return path;
}

struct PathMonitor::State {
  platform::Mutex mutex;
  UpdateHandler handler KV_GUARDED_BY(mutex);
  dispatch::QueuePtr queue KV_GUARDED_BY(mutex);  // set once by start
  Path current KV_GUARDED_BY(mutex);
  bool known KV_GUARDED_BY(mutex) = false;  // a path was read or injected
  bool cancelled KV_GUARDED_BY(mutex) = false;
  uint64_t generation KV_GUARDED_BY(mutex) = 0;  // bumped by cancel so queued deliveries drop
  int socketFD KV_GUARDED_BY(mutex) = -1;  // the route socket (system monitors)
  uint64_t watch KV_GUARDED_BY(mutex) = 0;  // its watch on the dispatch event thread

  // Queues one delivery of `path`; called with `mutex` held.
  void deliverLocked(const std::shared_ptr<State>& self, const Path& path) KV_REQUIRES(mutex) {
    if (!queue || cancelled) return;
    const uint64_t at = generation;
    queue->async([self, path, at] {
      UpdateHandler handler;
      {
        platform::MutexLock lock(self->mutex);
        if (self->cancelled || self->generation != at) return;
        handler = self->handler;
      }
      if (handler) handler(path);
    });
  }

  // Stops watching the route socket and closes it; called without `mutex`.
  void stopWatching() {
    int socketFD = -1;
    uint64_t watch = 0;
    {
      platform::MutexLock lock(mutex);
      std::swap(socketFD, this->socketFD);
      std::swap(watch, this->watch);
    }
    if (watch != 0) dispatch::detail::TimerService::shared().unwatch(watch);
    if (socketFD >= 0) close(socketFD);
  }
};

namespace {

// Called on the dispatch event thread when route messages wait: reads them all, then reads the
// path once and delivers it when it changed. A socket error other than a lost message ends the
// watch.
void routeMessagesArrived(const std::shared_ptr<PathMonitor::State>& state, int socketFD) {
  std::array<char, 8192> buffer{};
  const ssize_t got = recv(socketFD, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS) {
    state->stopWatching();
    return;
  }
  // Drain whatever else arrived, then read the path once.
  while (recv(socketFD, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  const Path path = currentSystemPath();
  platform::MutexLock lock(state->mutex);
  if (state->cancelled || path == state->current) return;
  state->current = path;
  state->deliverLocked(state, path);
}

}  // namespace

PathMonitor::PathMonitor(Source source) : state_(std::make_shared<State>()) {
  if (source != Source::system) return;
  state_->current = currentSystemPath();
  state_->known = true;
  const int socketFD = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (socketFD < 0) {
    reportDiagnostic("network: no route socket; path changes are not seen");
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(socketFD, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    reportDiagnostic("network: the route socket cannot be bound; path changes are not seen");
    close(socketFD);
    return;
  }
  // The watch holds the state, never the monitor; `cancel` ends it and waits for a running call.
  platform::MutexLock lock(state_->mutex);
  state_->socketFD = socketFD;
  state_->watch = dispatch::detail::TimerService::shared().watch(
      socketFD, [state = state_, socketFD] { routeMessagesArrived(state, socketFD); });
}

std::shared_ptr<PathMonitor> PathMonitor::make(Source source) {
  return std::shared_ptr<PathMonitor>(new PathMonitor(source));
}

PathMonitor::~PathMonitor() { cancel(); }

void PathMonitor::setUpdateHandler(UpdateHandler handler) {
  platform::MutexLock lock(state_->mutex);
  state_->handler = std::move(handler);
}

void PathMonitor::start(dispatch::QueuePtr queue) {
  platform::MutexLock lock(state_->mutex);
  if (state_->queue || state_->cancelled || !queue) return;
  state_->queue = std::move(queue);
  if (state_->known) state_->deliverLocked(state_, state_->current);
}

void PathMonitor::cancel() {
  {
    platform::MutexLock lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    ++state_->generation;
    state_->handler = nullptr;
  }
  state_->stopWatching();
}

Path PathMonitor::currentPath() const {
  platform::MutexLock lock(state_->mutex);
  return state_->current;
}

void PathMonitor::injectPath(const Path& path) {
  platform::MutexLock lock(state_->mutex);
  state_->current = path;
  state_->known = true;
  state_->deliverLocked(state_, path);
}

}  // namespace platform::network
