// The TCP listening server on its own: a session manager, a listening socket
// and the server, with real loopback clients. Nothing in this binary sets
// the core's destroy flag, so the threads run until their own stop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "core/kstn.h"
#include "core/qm_server.h"
#include "core/qm_session.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/netns.h"

using namespace srvtest;

namespace {

const char kGid[] = "SERVERTESTGID";

// A running server on port with a manager of max_sessions; torn down in
// reverse order of building.
class Server {
 public:
  Server(uint16_t port, int max_sessions, int server_max = 16) : port_(port) {
    manager_ = QMCPcreate(max_sessions, kGid);
    if (!manager_) return;
    fd_ = TcpOpenAndBind(port);
    if (fd_ <= 0) return;
    server_ = qmserver_create(manager_, kGid, port, fd_);
    qmserver_set_maxsession(server_, server_max);
    if (server_ && qmserver_init(server_)) ok_ = true;
  }
  ~Server() {
    StopServer();
    if (manager_) {
      QMCPstop();
      QMCPdestroy();
    }
  }
  void StopServer() {
    if (server_) qmserver_destroy(server_);
    server_ = nullptr;
    SockCloseLocate(&fd_, "test", __LINE__);
  }
  bool ok() const { return ok_; }
  SessionManager *manager() const { return manager_; }

 private:
  uint16_t port_;
  SessionManager *manager_ = nullptr;
  QMServer *server_ = nullptr;
  int fd_ = 0;
  bool ok_ = false;
};

class QMServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    ASSERT_EQ(getdestroystatue(), 0) << "the destroy flag ends every server thread at once";
    fakedev::Reset();
  }
};

int ConnectAdmitted(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  if (ReadBytes(fd, 44, 3000) != GidNotice(kGid)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct SessionView {
  bool found = false;
  int type = 0;
  std::string ip;
  int port = 0;
  int handle = 0;
  bool nonblocking = false;
  int connection_id = 0;
};

// What the manager holds for the client whose local port is peer_port.
SessionView FindSession(SessionManager *manager, uint16_t peer_port) {
  SessionView v;
  sesmgr_instance(QM_OP_LOCK, nullptr, nullptr);
  for (QMConnection *s = manager->head.next; s && s != &manager->head; s = s->next) {
    if (s->port != peer_port) continue;
    v.found = true;
    v.type = s->type;
    v.ip = s->ip;
    v.port = s->port;
    v.handle = s->handle;
    int flags = fcntl(s->handle, F_GETFL, 0);
    v.nonblocking = flags >= 0 && (flags & O_NONBLOCK);
    v.connection_id = s->connection_id;
    break;
  }
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return v;
}

TEST_F(QMServerTest, AcceptedClientsGetTheIdentityNoticeFirst) {
  Server server(15961, 16);
  ASSERT_TRUE(server.ok());
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectLoopback(15961);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadBytes(fd, 44, 3000), GidNotice(kGid)) << "client " << i + 1;
    clients.push_back(fd);
  }
  for (int fd : clients) close(fd);
}

TEST_F(QMServerTest, HandsOverTheConnectionAsATcpSession) {
  Server server(15962, 16);
  ASSERT_TRUE(server.ok());
  int fd = ConnectAdmitted(15962);
  ASSERT_GE(fd, 0);
  SessionView v = FindSession(server.manager(), LocalPort(fd));
  ASSERT_TRUE(v.found);
  EXPECT_EQ(v.type, SESSION_TYPE_TCP);
  EXPECT_EQ(v.ip, "127.0.0.1");
  EXPECT_GT(v.handle, 0);
  EXPECT_TRUE(v.nonblocking) << "accepted sockets are made non-blocking";
  EXPECT_GT(v.connection_id, 0);
  close(fd);
}

TEST_F(QMServerTest, FullManagerRepliesTooManySessionsThenCloses) {
  Server server(15963, 16);
  ASSERT_TRUE(server.ok());
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectAdmitted(15963);
    ASSERT_GE(fd, 0) << "client " << i + 1 << " was not admitted";
    ASSERT_TRUE(MarkLoggedIn(fd));
    clients.push_back(fd);
  }
  for (int extra = 0; extra < 2; ++extra) {
    int fd = ConnectLoopback(15963);
    ASSERT_GE(fd, 0);
    // The reply is the first and only message, and the close follows it.
    EXPECT_EQ(ReadBytes(fd, 16, 3000), TooManySessionsReply()) << "refused client " << extra;
    EXPECT_EQ(WaitPeerClose(fd, 3000), PeerState::kClosed) << "refused client " << extra;
    close(fd);
  }

  // A place that frees up is given to the next client.
  close(clients.back());
  clients.pop_back();
  int admitted = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        int fd = ConnectLoopback(15963);
        if (fd < 0) return false;
        std::vector<uint8_t> first = ReadBytes(fd, 16, 3000);
        if (first == TooManySessionsReply()) {
          close(fd);
          return false;
        }
        std::vector<uint8_t> rest = ReadBytes(fd, 28, 3000);
        first.insert(first.end(), rest.begin(), rest.end());
        EXPECT_EQ(first, GidNotice(kGid));
        admitted = fd;
        return true;
      },
      10000));
  close(admitted);
  for (int fd : clients) close(fd);
}

struct LimitCase {
  int manager_max;
  int server_max;
  int admitted;
};

class QMServerLimit : public QMServerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(QMServerLimit, AdmissionFollowsTheManagersLimit) {
  const LimitCase &c = GetParam();
  Server server(15964, c.manager_max, c.server_max);
  ASSERT_TRUE(server.ok());
  std::vector<int> clients;
  for (int i = 0; i < c.admitted; ++i) {
    int fd = ConnectAdmitted(15964);
    ASSERT_GE(fd, 0) << "client " << i + 1 << " was not admitted";
    ASSERT_TRUE(MarkLoggedIn(fd));
    clients.push_back(fd);
  }
  int fd = ConnectLoopback(15964);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadBytes(fd, 16, 3000), TooManySessionsReply());
  close(fd);
  for (int c_fd : clients) close(c_fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, QMServerLimit,
                         ::testing::Values(LimitCase{2, 16, 2}, LimitCase{3, 1, 3},
                                           LimitCase{1, 16, 1}));

TEST_F(QMServerTest, IdleServerEndsPromptlyOnDestroy) {
  Server server(15965, 16);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(WaitUntil([] { return ThreadsNamed("qmserver_start") == 1; }, 10000));
  // Not a margin for an assertion: lets the accept loop settle into its
  // waits, where the destroy has to reach it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int64_t t0 = MonoMs();
  server.StopServer();
  int64_t took = MonoMs() - t0;
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("qmserver_start") == 0; }, 10000));
  // Far above any wait of the accept loop: a destroy that had to sit out
  // repeated time-outs, or hung, shows here.
  EXPECT_LT(took, p2ptest::ScaledMs(2000)) << "qmserver_destroy took " << took << " ms";
  int fd = ConnectLoopback(15965);
  EXPECT_LT(fd, 0) << "still listening after qmserver_destroy and the close";
  if (fd >= 0) close(fd);
}

TEST_F(QMServerTest, CreateRefusesABadListeningSocket) {
  SessionManager *manager = QMCPcreate(16, kGid);
  ASSERT_NE(manager, nullptr);
  for (int fd : {0, -1, -100}) EXPECT_EQ(qmserver_create(manager, kGid, 15966, fd), nullptr) << fd;
  QMCPstop();
  QMCPdestroy();
}

TEST_F(QMServerTest, InitFailureLeavesNoThreadToJoin) {
  SessionManager *manager = QMCPcreate(16, kGid);
  ASSERT_NE(manager, nullptr);
  int threads = ThreadCount();
  // A UDP socket cannot listen: qmserver_init fails before any thread.
  int udp = UdpOpenAndBind(15967);
  ASSERT_GT(udp, 0);
  QMServer *server = qmserver_create(manager, kGid, 15967, udp);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(qmserver_init(server), 0);
  // At most: the first count may still hold a thread that is going.
  EXPECT_LE(ThreadCount(), threads);
  qmserver_destroy(server);  // must not join a thread that never started
  close(udp);
  QMCPstop();
  QMCPdestroy();
}

TEST_F(QMServerTest, ServerOutlivesAClientThatLeavesAtOnce) {
  Server server(15968, 16);
  ASSERT_TRUE(server.ok());
  // Clients that connect and vanish before or while they are admitted.
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectLoopback(15968);
    ASSERT_GE(fd, 0);
    struct linger l = {1, 0};  // reset instead of an orderly close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  }
  // Sessions of the vanished clients are deleted by the service thread;
  // until then a new client may be refused as one too many.
  int fd = -1;
  EXPECT_TRUE(WaitUntil([&] { return (fd = ConnectAdmitted(15968)) >= 0; }, 10000))
      << "the server stopped admitting after clients reset";
  if (fd >= 0) close(fd);
}

}  // namespace
