// The engine and the socket calls on real UDP sockets on loopback: two
// sockets in one process, listener, connect and accept, messages both
// ways, close, the datagrams for no socket, descriptors closed under the
// engine, and start/stop cycles that leave nothing behind.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sct/sct.h"
#include "sct/sct_api.h"
#include "sct/sct_internal.h"
#include "tests/sct/sct_testkit.h"
#include "tests/support/netns.h"
#include "tests/support/threads.h"
#include "tests/support/wait.h"

using p2ptest::ScaledMs;
using p2ptest::WaitUntil;
using scttest::Bytes;

namespace {

int UdpOn(const char *ip, int port, int *port_out = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = scttest::Addr(ip, port);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  if (port_out) *port_out = ntohs(a.sin_port);
  return fd;
}

int OpenFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int State(sctsockid id) {
  int v = -1;
  SCTGetOption(id, SCT_OPT_STATE, &v);
  return v;
}

void SendRaw(int fd, const Bytes &d, int port, const char *ip = "127.0.0.1") {
  sockaddr_in to = scttest::Addr(ip, port);
  sendto(fd, d.data(), d.size(), 0, (sockaddr *)&to, sizeof to);
}

// A listener on one descriptor and a client on another, connected.
struct Pair {
  int fl = -1, fc = -1;  // listener's and client's descriptors
  int lport = 0, cport = 0;
  sctsockid listener = 0, client = 0, server = 0;
  sockaddr_in peer{};

  bool Make(const char *lip = "127.0.0.1", const char *cip = "127.0.0.1") {
    fl = UdpOn(lip, 0, &lport);
    fc = UdpOn(cip, 0, &cport);
    listener = SCTOpen();
    if (SCTBind(listener, fl) != 1 || SCTListen(listener, 5) != 1) return false;
    client = SCTOpen();
    if (SCTBind(client, fc) != 1) return false;
    if (SCTConnectTimeOut(client, lip, lport, ScaledMs(5000)) != 1) return false;
    int len = (int)sizeof peer;
    return WaitUntil([&] { return (server = SCTAccept(listener, &peer, &len)) > 0; }, 5000);
  }
  void Close() {
    SCTClose(&client);
    SCTClose(&server);
    SCTClose(&listener);
    if (fl >= 0) close(fl);
    if (fc >= 0) close(fc);
    fl = fc = -1;
  }
};

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    ASSERT_EQ(startup(), 1);
  }
  void TearDown() override { cleanup(); }

  // Receives the next message on id within a generous deadline.
  Bytes Recv(sctsockid id, int size = 70000) {
    Bytes buf((size_t)size);
    int r = -1;
    WaitUntil([&] { return (r = SCTRecv(id, buf.data(), size)) != -1; }, 10000);
    if (r <= 0) return Bytes();
    buf.resize((size_t)r);
    return buf;
  }
};

TEST(SctNoEngine, EveryCallGivesItsNoEngineResult) {
  P2P_REQUIRE_NETNS();
  int v = 7;
  sctsockid id = 5;
  char buf[8];
  DiscreteBuf piece = {buf, 8};
  EXPECT_EQ(SCTOpen(), 0);
  EXPECT_EQ(SCTBind(5, 3), -1);
  EXPECT_EQ(SCTListen(5, 5), -1);
  EXPECT_EQ(SCTAccept(5, nullptr, nullptr), 0);
  EXPECT_EQ(SCTConnectTimeOut(5, "127.0.0.1", 9, 100), -1);
  EXPECT_EQ(SCTConnectNoBlock(5, "127.0.0.1", 9), -1);
  EXPECT_EQ(SCTSend(5, buf, 8), 0);
  EXPECT_EQ(SCTSendTimeOut(5, buf, 8, 100), 0);
  EXPECT_EQ(SCTDiscreteSend(5, &piece, 1), 0);
  EXPECT_EQ(SCTRecv(5, buf, 8), 0);
  EXPECT_EQ(SCTRecvTimeOut(5, buf, 8, 100), 0);
  EXPECT_EQ(SCTClose(&id), 0);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(SCTGetOption(5, SCT_OPT_STATE, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(SCTSetOption(5, SCT_OPT_SNDBUF, 409600), 0);
  EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), 9), 0);
  EXPECT_EQ(SCTRecvMsgByPort(9, buf, 8, nullptr), 0);
  sctglobal *g = nullptr;
  EXPECT_EQ(SCTGlobalOperate(11, &g), 0);
  EXPECT_EQ(SCTGlobalOperate(12, nullptr), 0);
  EXPECT_EQ(SCTGlobalOperate(10, nullptr), 1);
  EXPECT_EQ(SCTGlobalOperate(10, nullptr), 0);
  EXPECT_EQ(SCTGlobalOperate(11, &g), 1);
  EXPECT_NE(g, nullptr);
  EXPECT_EQ(SCTGlobalOperate(11, nullptr), 0);
  EXPECT_EQ(SCTGlobalOperate(99, nullptr), 0);
  EXPECT_EQ(SCTGlobalOperate(12, nullptr), 1);
  EXPECT_EQ(SCTGlobalOperate(12, nullptr), 0);
  EXPECT_EQ(sct_alloc_outstanding(), 0);
}

TEST_F(Engine, BindChecksTheDescriptor) {
  sctsockid id = SCTOpen();
  ASSERT_GT(id, 0);
  EXPECT_EQ(State(id), SCT_STATE_CREATED);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(SCTBind(id, tcp), -1);
  int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(SCTBind(id, unbound), -1);
  EXPECT_EQ(SCTBind(id, 0), -1);
  EXPECT_EQ(SCTBind(id + 1, unbound), -1);
  int port = 0;
  int fd = UdpOn("127.0.0.1", 0, &port);
  EXPECT_EQ(SCTBind(id, fd), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(State(id), SCT_STATE_BOUND);
  EXPECT_EQ(SCTBind(id, fd), -1);
  // A bound socket holds no share of a port: closing it leaves nothing.
  EXPECT_EQ(SCTRecvMsgByPort(port, nullptr, 0, nullptr), 0);
  EXPECT_EQ(SCTClose(&id), 1);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(SCTClose(&id), 0);
  close(tcp);
  close(unbound);
  close(fd);
}

TEST_F(Engine, ListenConnectAcceptAndMessagesBothWays) {
  Pair p;
  ASSERT_TRUE(p.Make());
  EXPECT_EQ(State(p.client), SCT_STATE_CONNECTED);
  EXPECT_EQ(State(p.server), SCT_STATE_CONNECTED);
  EXPECT_EQ(ntohs(p.peer.sin_port), p.cport);
  EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), p.cport), 1);
  EXPECT_EQ(SCTCheckConnection(htonl(INADDR_LOOPBACK), p.cport + 1), 0);
  // A second listener on the same descriptor is refused.
  sctsockid other = SCTOpen();
  ASSERT_EQ(SCTBind(other, p.fl), 1);
  EXPECT_EQ(SCTListen(other, 5), -1);
  SCTClose(&other);

  for (int i = 0; i < 50; ++i) {
    Bytes m = scttest::Message(3, (uint64_t)i);
    ASSERT_EQ(SCTSendTimeOut(p.client, m.data(), (int)m.size(), ScaledMs(5000)), (int)m.size());
    EXPECT_EQ(Recv(p.server), m) << i;
  }
  Bytes a(25, 'r');
  DiscreteBuf pieces[] = {{a.data(), 10}, {a.data() + 10, 15}};
  ASSERT_EQ(SCTDiscreteSendTimeOut(p.server, pieces, 2, ScaledMs(5000)), 25);
  uint8_t small[10];
  int got = -1;
  WaitUntil([&] { return (got = SCTRecv(p.client, small, 10)) != -1; }, 10000);
  EXPECT_EQ(got, 10);
  EXPECT_EQ(SCTRecv(p.client, small, 10), 10);
  EXPECT_EQ(SCTRecv(p.client, small, 10), 5);
  EXPECT_EQ(SCTRecv(p.client, small, 10), -1);
  EXPECT_EQ(SCTRecvTimeOut(p.client, small, 10, 100), -1);

  // Closing delivers what is queued, then the peer reads 0.
  Bytes last(5000, 'z');
  ASSERT_EQ(SCTSend(p.client, last.data(), 5000), 5000);
  sctsockid c = p.client;
  EXPECT_EQ(SCTClose(&p.client), 1);
  EXPECT_EQ(p.client, 0);
  EXPECT_EQ(Recv(p.server), last);
  int r = -1;
  EXPECT_TRUE(WaitUntil([&] { return (r = SCTRecv(p.server, small, 10)) == 0; }, 10000)) << r;
  EXPECT_EQ(State(p.server), SCT_STATE_CLOSING);
  // The closed socket leaves the engine.
  EXPECT_TRUE(WaitUntil([&] { return State(c) == 0; }, 10000));
  p.Close();
}

TEST_F(Engine, ForeignDatagramsQueueByPort) {
  Pair p;
  ASSERT_TRUE(p.Make());
  int raw = UdpOn("127.0.0.1", 0);
  // A datagram naming no socket, kept exactly as it came.
  Bytes relay = scttest::Ctrl(7, 0xABCDEF, 0x5A5A5A5A, {1, 2, 3});
  relay.push_back(0x42);
  SendRaw(raw, relay, p.lport);
  uint8_t buf[2000];
  sockaddr_in from{};
  int r = -1;
  ASSERT_TRUE(WaitUntil([&] { return (r = SCTRecvMsgByPort(p.lport, buf, sizeof buf, &from)) > 0; },
                        10000));
  EXPECT_EQ(Bytes(buf, buf + r), relay);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(SCTRecvMsgByPort(p.lport, buf, sizeof buf, &from), -1);
  EXPECT_EQ(SCTRecvMsgByPort(p.lport, buf, 0, &from), -1);
  EXPECT_EQ(SCTRecvMsgByPort(p.lport + 1, buf, sizeof buf, &from), 0);
  // What SCT drops never gets there: no header, a data packet without a
  // message number, a type above 10, a datagram longer than 1448 bytes.
  SendRaw(raw, Bytes(10, 1), p.lport);
  SendRaw(raw, scttest::DataPacket(5, 0, true, true, 0x5A5A5A5A), p.lport);
  SendRaw(raw, scttest::Ctrl(11, 0, 0x5A5A5A5A, {0}), p.lport);
  SendRaw(raw, scttest::DataPacket(5, 1, true, true, 0x5A5A5A5A, Bytes(2000 - 16, 'L')), p.lport);
  // The queue holds 100: the 101st is dropped once the engine read it.
  auto queued = [&] {
    sctglobal *g = sct_engine_lock();
    int n = g ? pl_findport(g, (uint16_t)p.lport)->msgs.count : -1;
    if (g) sct_engine_unlock();
    return n;
  };
  auto unread = [&] {
    int pending = -1;
    ioctl(p.fl, FIONREAD, &pending);
    return pending;
  };
  for (int i = 0; i < 100; ++i) {
    Bytes d = relay;
    d[19] = (uint8_t)i;
    SendRaw(raw, d, p.lport);
    if (i % 20 == 19) usleep(2000);  // the socket's buffer is small on some kernels
  }
  ASSERT_TRUE(WaitUntil([&] { return queued() == 100; }, 10000));
  SendRaw(raw, relay, p.lport);
  ASSERT_TRUE(WaitUntil([&] { return unread() == 0; }, 10000));
  EXPECT_EQ(queued(), 100);
  r = SCTRecvMsgByPort(p.lport, buf, 4, &from);
  EXPECT_EQ(r, 4);  // only what fits, and it leaves the queue
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(relay.begin(), relay.begin() + 4));
  int n = 1;
  while (SCTRecvMsgByPort(p.lport, buf, sizeof buf, &from) > 0) ++n;
  EXPECT_EQ(n, 100);
  // After reading, queued again.
  SendRaw(raw, relay, p.lport);
  EXPECT_TRUE(WaitUntil([&] { return SCTRecvMsgByPort(p.lport, buf, sizeof buf, &from) > 0; },
                        10000));
  close(raw);
  p.Close();
}

TEST_F(Engine, OverlongDatagramIsNeverDeliveredShortened) {
  Pair p;
  ASSERT_TRUE(p.Make());
  Bytes m(100, 'm');
  ASSERT_EQ(SCTSendTimeOut(p.client, m.data(), 100, ScaledMs(5000)), 100);
  ASSERT_EQ(Recv(p.server), m);
  // The next data packet the server expects, but 2000 bytes long, from the
  // client's own address.
  sctglobal *g = sct_engine_lock();
  ASSERT_NE(g, nullptr);
  sctsocket *s = sl_findsocket(g, p.server);
  int32_t next = sequence_inc(s->rcvlast);
  int32_t dst = s->id;
  sct_engine_unlock();
  // Its first 1448 bytes would pass for a whole packet: only the length
  // read tells it apart from the packet of the same number that follows.
  SendRaw(p.fc, scttest::DataPacket(next, 1000, true, true, dst, Bytes(2000 - 16, 'X')),
          p.lport);
  SendRaw(p.fc, scttest::DataPacket(next, 1000, true, true, dst, Bytes(1432, 'T')), p.lport);
  Bytes got = Recv(p.server);
  EXPECT_EQ(got, Bytes(1432, 'T'));
  p.Close();
}

TEST_F(Engine, ConnectFailuresAndWrongStates) {
  int port = 0;
  int fd = UdpOn("127.0.0.1", 0, &port);
  int silent_port = 0;
  int silent = UdpOn("127.0.0.1", 0, &silent_port);
  sctsockid id = SCTOpen();
  // Not bound: fails at once and stays as it is.
  EXPECT_EQ(SCTConnectTimeOut(id, "127.0.0.1", silent_port, 60000), -1);
  EXPECT_EQ(State(id), SCT_STATE_CREATED);
  ASSERT_EQ(SCTBind(id, fd), 1);
  ASSERT_EQ(SCTListen(id, 5), 1);
  EXPECT_EQ(SCTConnectTimeOut(id, "127.0.0.1", silent_port, 60000), -1);
  EXPECT_EQ(State(id), SCT_STATE_LISTENING);
  EXPECT_EQ(SCTClose(&id), 1);
  // A peer that never answers: -1 after the time-out, state 34.
  int fd2 = UdpOn("127.0.0.1", 0);
  id = SCTOpen();
  ASSERT_EQ(SCTBind(id, fd2), 1);
  EXPECT_EQ(SCTConnectTimeOut(id, "127.0.0.1", silent_port, 300), -1);
  EXPECT_EQ(State(id), SCT_STATE_CLOSED);
  sctsockid kept = id;
  EXPECT_EQ(SCTClose(&id), 1);
  EXPECT_TRUE(WaitUntil([&] { return State(kept) == 0; }, 10000));
  // A bad address text fails too.
  int fd3 = UdpOn("127.0.0.1", 0);
  id = SCTOpen();
  ASSERT_EQ(SCTBind(id, fd3), 1);
  EXPECT_EQ(SCTConnectTimeOut(id, "not an address", silent_port, 300), -1);
  SCTClose(&id);
  close(fd);
  close(fd2);
  close(fd3);
  close(silent);
}

TEST_F(Engine, LeavesTheProcesssRandomSequenceAlone) {
  srand(4711);
  int first[4];
  for (int &x : first) x = rand();
  srand(4711);
  int fd = UdpOn("127.0.0.1", 0);
  sctsockid id = SCTOpen();
  SCTBind(id, fd);
  SCTConnectNoBlock(id, "127.0.0.1", 9);
  ASSERT_EQ(State(id), SCT_STATE_CONNECTING);
  for (int x : first) EXPECT_EQ(rand(), x);
  SCTClose(&id);
  close(fd);
}

TEST_F(Engine, ClosedDescriptorDropsItsPort) {
  Pair p;
  ASSERT_TRUE(p.Make());
  close(p.fc);
  p.fc = -1;
  EXPECT_TRUE(WaitUntil([&] { return State(p.client) == SCT_STATE_CLOSED; }, 10000));
  EXPECT_EQ(SCTRecvMsgByPort(p.cport, nullptr, 0, nullptr), 0);
  // The engine goes on serving the other descriptor.
  Bytes m(10, 'k');
  EXPECT_EQ(SCTSend(p.server, m.data(), 10), 10);
  p.Close();
}

TEST(SctEngineLife, StartStopCyclesLeaveNothingBehind) {
  P2P_REQUIRE_NETNS();
  const int fds = OpenFds();
  const int threads = p2ptest::ThreadCount();
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_EQ(startup(), 1);
    Pair p;
    ASSERT_TRUE(p.Make()) << cycle;
    Bytes m(20000, 'c');
    ASSERT_GT(SCTSend(p.client, m.data(), (int)m.size()), 0);
    sctsockid extra = SCTOpen();
    (void)extra;
    // Stopped with sockets open, a message in flight and one pending.
    ASSERT_EQ(cleanup(), 1);
    EXPECT_EQ(sct_alloc_outstanding(), 0) << cycle;
    // A joined thread may still be listed for a moment while the kernel
    // releases it.
    EXPECT_EQ(p2ptest::ThreadsNamedSettled("recvworker", 0), 0);
    // Calls on the old IDs after the stop give 0 and send nothing.
    EXPECT_EQ(SCTSend(p.client, m.data(), 10), 0);
    EXPECT_EQ(SCTClose(&p.server), 0);
    close(p.fl);
    close(p.fc);
  }
  EXPECT_EQ(OpenFds(), fds);
  EXPECT_LE(p2ptest::ThreadCountSettled(threads), threads);
}

TEST(SctEngineLife, StopWhileATransferRunsReturns) {
  P2P_REQUIRE_NETNS();
  ASSERT_EQ(startup(), 1);
  Pair p;
  ASSERT_TRUE(p.Make());
  ASSERT_EQ(SCTSetOption(p.client, SCT_OPT_SNDBUF, 409600), 1);
  std::atomic<bool> sender_done{false}, receiver_done{false};
  std::atomic<long> moved{0};
  std::thread sender([&] {
    Bytes m(60000, 's');
    while (SCTSendTimeOut(p.client, m.data(), (int)m.size(), 200) != 0) moved++;
    sender_done = true;
  });
  std::thread receiver([&] {
    Bytes b(70000);
    while (SCTRecvTimeOut(p.server, b.data(), (int)b.size(), 200) != 0) {
    }
    receiver_done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return moved.load() > 5; }, 20000));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    cleanup();
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 5000));
  EXPECT_TRUE(WaitUntil([&] { return sender_done.load() && receiver_done.load(); }, 5000));
  stopper.join();
  sender.join();
  receiver.join();
  EXPECT_EQ(sct_alloc_outstanding(), 0);
  close(p.fl);
  close(p.fc);
}

TEST(SctEngineLife, CallsRacingWithStartAndStop) {
  P2P_REQUIRE_NETNS();
  std::atomic<bool> stop{false};
  int fd = UdpOn("127.0.0.1", 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      char buf[100];
      while (!stop) {
        sctsockid id = SCTOpen();
        SCTBind(id, fd);
        int v;
        SCTGetOption(id, SCT_OPT_STATE, &v);
        SCTSend(id, buf, sizeof buf);
        SCTRecv(id, buf, sizeof buf);
        SCTRecvMsgByPort(9, buf, sizeof buf, nullptr);
        SCTClose(&id);
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(SCTGlobalOperate(10, nullptr), 1);
    EXPECT_EQ(SCTGlobalOperate(12, nullptr), 1);
  }
  stop = true;
  for (auto &t : callers) t.join();
  EXPECT_EQ(sct_alloc_outstanding(), 0);
  close(fd);
}

}  // namespace
