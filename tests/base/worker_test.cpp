// The stoppable worker: naming, waits that a stop cuts short, the outside
// lock, the destroy-flag predicate, bodies that end by themselves, reuse.
#include "QMBase/qm_worker.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <string>

#include "tests/support/threads.h"
#include "tests/support/wait.h"

namespace {

// Far longer than any test runs: a wait that a stop failed to cut short
// would hold the join until the test's own time-out.
const int64_t kForever = 10 * 60 * 1000;

std::atomic<int> g_flag{0};
int flag_set() { return g_flag.load(); }

struct Probe {
  std::atomic<int> steps{0};
  std::atomic<int> last{-1};
  std::atomic<int> body_done{0};
  int64_t wait_ms = kForever;
};

void waiting_body(QMWorker *w, void *arg) {
  Probe *p = static_cast<Probe *>(arg);
  while (qm_worker_should_run(w)) {
    p->steps++;
    p->last = qm_worker_wait(w, p->wait_ms);
  }
  p->body_done = 1;
}

template <typename F>
bool Eventually(F f) {
  return p2ptest::WaitUntil(f, 60000, 1);
}

class Worker : public ::testing::Test {
 protected:
  void TearDown() override {
    qm_worker_stop_join(&w_);
    g_flag = 0;
  }
  QMWorker w_{};
  Probe probe_;
};

TEST_F(Worker, NamedThreadEndsAtOnceWhenStoppedDuringALongWait) {
  QMWorkerConfig config = {"a-long-worker-name-cut", nullptr, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, waiting_body, &probe_), 1);
  EXPECT_EQ(qm_worker_started(&w_), 1);
  EXPECT_EQ(p2ptest::ThreadsNamedSettled("a-long-worker-n", 1), 1) << "cut to 15 characters";
  ASSERT_TRUE(Eventually([&] { return probe_.steps.load() == 1; }));
  EXPECT_EQ(qm_worker_running(&w_), 1);
  qm_worker_stop_join(&w_);
  EXPECT_EQ(probe_.last.load(), QM_WORKER_END);
  EXPECT_EQ(probe_.steps.load(), 1) << "the stop ended the body, not a time-out";
  EXPECT_EQ(probe_.body_done.load(), 1);
  EXPECT_EQ(qm_worker_started(&w_), 0);
  EXPECT_EQ(qm_worker_running(&w_), 0);
  EXPECT_EQ(p2ptest::ThreadsNamedSettled("a-long-worker-n", 0), 0);
}

TEST_F(Worker, UnnamedThreadKeepsItsCreatorsName) {
  prctl(PR_SET_NAME, "worker_creator", 0, 0, 0);
  QMWorkerConfig config = {nullptr, nullptr, nullptr, 256 * 1024};
  ASSERT_EQ(qm_worker_start(&w_, &config, waiting_body, &probe_), 1);
  EXPECT_EQ(p2ptest::ThreadsNamedSettled("worker_creator", 2), 2);
}

TEST_F(Worker, TimedOutWaitsGoOnUntilStopped) {
  probe_.wait_ms = 1;
  QMWorkerConfig config = {"short-waits", nullptr, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, waiting_body, &probe_), 1);
  ASSERT_TRUE(Eventually([&] { return probe_.steps.load() >= 5; }));
  EXPECT_EQ(probe_.last.load(), QM_WORKER_GO_ON);
  qm_worker_stop_join(&w_);
  EXPECT_EQ(probe_.body_done.load(), 1);
}

TEST_F(Worker, EndsOnItsPredicateWithoutAStop) {
  probe_.wait_ms = 5;
  QMWorkerConfig config = {"on-destroy", nullptr, flag_set, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, waiting_body, &probe_), 1);
  ASSERT_TRUE(Eventually([&] { return probe_.steps.load() >= 2; }));
  g_flag = 1;
  ASSERT_TRUE(Eventually([&] { return qm_worker_running(&w_) == 0; }))
      << "the predicate alone ends the body at its next look";
  EXPECT_EQ(qm_worker_should_run(&w_), 0);
  EXPECT_EQ(w_.stop.load(), 0) << "nobody called stop";
  qm_worker_join(&w_);
  EXPECT_EQ(probe_.body_done.load(), 1);
}

TEST_F(Worker, WithoutAPredicateTheDestroyFlagIsIgnored) {
  probe_.wait_ms = 2;
  g_flag = 1;
  QMWorkerConfig config = {"ignores-flag", nullptr, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, waiting_body, &probe_), 1);
  ASSERT_TRUE(Eventually([&] { return probe_.steps.load() >= 5; }));
  EXPECT_EQ(qm_worker_running(&w_), 1);
  qm_worker_stop_join(&w_);
  EXPECT_EQ(probe_.body_done.load(), 1);
}

TEST_F(Worker, ZeroWaitOnlyLooks) {
  QMWorkerConfig config = {"look", nullptr, nullptr, 0};
  // A record that never started: a look says go on, and a stop is remembered
  // until the next start clears it.
  EXPECT_EQ(qm_worker_should_run(&w_), 1);
  qm_worker_stop(&w_);
  EXPECT_EQ(qm_worker_should_run(&w_), 0);
  probe_.wait_ms = 0;
  std::atomic<int> looks{0};
  struct Arg {
    std::atomic<int> *looks;
  } arg{&looks};
  auto body = [](QMWorker *w, void *a) {
    std::atomic<int> *n = static_cast<Arg *>(a)->looks;
    while (qm_worker_wait(w, 0) == QM_WORKER_GO_ON) ++*n;
  };
  ASSERT_EQ(qm_worker_start(&w_, &config, body, &arg), 1);
  ASSERT_TRUE(Eventually([&] { return looks.load() > 100; }));
  qm_worker_stop_join(&w_);
}

// The session thread's shape: the body holds an outside lock for its whole
// run and gives it up only inside its waits.
struct Outside {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<int> holding{0};
  std::atomic<int> passes{0};
};

void outside_body(QMWorker *w, void *arg) {
  Outside *o = static_cast<Outside *>(arg);
  pthread_mutex_lock(&o->mutex);
  o->holding = 1;
  while (qm_worker_should_run(w)) {
    o->passes++;
    if (qm_worker_wait(w, kForever) == QM_WORKER_END) break;
  }
  o->holding = 0;
  pthread_mutex_unlock(&o->mutex);
}

TEST_F(Worker, OutsideLockIsFreeOnlyWhileTheBodyWaits) {
  Outside o;
  QMWorkerConfig config = {"outside-lock", &o.mutex, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, outside_body, &o), 1);
  ASSERT_TRUE(Eventually([&] { return o.passes.load() == 1; }));
  // The body waits: the lock is ours now, and a stop given while holding it
  // wakes the body once the lock is given back.
  pthread_mutex_lock(&o.mutex);
  EXPECT_EQ(o.holding.load(), 1) << "the body is inside its wait";
  qm_worker_stop_locked(&w_);
  pthread_mutex_unlock(&o.mutex);
  qm_worker_join(&w_);
  EXPECT_EQ(o.holding.load(), 0);
  EXPECT_EQ(o.passes.load(), 1);
}

TEST_F(Worker, OutsideLockStopFromAThreadThatDoesNotHoldIt) {
  Outside o;
  QMWorkerConfig config = {"outside-lock", &o.mutex, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, outside_body, &o), 1);
  ASSERT_TRUE(Eventually([&] { return o.passes.load() == 1; }));
  qm_worker_stop_join(&w_);
  EXPECT_EQ(o.passes.load(), 1);
}

void self_ending_body(QMWorker *w, void *arg) {
  Probe *p = static_cast<Probe *>(arg);
  p->steps++;
  // Asks for its own end, as the live thread does when no stream is left.
  qm_worker_stop(w);
  p->body_done = 1;
}

TEST_F(Worker, BodyEndingByItselfIsJoinedLaterAndTheRecordRestarts) {
  QMWorkerConfig config = {"self-ending", nullptr, nullptr, 0};
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(qm_worker_start(&w_, &config, self_ending_body, &probe_), 1) << round;
    ASSERT_TRUE(Eventually([&] { return qm_worker_running(&w_) == 0; }));
    EXPECT_EQ(qm_worker_started(&w_), 1) << "not joined yet";
    EXPECT_EQ(qm_worker_should_run(&w_), 0);
    qm_worker_join(&w_);
    EXPECT_EQ(qm_worker_started(&w_), 0);
    EXPECT_EQ(probe_.steps.load(), round);
  }
  qm_worker_join(&w_);  // a second join is harmless
}

}  // namespace

namespace {

struct Waker {
  std::atomic<int> waits{0};
  std::atomic<int> go_on{0};
};

void long_waits_body(QMWorker *w, void *arg) {
  Waker *k = static_cast<Waker *>(arg);
  while (qm_worker_should_run(w)) {
    k->waits++;
    if (qm_worker_wait(w, kForever) == QM_WORKER_GO_ON) k->go_on++;
  }
}

TEST_F(Worker, WakeEndsOneWaitWithoutEndingTheWorker) {
  Waker k;
  QMWorkerConfig config = {"woken", nullptr, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, long_waits_body, &k), 1);
  ASSERT_TRUE(p2ptest::WaitUntil([&] { return k.waits.load() == 1; }, 10000));
  qm_worker_wake(&w_);
  ASSERT_TRUE(p2ptest::WaitUntil([&] { return k.waits.load() == 2; }, 10000))
      << "the wake-up did not end the long wait";
  EXPECT_EQ(k.go_on.load(), 1);
  EXPECT_EQ(qm_worker_running(&w_), 1);
  qm_worker_stop_join(&w_);
  EXPECT_EQ(k.go_on.load(), 1) << "the stop is no wake-up";
}

// A wake-up given while the body is busy is not lost: its next wait returns
// at once.
TEST_F(Worker, WakeWhileBusyEndsTheNextWait) {
  Outside o;
  QMWorkerConfig config = {"busy-wake", &o.mutex, nullptr, 0};
  ASSERT_EQ(qm_worker_start(&w_, &config, outside_body, &o), 1);
  ASSERT_TRUE(p2ptest::WaitUntil([&] { return o.passes.load() == 1; }, 10000));
  pthread_mutex_lock(&o.mutex);  // the body waits; it cannot run on
  qm_worker_wake_locked(&w_);
  qm_worker_wake_locked(&w_);    // two wake-ups before it runs count once
  pthread_mutex_unlock(&o.mutex);
  ASSERT_TRUE(p2ptest::WaitUntil([&] { return o.passes.load() == 2; }, 10000));
  // Its next wait is a long one again.
  pthread_mutex_lock(&o.mutex);
  EXPECT_EQ(o.passes.load(), 2);
  pthread_mutex_unlock(&o.mutex);
  qm_worker_stop_join(&w_);
}

}  // namespace
