/*
 * Drives COsSocket against real loopback connections whose far end the test holds as a plain
 * descriptor. A Listener is bound first, the client connects to its port, and only then does the
 * test accept, all on one thread, because the kernel completes the handshake from the listen
 * backlog. With both ends in hand, the tests close, stall or flood the peer and check what the
 * client's calls return. The results rely on a sign convention: positive for success, 0 for a
 * time-out or an ended stream, negative for a failure.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "norvlogger/os_socket.h"
#include "support/temp_dir.h"

namespace {

// A loopback listener the test controls with plain POSIX calls.
class Listener {
 public:
  // Any failure leaves fd_ at -1, which ok() reports, so a test can skip or stop when the address
  // family cannot be used.
  explicit Listener(int family = AF_INET, int receiveBuffer = 0) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Set before listen, because an accepted connection takes its receive buffer size from the
    // listening socket.
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                 sizeof(receiveBuffer));
    }
    // The port stays 0 in the zeroed address, so bind picks a free one. getsockname then writes
    // the chosen port back into addr.
    sockaddr_storage addr{};
    socklen_t length;
    if (family == AF_INET) {
      sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET
                      ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                      : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  unsigned short port() const { return port_; }
  // Blocks until a connection is there. Only one peer is remembered, so call ClosePeer before
  // accepting again.
  int Accept() {
    peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  void ClosePeer() {
    close(peer_);
    // Keeps the destructor from closing the same number twice, when it might already belong to
    // another descriptor.
    peer_ = -1;
  }
  int peer() const { return peer_; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  unsigned short port_ = 0;
};

// A port on which nobody listens: bound, then closed.
unsigned short RefusedPort() {
  Listener l;
  return l.port();
}

// Makes a non-blocking connection and waits for its outcome. Connect may return while the
// handshake is still under way, so only a positive IsReady counts as connected. The chain stops at
// the first step that fails.
bool ConnectTo(COsSocket& s, const char* host, unsigned short port,
               unsigned int sendBuffer = 0) {
  return s.Create(0, sendBuffer, 0) && s.SetBlocking(false) &&
         s.Connect(host, port) && s.IsReady(3000, 2) > 0;
}

TEST(OsSocketTest, ConnectSendReceiveByNameAndAddress) {
  const char* hosts[] = {"127.0.0.1", "localhost"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    Listener listener;
    ASSERT_TRUE(listener.ok());
    COsSocket s;
    ASSERT_TRUE(ConnectTo(s, host, listener.port()));
    ASSERT_GE(listener.Accept(), 0);
    EXPECT_EQ(s.SendWithTimeout("hello", 5, 1000, 0), 5);
    // Zeroed and larger than the message, so the five bytes received are followed by a null for
    // the string comparison.
    char buffer[16] = {};
    ASSERT_EQ(recv(listener.peer(), buffer, sizeof(buffer), 0), 5);
    EXPECT_STREQ(buffer, "hello");

    ASSERT_EQ(send(listener.peer(), "back", 4, 0), 4);
    EXPECT_GT(s.IsReady(1000, 1), 0);
    char in[16] = {};
    EXPECT_EQ(s.ReceiveWithTimeout(in, sizeof(in), 1000, 0), 4);
    EXPECT_STREQ(in, "back");
    // Nothing more: a time-out gives 0; a closed peer gives 0 too.
    EXPECT_EQ(s.ReceiveWithTimeout(in, sizeof(in), 20, 0), 0);
    listener.ClosePeer();
    EXPECT_EQ(s.ReceiveWithTimeout(in, sizeof(in), 1000, 0), 0);
    s.ShutDown();
    EXPECT_FALSE(s.IsOpen());
    EXPECT_LT(s.SendWithTimeout("x", 1, 10, 0), 0);
  }
}

// A name may resolve to ::1 before 127.0.0.1 or after it, depending on the
// hosts file; a server listens on one of them. Each order, with the server
// on either address, must connect within one wait.
TEST(OsSocketTest, ConnectTriesEveryAddressInOrder) {
  // Only finds out whether ::1 can be bound here; the connections below use listeners of their
  // own.
  Listener probe(AF_INET6);
  if (!probe.ok()) GTEST_SKIP() << "no IPv6 loopback";
  const int families[] = {AF_INET, AF_INET6};
  for (int family : families) {
    Listener listener(family);
    ASSERT_TRUE(listener.ok());
    const char* orders[][2] = {{"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}};
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(order[0]) + " then " + order[1] + ", server " +
                   (family == AF_INET ? "v4" : "v6"));
      COsSocket s;
      ASSERT_TRUE(s.Create(0, 0, 0) && s.SetBlocking(false));
      ASSERT_TRUE(s.ConnectToAny(order, 2, listener.port()));
      ASSERT_GT(s.IsReady(3000, 2), 0);
      ASSERT_GE(listener.Accept(), 0);
      EXPECT_EQ(s.SendWithTimeout("hi", 2, 1000, 0), 2);
      char buffer[4] = {};
      EXPECT_EQ(recv(listener.peer(), buffer, sizeof(buffer), 0), 2);
      // The same listener serves both orders, so this peer must go before the next Accept replaces
      // it.
      listener.ClosePeer();
    }
  }
  // Nothing on either address: refused, never ready.
  const unsigned short refused = RefusedPort();
  const char* both[] = {"::1", "127.0.0.1"};
  COsSocket s;
  ASSERT_TRUE(s.Create(0, 0, 0) && s.SetBlocking(false));
  // A refusal may show at once as a false return or only later in IsReady, so both outcomes pass.
  if (s.ConnectToAny(both, 2, refused)) {
    EXPECT_LT(s.IsReady(3000, 2), 0);
  }
}

// "localhost" reaches a server on the loopback address of each family the
// name resolves to, whichever comes first.
TEST(OsSocketTest, LocalhostReachesEitherLoopback) {
  const int families[] = {AF_INET, AF_INET6};
  int tried = 0;
  for (int family : families) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A family that the name does not resolve to, or that cannot be bound, is passed over. The
    // count of tried families keeps the test from passing without a single connection.
    if (getaddrinfo("localhost", nullptr, &hints, &list) != 0) continue;
    freeaddrinfo(list);
    Listener listener(family);
    if (!listener.ok()) continue;
    ++tried;
    COsSocket s;
    ASSERT_TRUE(ConnectTo(s, "localhost", listener.port()));
    EXPECT_GE(listener.Accept(), 0);
  }
  EXPECT_GT(tried, 0);
}

// How the peer ends a connection after the client ended its sending side.
struct PeerEnd {
  const char* name;
  std::function<void(int peer)> peer;
  // 1 for an orderly close, 0 when the wait ends with the connection still up, -1 when the
  // connection was lost.
  int expected;
};

// Returns when recv gives 0, which is the client's half-close, or a negative value on an error.
void ReadToEnd(int peer) {
  char buffer[65536];
  while (recv(peer, buffer, sizeof(buffer), 0) > 0) {
  }
}

TEST(OsSocketTest, AwaitPeerCloseTellsAnOrderlyCloseFromALoss) {
  const PeerEnd cases[] = {
      {"reads to the end and closes", [](int peer) { ReadToEnd(peer); }, 1},
      {"greets first and reads late",
       [](int peer) {
         // These bytes lie unread at the client while it waits. The expected 1 shows that input
         // arriving first is not mistaken for the close.
         send(peer, "hello", 5, MSG_NOSIGNAL);
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ReadToEnd(peer);
       },
       1},
      {"closes with input unread",
       [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(100)); },
       -1},
      {"closes before the bytes arrive", [](int) {}, -1},
      {"reads everything and never closes",
       [](int peer) {
         ReadToEnd(peer);
         // Longer than the client's wait of 400, so the close that follows comes too late to
         // change the result from 0.
         std::this_thread::sleep_for(std::chrono::milliseconds(700));
       },
       0},
      {"sends on and on",
       [](int peer) {
         const std::string chunk(4096, 'g');
         const auto end =
             std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
         while (std::chrono::steady_clock::now() < end) {
           // MSG_DONTWAIT keeps a full buffer from blocking this loop beyond its end time, and
           // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
           send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
         }
       },
       0},
      {"never reads",
       [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(700)); },
       0},
  };
  // On Linux, closing a socket that still holds unread input sends a reset instead of an orderly
  // end. That is what the two cases with -1 depend on.
  const std::string data(200000, 'd');
  for (const PeerEnd& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    ASSERT_TRUE(listener.ok());
    COsSocket s;
    ASSERT_TRUE(ConnectTo(s, "127.0.0.1", listener.port()));
    ASSERT_GE(listener.Accept(), 0);
    // This case closes the peer before any byte is sent, so it is done here and not in the thread,
    // where it would race with the send.
    const bool early = std::string(c.name) == "closes before the bytes arrive";
    if (early) listener.ClosePeer();
    std::thread peer([&] {
      if (!early) {
        c.peer(listener.peer());
        listener.ClosePeer();
      }
    });
    // Gives the close time to reach the client before it starts to send.
    if (early) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int result = s.SendWithTimeout(data.data(),
                                   static_cast<unsigned int>(data.size()),
                                   1000, 0);
    // A reset may already have ended the connection when it is half-closed.
    if (result > 0) result = s.ShutDownSending() ? s.AwaitPeerClose(400) : -1;
    // Folds every negative result into one, so a failed send, a failed half-close and a failed
    // wait all compare equal to -1.
    if (result < 0) result = -1;
    EXPECT_EQ(result, c.expected);
    // The client's end goes before the join, so the test does not wait for a peer thread that is
    // still reading from an open connection.
    s.Abort();
    EXPECT_FALSE(s.IsOpen());
    peer.join();
  }
}

TEST(OsSocketTest, ConnectsOverIpv6) {
  Listener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
  COsSocket s;
  ASSERT_TRUE(ConnectTo(s, "::1", listener.port()));
  EXPECT_GE(listener.Accept(), 0);
}

TEST(OsSocketTest, BlockingConnect) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  COsSocket s;
  ASSERT_TRUE(s.Create(0, 0, 0));
  // The socket was left in blocking mode, so Connect itself waits for the handshake.
  ASSERT_TRUE(s.Connect("127.0.0.1", listener.port()));
  EXPECT_GT(s.IsReady(1000, 2), 0);
  // Nobody has accepted yet: the kernel holds the connection in the backlog and buffers the bytes.
  EXPECT_EQ(s.SendWithTimeout("abc", 3, 1000, 0), 3);
}

TEST(OsSocketTest, NeverReadyWithoutAConnection) {
  const unsigned short refused = RefusedPort();
  COsSocket s;
  // Not made, not created, refused, unresolvable, other type: never ready.
  EXPECT_LT(s.IsReady(10, 2), 0);
  EXPECT_FALSE(s.Connect("127.0.0.1", refused));
  EXPECT_FALSE(s.SetBlocking(false));
  EXPECT_FALSE(s.Create(1, 0, 0));
  ASSERT_TRUE(s.Create(0, 0, 0));
  ASSERT_TRUE(s.SetBlocking(false));
  EXPECT_FALSE(s.Connect("host.invalid", 80));
  if (s.Connect("127.0.0.1", refused)) {
    EXPECT_LE(s.IsReady(1000, 2), 0);
    EXPECT_LE(s.IsReady(10, 2), 0);  // the error was read once already
  }
  EXPECT_LE(s.IsReady(10, 1), 0);
  // A shut-down socket must be created again before it connects.
  s.ShutDown();
  Listener listener;
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(s.Connect("127.0.0.1", listener.port()));
  EXPECT_LT(s.IsReady(10, 2), 0);
}

TEST(OsSocketTest, SendToAPeerThatNeverReadsFailsByItsDeadline) {
  // Without MSG_NOSIGNAL a signal would end the test; SIGPIPE stays default.
  Listener listener(AF_INET, 4096);
  ASSERT_TRUE(listener.ok());
  COsSocket s;
  // Both buffers are kept small and the data is 8 MiB, so the kernel cannot take it all and the
  // send has to wait for a reader that never comes.
  ASSERT_TRUE(ConnectTo(s, "127.0.0.1", listener.port(), 4096));
  ASSERT_GE(listener.Accept(), 0);
  const std::string big(8 * 1024 * 1024, 'x');
  auto start = std::chrono::steady_clock::now();
  // -2: the deadline passed, as against a failure.
  EXPECT_EQ(s.SendWithTimeout(big.data(), static_cast<unsigned int>(big.size()),
                              200, 0),
            -2);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms for clock rounding under the 200 ms time-out. The upper one is
  // wide enough for a busy machine, yet still catches a send that ignores its deadline.
  EXPECT_GE(elapsed, std::chrono::milliseconds(190));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

TEST(OsSocketTest, SendToAClosedPeerFailsWithoutSigpipe) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  COsSocket s;
  ASSERT_TRUE(ConnectTo(s, "127.0.0.1", listener.port()));
  ASSERT_GE(listener.Accept(), 0);
  listener.ClosePeer();
  const std::string chunk(64 * 1024, 'y');
  int result = 0;
  // The first send may still be taken in; the reset then fails the next.
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = s.SendWithTimeout(chunk.data(),
                               static_cast<unsigned int>(chunk.size()), 200, 0);
    // Leaves time for the peer's reset to arrive before the next attempt.
    if (result >= 0) usleep(2000);
  }
  // -1 is a broken connection; -2 would mean that only the deadline had passed.
  EXPECT_EQ(result, -1);
}

TEST(OsSocketTest, CopyStartsClosed) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  COsSocket s;
  ASSERT_TRUE(ConnectTo(s, "127.0.0.1", listener.port()));
  {
    // Neither the copy constructor nor assignment hands over the connection. The inner scope
    // destroys both objects, and the send after it proves that this did not close the original's
    // socket.
    COsSocket copy(s);
    EXPECT_FALSE(copy.IsOpen());
    COsSocket assigned;
    assigned = s;
    EXPECT_FALSE(assigned.IsOpen());
  }
  EXPECT_TRUE(s.IsOpen());
  EXPECT_EQ(s.SendWithTimeout("z", 1, 1000, 0), 1);
}

}  // namespace
