/*
 * Opens the listening TCP sockets of the server and works out how many connections the descriptor
 * limit leaves room for. OpenListeners resolves a name to its distinct addresses, binds one socket
 * to each and appends the descriptors to the caller's list. When the system picks the port, the
 * sockets have to agree on it, so a whole set may be closed and opened again. ConnectionSlots is
 * separate from this and changes the limit of the whole process.
 */
#include "norvlog-server/listeners.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvserver {
namespace {

const char kProgram[] = "norvlog-server";
// Descriptors kept free for the output files, the listeners, the signal
// and wake descriptors and standard streams.
const size_t kReservedFiles = 96;
// Sets of listeners tried on a port the system picks.
const int kPortTries = 8;

// "ADDR:PORT", IPv6 addresses in brackets.
std::string Describe(const sockaddr* address, socklen_t length) {
  // The question marks stay in place if the lookup fails, so a message can still be printed.
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  ::getnameinfo(address, length, host, sizeof(host), service, sizeof(service),
                NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string text(host);
  return (address->sa_family == AF_INET6 ? "[" + text + "]" : text) + ":" +
         service;
}

void SetPort(sockaddr_storage& address, int port) {
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
  }
}

// Gives 0 for a family other than IPv4 and IPv6, the same value as a port not yet chosen.
int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

}  // namespace

// Returns true as soon as one address is listening; the ones that failed are then only reported on
// stderr. The caller owns the descriptors added to `fds` and has to close them.
bool OpenListeners(const std::string& bind, const std::string& port,
                   std::vector<int>& fds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(bind.c_str(), port.c_str(), &hints, &list);
  if (r != 0 || list == nullptr) {
    std::fprintf(stderr, "%s: cannot resolve %s: %s\n", kProgram, bind.c_str(),
                 gai_strerror(r));
    return false;
  }
  // A name may list an address twice (two lines of the hosts file).
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    // Cleared first, then compared over the length the resolver gave, so equal addresses match
    // byte for byte.
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    bool seen = false;
    for (size_t i = 0; i < addresses.size() && !seen; ++i) {
      seen = lengths[i] == a->ai_addrlen &&
             std::memcmp(&addresses[i], &address, a->ai_addrlen) == 0;
    }
    if (seen) continue;
    addresses.push_back(address);
    lengths.push_back(a->ai_addrlen);
  }
  ::freeaddrinfo(list);

  // With port 0 the first socket picks the port and the others follow it;
  // another program may hold that port on another address, and then the
  // whole set is tried again on a new port.
  int error = 0;
  std::vector<std::string> failed;
  std::vector<std::string> listening;
  // Descriptors the caller already had in the list lie below this index and are left alone by a
  // retry.
  const size_t before = fds.size();
  for (int tries = 1;; ++tries) {
    int chosen = 0;
    bool followerTaken = false;
    error = 0;
    failed.clear();
    listening.clear();
    for (size_t i = 0; i < addresses.size(); ++i) {
      sockaddr_storage address = addresses[i];
      // With port 0 and two addresses, the first socket may get port 40000, and the second is then
      // bound to 40000 as well. With a fixed port this stays false.
      const bool follows = chosen != 0 && PortOf(address) == 0;
      if (follows) SetPort(address, chosen);
      int fd = ::socket(address.ss_family,
                        SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        error = errno;
        failed.push_back(Describe(reinterpret_cast<sockaddr*>(&address),
                                  lengths[i]) +
                         ": " + std::strerror(error));
        continue;
      }
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      // Beside an IPv4 address, an IPv6 one must not claim IPv4 as well.
      if (address.ss_family == AF_INET6 && addresses.size() > 1) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), lengths[i]) != 0 ||
          ::listen(fd, SOMAXCONN) != 0) {
        // Saved at once, since the calls below may change errno.
        error = errno;
        // Only a follower's clash is worth another try, as a new port may be free on every
        // address. A fixed port would meet the same clash again.
        if (follows && error == EADDRINUSE) followerTaken = true;
        failed.push_back(Describe(reinterpret_cast<sockaddr*>(&address),
                                  lengths[i]) +
                         ": " + std::strerror(error));
        ::close(fd);
        continue;
      }
      sockaddr_storage local{};
      socklen_t length = sizeof(local);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      // The port has to be asked from the socket, because the address passed to bind may still say
      // 0.
      if (chosen == 0) chosen = PortOf(local);
      fds.push_back(fd);
      listening.push_back(
          Describe(reinterpret_cast<sockaddr*>(&local), length));
    }
    // After the last try the sockets that did open are kept, even though a follower is missing.
    if (!followerTaken || tries >= kPortTries) break;
    for (size_t i = before; i < fds.size(); ++i) ::close(fds[i]);
    fds.resize(before);
  }
  for (const std::string& address : listening) {
    std::printf("listening on %s\n", address.c_str());
  }
  // Output to a pipe or file is buffered, so without the flush a reader waiting for these lines
  // might not see them while the server runs.
  std::fflush(stdout);
  if (fds.size() == before) {
    std::fprintf(stderr, "%s: bind: %s\n", kProgram, std::strerror(error));
    return false;
  }
  for (const std::string& address : failed) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", kProgram,
                 address.c_str());
  }
  return true;
}

// Raises the soft limit on open files to the hard one, then gives `wanted` or what the limit
// leaves after the reserved descriptors, whichever is less. With a limit of 1024 and 2000 wanted
// the result is 928.
size_t ConnectionSlots(size_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
  }
  if (files.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t limit = static_cast<size_t>(files.rlim_cur);
  // The subtraction below is unsigned and would wrap to a huge number for a limit under 96. Up to
  // 97 the answer is one connection.
  if (limit <= kReservedFiles + 1) return 1;
  return limit - kReservedFiles < wanted ? limit - kReservedFiles : wanted;
}

}  // namespace norvserver
