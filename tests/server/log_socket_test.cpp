/*
 * Checks how CLogSocket cuts a byte stream into frames, and how it connects, reads and sends over
 * TCP. The framing tests hand bytes straight to the cutter through a subclass, without a network:
 * what does not complete a frame stays pending in the socket object, and a completed frame comes
 * back in a buffer that the test keeps from call to call and frees itself. The connection tests
 * talk to loopback servers that either write scripted pieces or record what arrives. A header
 * announcing more than kMaxPayload is refused, which drops the pending bytes and sets a flag that
 * lasts until the next cut, connection or ShutDown.
 */
#include "norvlogger/log_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "server/frame_listener.h"
#include "support/frames.h"
#include "support/temp_dir.h"

namespace {

using norvtest::FrameListener;
using norvtest::FrameOf;
using norvtest::HeaderOf;

// Opens the inherited cutter to the tests. Pending bytes live in the object, so one Cutter stands
// for the stream of one connection.
class Cutter : public CLogSocket {
 public:
  // Empty data goes in as null with length 0, which asks for a frame out of the pending bytes
  // alone.
  bool Next(const std::string& data, char** frame, unsigned int& size) {
    return IsDataCompleted(data.empty() ? nullptr : data.data(),
                           static_cast<unsigned int>(data.size()), frame, size);
  }
  // Feeds `data` and takes every frame it completes.
  std::vector<std::string> Feed(const std::string& data) {
    std::vector<std::string> frames;
    char* frame = nullptr;
    unsigned int size = 0;
    std::string chunk = data;
    while (Next(chunk, &frame, size)) {
      // The buffer holds one byte more than size, a terminator that is not part of the frame, so a
      // payload can be read as a C string.
      EXPECT_EQ(frame[size], '\0');
      frames.emplace_back(frame, size);
      // The bytes were taken over by the first call; passing them again would append them twice.
      // Further rounds only drain what is pending, until no whole frame is left.
      chunk.clear();
    }
    delete[] frame;
    return frames;
  }
};

struct CutCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> frames;
  // Bytes of an unfinished frame that must still be held once all chunks are fed.
  unsigned int pendingAfter;
};

TEST(LogSocketFramingTest, CutsFramesOutOfTheStream) {
  const std::string a = FrameOf(1, "<LogMessage/>");
  const std::string b = FrameOf(2, "xy");
  const std::string empty = FrameOf(0, "");
  // Frame a is 25 bytes, 12 of header and 13 of payload. The three-piece case feeds 2, 9 and 14
  // bytes, so the first cut falls inside the length word and the second one byte before the header
  // ends.
  const CutCase cases[] = {
      {"empty payload completes with its header", {empty}, {empty}, 0},
      {"fewer than 4 bytes never complete", {std::string("\0\0\0", 3)}, {}, 3},
      {"header alone waits for the payload", {a.substr(0, 12)}, {}, 12},
      {"split in three pieces",
       {a.substr(0, 2), a.substr(2, 9), a.substr(11)},
       {a},
       0},
      {"two frames in one piece", {a + b}, {a, b}, 0},
      {"a frame and the start of the next", {a + b.substr(0, 5)}, {a}, 5},
      {"the rest of a frame brings the next whole",
       {a.substr(0, 7), a.substr(7) + b + empty},
       {a, b, empty},
       0},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cutter cutter;
    std::vector<std::string> frames;
    for (const std::string& chunk : c.chunks) {
      for (const std::string& f : cutter.Feed(chunk)) frames.push_back(f);
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(cutter.PendingLength(), c.pendingAfter);
    EXPECT_FALSE(cutter.FrameRefused());
  }
}

TEST(LogSocketFramingTest, LargeFrameInSmallPiecesArrivesWhole) {
  std::string payload(1 << 20, '\0');
  // The letters repeat every 26 bytes, which does not divide 4096, so a piece lost, doubled or out
  // of order would shift the pattern and show in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>('a' + i % 26);
  }
  const std::string frame = FrameOf(1, payload) + FrameOf(0, "\x07");
  Cutter cutter;
  std::vector<std::string> frames;
  // The stream is 1048588 + 13 = 1048601 bytes: 256 full pieces and a last one of 25 bytes, which
  // holds the final 12 bytes of the large frame and the whole second frame. That one call to Feed
  // must return both.
  for (size_t at = 0; at < frame.size(); at += 4096) {
    for (const std::string& f : cutter.Feed(frame.substr(at, 4096))) {
      frames.push_back(f);
    }
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], FrameOf(1, payload));
  EXPECT_EQ(frames[1], FrameOf(0, "\x07"));
}

TEST(LogSocketFramingTest, OversizeHeaderIsRefusedAndPendingDropped) {
  // Besides the first length over the bound, these are values where adding the 12 header bytes
  // wraps in 32 bits: 0xFFFFFFF4 + 12 gives 0 and 0xFFFFFFFF + 12 gives 11. A check made on the
  // wrapped sum would let them through.
  const unsigned int lengths[] = {CLogSocket::kMaxPayload + 1, 0xFFFFFFF4u,
                                  0xFFFFFFFFu};
  for (unsigned int length : lengths) {
    SCOPED_TRACE(length);
    Cutter cutter;
    char* frame = nullptr;
    unsigned int size = 0;
    EXPECT_FALSE(cutter.Next(HeaderOf(length, 1) + "abc", &frame, size));
    EXPECT_TRUE(cutter.FrameRefused());
    EXPECT_EQ(cutter.PendingLength(), 0u);
    // A refusal leaves the caller's holder as it was, here null.
    EXPECT_EQ(frame, nullptr);
    // The next frame starts afresh.
    EXPECT_EQ(cutter.Feed(FrameOf(0, "\x07")).size(), 1u);
    EXPECT_FALSE(cutter.FrameRefused());
  }
  // The bound itself is a length that is waited for.
  Cutter cutter;
  EXPECT_TRUE(cutter.Feed(HeaderOf(CLogSocket::kMaxPayload, 1)).empty());
  EXPECT_FALSE(cutter.FrameRefused());
  EXPECT_EQ(cutter.PendingLength(), CLogSocket::kHeaderSize);
}

TEST(LogSocketFramingTest, FrameHolderReplacedOnlyWhenAFrameCompletes) {
  Cutter cutter;
  char* frame = new char[4];
  char* const earlier = frame;
  unsigned int size = 99;
  const std::string a = FrameOf(1, "abc");
  // 6 of the 15 bytes are not even a whole header. Buffer and size must both stay untouched, so a
  // caller can go on using its earlier frame until a new one is complete.
  EXPECT_FALSE(cutter.Next(a.substr(0, 6), &frame, size));
  EXPECT_EQ(frame, earlier);
  EXPECT_EQ(size, 99u);
  EXPECT_TRUE(cutter.Next(a.substr(6), &frame, size));
  EXPECT_EQ(size, a.size());
  EXPECT_EQ(std::string(frame, size), a);
  delete[] frame;
}

TEST(LogSocketFramingTest, CopyStartsWithoutPendingBytes) {
  Cutter cutter;
  const std::string frame = FrameOf(1, "abcdef");
  cutter.Feed(frame.substr(0, 10));
  CLogSocket copy(cutter);
  EXPECT_EQ(copy.PendingLength(), 0u);
  CLogSocket assigned;
  assigned = cutter;
  EXPECT_EQ(assigned.PendingLength(), 0u);
  // Copying takes nothing from the source: its 10 pending bytes and the remaining 8 still make up
  // the 18-byte frame.
  EXPECT_EQ(cutter.PendingLength(), 10u);
  EXPECT_EQ(cutter.Feed(frame.substr(10)), std::vector<std::string>{frame});
}

TEST(LogSocketFramingTest, HeartbeatHeaderWords) {
  EXPECT_EQ(HeaderOf(1, LOGFRAME_HEARTBEAT) + "\x07",
            norvtest::HeartbeatBytes());
  // Each byte of the two words differs, so a swapped byte order or swapped words cannot pass. The
  // header carries the most significant byte first.
  const std::string h = HeaderOf(0x01020304u, 0xA0B0C0D0u);
  EXPECT_EQ(h.substr(0, 8), std::string("\x01\x02\x03\x04\xA0\xB0\xC0\xD0"));
  EXPECT_EQ(CLogSocket::HeaderWord(h.data(), 0), 0x01020304u);
  EXPECT_EQ(CLogSocket::HeaderWord(h.data(), 1), 0xA0B0C0D0u);
  EXPECT_EQ(CLogSocket::HeaderWord(h.data(), 2), 0u);
}

// A one-connection loopback server that writes scripted pieces.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> pieces)
      : pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back below.
    // Binding and listening are done before the thread starts, so a client can connect as soon as
    // the constructor returns.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      int one = 1;
      ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      for (const std::string& piece : pieces_) {
        ::send(peer, piece.data(), piece.size(), MSG_NOSIGNAL);
        // Gives the reader a chance to see the pieces apart; the reader is
        // right however the bytes are grouped.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Keeping the connection open after the last piece means that a RecvData returning 0 did so
      // because of a refused header, not because the stream ended.
      char byte;
      ::recv(peer, &byte, 1, 0);  // until the client closes
      ::close(peer);
    });
  }
  ~ScriptedServer() {
    // The thread ends only after it has accepted a client and that client has closed, so a test
    // has to connect and then shut its socket down before the server goes out of scope.
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::vector<std::string> pieces_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

CLogSettings ServerAt(const char* ip, int port) {
  CLogSettings settings;
  settings.LogServerIP(ip);
  settings.LogServerPort(port);
  settings.ServerUsed(true);
  return settings;
}

TEST(LogSocketTest, RecvDataJoinsSplitFramesAndServesTheSecondOfOneRead) {
  const std::string a = FrameOf(1, std::string(5000, 'm'));
  const std::string b = FrameOf(2, "<LogSettings/>");
  const std::string c = FrameOf(0, "\x07");
  // Frame a has 5012 bytes and arrives as 3, 2000 and 3009, the first piece being shorter than the
  // length word. Frames b and c share one piece, so c can come from pending bytes without another
  // read.
  ScriptedServer server({a.substr(0, 3), a.substr(3, 2000), a.substr(2003),
                         b + c, HeaderOf(CLogSocket::kMaxPayload + 1, 1)});
  CLogSettings settings = ServerAt("127.0.0.1", server.Port());
  CLogSocket socket;
  ASSERT_EQ(socket.ConnectToLogServer(&settings), 0);
  char* frame = nullptr;
  unsigned int size = socket.RecvData(&frame);
  ASSERT_EQ(size, a.size());
  EXPECT_EQ(std::string(frame, size), a);
  EXPECT_EQ(frame[size], '\0');
  size = socket.RecvData(&frame);
  ASSERT_EQ(size, b.size());
  EXPECT_EQ(std::string(frame, size), b);
  size = socket.RecvData(&frame);
  ASSERT_EQ(size, c.size());
  EXPECT_EQ(std::string(frame, size), c);
  // An oversize header ends the reading at once, without the payload.
  EXPECT_EQ(socket.RecvData(&frame), 0u);
  EXPECT_TRUE(socket.FrameRefused());
  EXPECT_EQ(socket.PendingLength(), 0u);
  delete[] frame;
  socket.ShutDown();
}

// Remembers what RecvData hands its virtual IsDataCompleted.
class WatchedSocket : public CLogSocket {
 public:
  std::vector<std::string> handed;

 protected:
  bool IsDataCompleted(const char* data, unsigned int length, char** frame,
                       unsigned int& size) override {
    // A std::string must not be built from a null pointer, so a call without data is recorded as
    // an empty entry. The base class still does the cutting, which leaves the behaviour of
    // RecvData unchanged.
    handed.emplace_back(data != nullptr ? data : "", data != nullptr ? length : 0);
    return CLogSocket::IsDataCompleted(data, length, frame, size);
  }
};

TEST(LogSocketTest, PendingBytesGoThroughTheVirtualCutterAgain) {
  const std::string a = FrameOf(1, "first");
  const std::string b = FrameOf(2, "second");
  ScriptedServer server({a + b});
  CLogSettings settings = ServerAt("127.0.0.1", server.Port());
  WatchedSocket socket;
  ASSERT_EQ(socket.ConnectToLogServer(&settings), 0);
  char* frame = nullptr;
  ASSERT_EQ(socket.RecvData(&frame), a.size());
  // Forgets the calls made for the first frame, so that what is left belongs to the second
  // RecvData alone.
  socket.handed.clear();
  ASSERT_EQ(socket.RecvData(&frame), b.size());
  EXPECT_EQ(std::string(frame, b.size()), b);
  // The bytes left behind the first frame, as if just received.
  ASSERT_EQ(socket.handed.size(), 1u);
  EXPECT_EQ(socket.handed[0], b);
  delete[] frame;
  socket.ShutDown();
}

// After a refused header the next connection reads frames again.
TEST(LogSocketTest, RefusalEndsWithTheNextConnectionOrCut) {
  const std::string good = FrameOf(1, "after");
  ScriptedServer first({HeaderOf(CLogSocket::kMaxPayload + 1, 1)});
  ScriptedServer second({good});
  CLogSocket socket;
  char* frame = nullptr;
  CLogSettings settings = ServerAt("127.0.0.1", first.Port());
  ASSERT_EQ(socket.ConnectToLogServer(&settings), 0);
  EXPECT_EQ(socket.RecvData(&frame), 0u);
  EXPECT_TRUE(socket.FrameRefused());
  settings = ServerAt("127.0.0.1", second.Port());
  // There is no ShutDown in between: connecting again has to clear the refusal by itself.
  ASSERT_EQ(socket.ConnectToLogServer(&settings), 0);
  EXPECT_FALSE(socket.FrameRefused());
  ASSERT_EQ(socket.RecvData(&frame), good.size());
  EXPECT_EQ(std::string(frame, good.size()), good);
  delete[] frame;
  socket.ShutDown();

  // ShutDown clears it too, and so does the next cut.
  Cutter cutter;
  unsigned int size = 0;
  EXPECT_FALSE(cutter.Next(HeaderOf(CLogSocket::kMaxPayload + 1, 1), &frame,
                           size));
  EXPECT_TRUE(cutter.FrameRefused());
  cutter.ShutDown();
  EXPECT_FALSE(cutter.FrameRefused());
  EXPECT_FALSE(cutter.Next(HeaderOf(CLogSocket::kMaxPayload + 1, 1), &frame,
                           size));
  // Two bytes complete nothing, yet the flag goes: starting a cut clears it, not finishing a
  // frame.
  EXPECT_FALSE(cutter.Next("ab", &frame, size));
  EXPECT_FALSE(cutter.FrameRefused());
}

// The slot of a virtual member in the vtable, from its pointer to member
// (the Itanium C++ ABI keeps 1 + the slot's byte offset in it).
template <typename Member>
long SlotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(long), "Itanium layout");
  // Two words make up the pointer: the encoded slot, then the adjustment of this, which is not
  // needed here. With 8-byte pointers a first word of 17 gives (17 - 1) / 8 = slot 2.
  long raw[2];
  std::memcpy(raw, &member, sizeof(raw));
  return (raw[0] - 1) / static_cast<long>(sizeof(void*));
}

struct SlotPeer : CLogSocket {
  // A derived class may form a pointer to a protected base member only through its own name, hence
  // SlotPeer:: and not CLogSocket::.
  static long Cut() { return SlotOf(&SlotPeer::IsDataCompleted); }
};

// Callers compiled against the class reach virtual members by slot number, so moving or inserting
// a virtual declaration would make them call the wrong function.
TEST(LogSocketTest, VirtualSlotsInTheirOrder) {
  // Slots 0 and 1 are the two destructors.
  EXPECT_EQ(SlotOf(&CLogSocket::RecvData), 2);
  EXPECT_EQ(SlotOf(&CLogSocket::SendData), 3);
  EXPECT_EQ(SlotPeer::Cut(), 4);
}

TEST(LogSocketTest, ConnectsToTheNamedServerAndSends) {
  FrameListener listener;
  struct Case {
    const char* ip;
    int port;
  } cases[] = {
      {"127.0.0.1", listener.Port()},
      {nullptr, listener.Port()},            // null: "localhost"
      {"127.0.0.1", 65536 + listener.Port()},  // low 16 bits
  };
  for (const Case& c : cases) {
    CLogSettings settings = ServerAt(c.ip, c.port);
    CLogSocket socket;
    ASSERT_EQ(socket.ConnectToLogServer(&settings), 0) << c.port;
    // The cast to int lets the result be compared as signed; below, a failed send on a socket that
    // was never connected shows as a negative value.
    EXPECT_EQ(static_cast<int>(socket.SendData("abc", 3)), 3);
    socket.ShutDown();
  }
  // The listener records on its own side, so all three connections must have ended before their
  // bytes are compared. The 3 has to follow the number of cases.
  ASSERT_TRUE(norvtest::WaitFor([&] { return listener.Finished() == 3; }));
  for (const std::string& bytes : listener.Connections()) {
    EXPECT_EQ(bytes, "abc");
  }
  CLogSocket closed;
  EXPECT_LT(static_cast<int>(closed.SendData("abc", 3)), 0);
}

TEST(LogSocketTest, UnreachableServerFailsAfterThreeAttempts) {
  CLogSettings settings = ServerAt("127.0.0.1", norvtest::UnusedPort());
  CLogSocket socket;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(socket.ConnectToLogServer(&settings), -99999);
  // Three refused attempts, each followed by its 1000 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(2900));
  EXPECT_FALSE(socket.IsOpen());
}

}  // namespace
