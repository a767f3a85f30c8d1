// A line-counting listener for the TCP sink of the forwarding workload: it
// accepts on a free loopback port, prints "listening on 127.0.0.1:PORT" and
// then copies every byte it receives to standard output. It ends on SIGTERM
// or after 10 minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// Set in the signal handler and polled by the main loop; volatile sig_atomic_t is a type a handler
// may portably store to.
volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

// A write may take only part of the data: if 65536 bytes are asked for and 4096 go out, the loop
// retries with the remaining 61440.
bool WriteAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(1, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::signal(SIGTERM, OnSignal);
  // With the signal ignored, writing to a closed pipe fails in WriteAll and main returns 1.
  std::signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then fills in the actual port.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  // Later output bypasses stdio through write, so this line must leave the buffer first.
  std::fflush(stdout);

  // Slot 0 stays the listener, clients follow; the rebuild below keeps that order.
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::vector<char> buffer(1 << 16);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!g_stop && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout bounds how long an idle loop takes to recheck g_stop and the deadline.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (!WriteAll(buffer.data(), static_cast<size_t>(n))) return 1;
      } else {
        close(fds[i].fd);
        // Only marked here, so indexes stay valid during the loop; the rebuild drops it.
        fds[i].fd = -1;
      }
    }
    if (fds[0].revents & POLLIN) {
      int client = accept(listener, nullptr, nullptr);
      if (client >= 0) fds.push_back({client, POLLIN, 0});
    }
    std::vector<pollfd> open;
    for (const pollfd& p : fds) {
      if (p.fd >= 0) open.push_back({p.fd, POLLIN, 0});
    }
    fds.swap(open);
  }
  return 0;
}
