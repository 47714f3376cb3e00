// The C2C mailbox: posting, taking, answering and collecting requests, with
// and without its worker thread; expiry in test time; answers matched to
// their own request; everything freed on destroy.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/threads.h"
#include "QMBase/qm_time.h"
#include "core/kstn_device.h"
#include "core/qm_c2c.h"
#include "tests/core/c2c_probe.h"
#include "tests/support/fake_device.h"
#include "tests/support/test_clock.h"

namespace {

const char kSearch[] = "KSTN_VideoFileSearch_CallBack";
const char kUpdate[] = "KSTN_DeviceUpDate_Callback";

// Posting times are whole seconds with the fraction dropped: a post at 10.9 s is stamped 10 and
// can look almost a second older than it is.
int Now() {
  struct timeval tv;
  getsystimeofday(&tv);
  return (int)tv.tv_sec;
}

// Byte i is the low 8 bits of i * 7 + seed * 31, so seed 1 gives 31, 38, 45 and so on, and the run
// repeats after 256 bytes. The seeds used here give different data at equal sizes, which lets a
// test tell whose request reached the device. Zero bytes occur, so the result must be handled by
// its size and not as a C string.
std::string Pattern(int size, int seed) {
  std::string s((size_t)size, '\0');
  for (int i = 0; i < size; ++i) s[(size_t)i] = (char)((i * 7 + seed * 31) & 0xFF);
  return s;
}

// An 80-byte search request carrying seed in every byte.
std::string SearchRequest(int seed) { return Pattern((int)sizeof(_KSTN_V_SearchFileRequest), seed); }

// Builds n numbered records: the third is "rec_002.264" with size 1002. n = 0 gives an empty list.
std::vector<_KSTN_V_FileInfo> Files(int n) {
  std::vector<_KSTN_V_FileInfo> files((size_t)n);
  for (int i = 0; i < n; ++i) {
    // Clears the whole record, including the bytes after the name's end, because C2CWorker later
    // compares the lists byte by byte.
    memset(&files[(size_t)i], 0, sizeof files[(size_t)i]);
    snprintf(files[(size_t)i].fileName, sizeof files[(size_t)i].fileName, "rec_%03d.264", i);
    files[(size_t)i].fileSize = 1000u + (uint32_t)i;
  }
  return files;
}

// A negative time stands for the current second; a caller may pass another time to post a request
// that is already old. The result is that of C2C_PutReq: 1 when queued, 0 when refused.
int Post(const std::string &data, int type, int owner, int time = -1) {
  return C2C_PutReq(data.data(), (int)data.size(), type, owner, time < 0 ? Now() : time);
}

using c2cprobe::SlotOf;
using c2cprobe::Used;

// Keeps three outcomes apart: nothing to collect (got is false), a failed request (got is true,
// null_response stays true) and a real answer, which may still hold no bytes.
struct Answer {
  bool got = false;
  std::string bytes;
  bool null_response = true;
};

// Polls C2C_GetRsp as a session's service pass does.
Answer Collect(int owner, int timeout_ms = 5000) {
  // A timeout of 0 is used for a single look: tests pass it when the answer must be there already,
  // or must not be.
  Answer a;
  p2ptest::WaitUntil(
      [&] {
        void *rsp = nullptr;
        int len = -1;
        // A result other than 1 means that this owner has no answer yet, so the poll goes on. A
        // failed request also gives 1, with a null response, and so ends the wait instead of
        // running into the time-out.
        if (C2C_GetRsp(&rsp, &len, owner) != 1) return false;
        a.got = true;
        a.null_response = rsp == nullptr;
        if (rsp && len > 0) a.bytes.assign(static_cast<char *>(rsp), (size_t)len);
        // The collected response belongs to the caller. Its bytes are copied out first; for a
        // failed request the pointer is null and free does nothing.
        free(rsp);
        return true;
      },
      timeout_ms);
  return a;
}

// Each look takes a fresh copy of the slot under the mailbox mutex. Waiting for C2C_FREE would
// also succeed without a mailbox, since SlotOf then returns a cleared slot.
bool WaitForState(int owner, int state, int timeout_ms = 5000) {
  return p2ptest::WaitUntil([&] { return SlotOf(owner).state == state; }, timeout_ms);
}

using p2ptest::ThreadsNamed;
using p2ptest::ThreadsNamedSettled;

class C2C : public ::testing::Test {
 protected:
  void SetUp() override { fakedev::Reset(); }
  void TearDown() override {
    // The mailbox goes first: its worker may still be inside a device callback, and destroy waits
    // for that call before the fake device is reset. The test clock is a member, so it outlives
    // this whole function.
    CallToCom_Destory();
    fakedev::Reset();
  }
  // A mailbox without its worker: the test plays the worker.
  C2CMailbox *Bare() {
    // With no thread running, requests stay queued until the test itself calls C2C_GetReq and
    // C2C_PutRsp on the returned mailbox, so each state can be reached and checked without timing.
    C2CMailbox *mb = nullptr;
    EXPECT_EQ(CallToCom_Instance(QM_OP_CREATE, &mb), 1);
    return mb;
  }
  p2ptest::TestClock clock_;
};

// ------------------------------------------------------------- lifecycle

TEST_F(C2C, WithoutMailboxEveryCallRefuses) {
  void *rsp = nullptr;
  int len = 0;
  EXPECT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 1), 0);
  EXPECT_EQ(C2C_GetRsp(&rsp, &len, 1), 0);
  EXPECT_EQ(CallToCom_FreeBuf(1), 0);
  EXPECT_EQ(CallToCom_Stop(), 0);
  EXPECT_EQ(CallToCom_Instance(QM_OP_GET, nullptr), 0);
  EXPECT_EQ(CallToCom_Instance(QM_OP_DESTROY, nullptr), 0);
  CallToCom_Destory();  // harmless, also twice
  CallToCom_Destory();
}

TEST_F(C2C, InitStartsOneNamedWorkerAndDestroyEndsIt) {
  ASSERT_EQ(CallToCom_Init(), 1);
  EXPECT_EQ(CallToCom_Init(), 0) << "a second mailbox";
  // Still one thread: the refused second init has not started another worker.
  EXPECT_EQ(ThreadsNamedSettled("CallToCom_Mgr", 1), 1);
  C2CMailbox *out = nullptr;
  EXPECT_EQ(CallToCom_Instance(QM_OP_CREATE, &out), 0);
  CallToCom_Destory();
  EXPECT_EQ(ThreadsNamedSettled("CallToCom_Mgr", 0), 0);
  EXPECT_EQ(CallToCom_Instance(QM_OP_GET, nullptr), 0);
  // And it comes back after a destroy, as across kstn_destroy / kstn_init.
  ASSERT_EQ(CallToCom_Init(), 1);
  EXPECT_EQ(ThreadsNamedSettled("CallToCom_Mgr", 1), 1);
}

TEST_F(C2C, MailboxWhoseWorkerNeverStartedIsDestroyedWithoutJoin) {
  C2CMailbox *mb = Bare();
  ASSERT_NE(mb, nullptr);
  EXPECT_EQ(qm_worker_started(&mb->worker), 0);
  // Leaves a request buffer in the mailbox, so that destroy has something to free although no
  // worker ever ran.
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 1), 1);
  CallToCom_Destory();  // must neither hang nor crash; the request is freed (LSan)
  EXPECT_EQ(CallToCom_Instance(QM_OP_GET, nullptr), 0);
}

// --------------------------------------------------- posting and taking

TEST_F(C2C, PostRefusals) {
  Bare();
  std::string req = SearchRequest(1);
  EXPECT_EQ(C2C_PutReq(nullptr, 80, C2C_TYPE_SEARCH, 1, Now()), 0) << "no data";
  EXPECT_EQ(C2C_PutReq(req.data(), 0, C2C_TYPE_SEARCH, 1, Now()), 0) << "empty";
  EXPECT_EQ(C2C_PutReq(req.data(), -5, C2C_TYPE_SEARCH, 1, Now()), 0) << "negative size";
  // The owner is a session's number and not a slot index; one request for each of five owners
  // fills the mailbox.
  for (int owner = 1; owner <= C2C_SLOTS; ++owner)
    EXPECT_EQ(Post(req, C2C_TYPE_SEARCH, owner), 1) << owner;
  EXPECT_EQ(Used(), C2C_SLOTS);
  EXPECT_EQ(Post(req, C2C_TYPE_SEARCH, 6), 0) << "all five slots used";
  EXPECT_EQ(CallToCom_FreeBuf(3), 1);
  EXPECT_EQ(Post(req, C2C_TYPE_SEARCH, 6), 1) << "a freed slot is reused";
  // Frees a slot before the stop. Otherwise the last post would be refused because the mailbox is
  // full, and the check would not show that stopping refuses it.
  EXPECT_EQ(CallToCom_FreeBuf(6), 1);
  EXPECT_EQ(CallToCom_Stop(), 1);
  EXPECT_EQ(Post(req, C2C_TYPE_SEARCH, 7), 0) << "stopping";
}

TEST_F(C2C, TakesQueuedRequestsInSlotOrderThatFitTheBuffer) {
  C2CMailbox *mb = Bare();
  std::string big = Pattern(300, 1);
  std::string small = Pattern(100, 2);
  ASSERT_EQ(Post(big, C2C_TYPE_FIRMWARE, 1), 1);
  ASSERT_EQ(Post(small, C2C_TYPE_SEARCH, 2), 1);

  // 200 bytes lie between the two requests: the 300-byte one in the first slot is passed over and
  // the 100-byte one behind it is taken.
  std::vector<char> buffer(200, 0);
  uint32_t ticket = 0;
  int type = 0, length = 0, owner = 0;
  ASSERT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 200), 1);
  EXPECT_EQ(owner, 2) << "the larger request does not fit and waits";
  EXPECT_EQ(type, C2C_TYPE_SEARCH);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(std::string(buffer.data(), 100), small);
  EXPECT_NE(ticket, 0u);
  EXPECT_EQ(SlotOf(2).state, C2C_TAKEN);
  // The large request is still queued but does not fit, and the small one is already taken, so
  // there is nothing to hand out. A taken request is not given out twice.
  EXPECT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 200), 0);

  // With room for 400 bytes the request that was passed over is now taken, unharmed by the earlier
  // looks.
  buffer.assign(400, 0);
  uint32_t ticket2 = 0;
  ASSERT_EQ(C2C_GetReq(mb, &ticket2, &type, &length, &owner, buffer.data(), 400), 1);
  EXPECT_EQ(owner, 1);
  EXPECT_EQ(std::string(buffer.data(), 300), big);
  EXPECT_NE(ticket2, ticket);
  EXPECT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 400), 0);
}

// ------------------------------------------------------------ expiry

struct ExpiryCase {
  const char *name;
  int reach;          // C2C_QUEUED, C2C_TAKEN, C2C_ANSWERED or C2C_FAILED
  int before_answer;  // seconds of test time between take and answer
  int after;          // seconds of test time before the worker's next look
  // Whether the slot is still in use after the worker's next look.
  bool kept;
};

// Whole seconds on the clock: 6 s stays within the 7 s even when a second
// boundary passes meanwhile, 8 s is past it in any case.
const ExpiryCase kExpiry[] = {
    {"queued_within", C2C_QUEUED, 0, 6, true},
    {"queued_past", C2C_QUEUED, 0, 8, false},
    {"taken_never", C2C_TAKEN, 0, 3600, true},
    {"answered_within", C2C_ANSWERED, 0, 6, true},
    {"answered_past", C2C_ANSWERED, 0, 8, false},
    {"answered_after_slow_call_within", C2C_ANSWERED, 60, 6, true},
    {"answered_after_slow_call_past", C2C_ANSWERED, 60, 8, false},
    {"failed_within", C2C_FAILED, 0, 6, true},
    {"failed_past", C2C_FAILED, 0, 8, false},
};

class C2CExpiry : public C2C, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(C2CExpiry, ByState) {
  const ExpiryCase &c = GetParam();
  C2CMailbox *mb = Bare();
  std::string req = SearchRequest(3);
  ASSERT_EQ(Post(req, C2C_TYPE_SEARCH, 5), 1);
  std::vector<char> buffer(80);
  uint32_t ticket = 0;
  int type = 0, length = 0, owner = 0;
  // The comparisons with reach rely on the order of the state constants: queued comes before
  // taken, and both answered and failed come after it. Reordering them would make cases skip their
  // steps.
  if (c.reach >= C2C_TAKEN) {
    ASSERT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 80), 1);
  }
  // In the slow-call cases 60 s pass here and 6 s after the answer. The slot is then 66 s past its
  // post and must still be kept, which shows that an answer's age counts from the answer and not
  // from the post.
  clock_.AdvanceSeconds(c.before_answer);
  if (c.reach >= C2C_ANSWERED) {
    // The response must come from malloc, because the mailbox takes it over and it is later
    // released with free, by the mailbox or by Collect. A first argument of 0 to C2C_PutRsp marks
    // the request as failed.
    void *rsp = malloc(16);
    memset(rsp, 0x5A, 16);
    ASSERT_EQ(C2C_PutRsp(mb, c.reach == C2C_ANSWERED ? 1 : 0, rsp, 5, ticket, 16), 1);
  }
  clock_.AdvanceSeconds(c.after);

  // The worker's next look runs the expiry (and may take a kept queued one).
  C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 80);
  // Compares with C2C_FREE instead of the state reached, since the look above turns a kept queued
  // request into a taken one.
  EXPECT_EQ(SlotOf(5).state != C2C_FREE, c.kept);
  EXPECT_EQ(Used(), c.kept ? 1 : 0);
  if (c.reach >= C2C_ANSWERED) {
    Answer a = Collect(5, 0);
    EXPECT_EQ(a.got, c.kept);
    if (a.got) {
      // A failed request is collected like an answered one, but its 16 bytes are not handed over:
      // the session sees a null response.
      EXPECT_EQ(a.bytes.size(), c.reach == C2C_ANSWERED ? 16u : 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, C2CExpiry, ::testing::ValuesIn(kExpiry),
                         [](const ::testing::TestParamInfo<ExpiryCase> &i) {
                           return std::string(i.param.name);
                         });

// ----------------------------------------------- answers to the right slot

enum Mismatch { kOtherOwner, kOtherTicket, kNotTakenYet, kAlreadyAnswered, kFreedMeanwhile };

struct MismatchCase {
  const char *name;
  Mismatch kind;
};

const MismatchCase kMismatch[] = {
    {"other_owner", kOtherOwner},         {"other_ticket", kOtherTicket},
    {"not_taken_yet", kNotTakenYet},      {"already_answered", kAlreadyAnswered},
    {"freed_meanwhile", kFreedMeanwhile},
};

class C2CMismatch : public C2C, public ::testing::WithParamInterface<MismatchCase> {};

// An answer that does not belong to a taken request of that owner and ticket
// is refused and freed (ASan/LSan see to the freeing), and the slots stay as
// they were.
TEST_P(C2CMismatch, AnswerIsRefused) {
  const MismatchCase &c = GetParam();
  C2CMailbox *mb = Bare();
  std::vector<char> buffer(80);
  uint32_t ticket = 0;
  int type = 0, length = 0, owner = 0;
  // Owner 5 posts first and so has the earlier slot, which makes its request the one taken below;
  // owner 6 stays queued throughout as the bystander.
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 5), 1);
  ASSERT_EQ(Post(SearchRequest(2), C2C_TYPE_SEARCH, 6), 1);
  if (c.kind != kNotTakenYet) {
    ASSERT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 80), 1);
  }
  // Without a take, owner keeps its starting value 0; otherwise slot order must have given owner
  // 5.
  ASSERT_EQ(owner, c.kind == kNotTakenYet ? 0 : 5);

  // These values would match the taken request. Each case below spoils one of them or changes the
  // slot first, so the refusal has a single cause.
  int rsp_owner = 5;
  uint32_t rsp_ticket = ticket;
  int expected_state = C2C_TAKEN;
  switch (c.kind) {
    case kOtherOwner:
      // Owner 6 does have a request, but it is still queued and the ticket is that of owner 5, so
      // a matching owner alone must not be enough.
      rsp_owner = 6;
      break;
    case kOtherTicket:
      rsp_ticket = ticket + 1;
      break;
    case kNotTakenYet:
      rsp_ticket = 1;  // the ticket the queued request got
      expected_state = C2C_QUEUED;
      break;
    case kAlreadyAnswered:
      // The first answer has 8 bytes and the refused one 32, so the size collected at the end
      // tells which of them stayed. The contents are never looked at and need no filling.
      ASSERT_EQ(C2C_PutRsp(mb, 1, malloc(8), 5, ticket, 8), 1);
      expected_state = C2C_ANSWERED;
      break;
    case kFreedMeanwhile:
      ASSERT_EQ(CallToCom_FreeBuf(5), 1);
      expected_state = C2C_FREE;
      break;
  }
  EXPECT_EQ(C2C_PutRsp(mb, 1, malloc(32), rsp_owner, rsp_ticket, 32), 0);
  EXPECT_EQ(SlotOf(5).state, expected_state);
  EXPECT_EQ(SlotOf(6).state, C2C_QUEUED) << "the other session's request is untouched";
  Answer six = Collect(6, 0);
  EXPECT_FALSE(six.got);
  if (c.kind == kAlreadyAnswered) {
    Answer five = Collect(5, 0);
    ASSERT_TRUE(five.got);
    EXPECT_EQ(five.bytes.size(), 8u) << "the first answer stands";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, C2CMismatch, ::testing::ValuesIn(kMismatch),
                         [](const ::testing::TestParamInfo<MismatchCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(C2C, CollectingTakesOnlyTheOwnersAnswer) {
  C2CMailbox *mb = Bare();
  std::vector<char> buffer(80);
  uint32_t t1 = 0, t2 = 0;
  int type = 0, length = 0, owner = 0;
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 5), 1);
  ASSERT_EQ(Post(SearchRequest(2), C2C_TYPE_SEARCH, 6), 1);
  ASSERT_EQ(C2C_GetReq(mb, &t1, &type, &length, &owner, buffer.data(), 80), 1);
  ASSERT_EQ(C2C_GetReq(mb, &t2, &type, &length, &owner, buffer.data(), 80), 1);
  // Answers the later request first, so an answer now lies in the mailbox while owner 5 still
  // waits; a collect that ignored the owner would hand it to the wrong session.
  ASSERT_EQ(C2C_PutRsp(mb, 1, malloc(10), 6, t2, 10), 1);
  EXPECT_FALSE(Collect(5, 0).got) << "owner 5 is not answered yet";
  EXPECT_EQ(SlotOf(6).state, C2C_ANSWERED);
  Answer a = Collect(6, 0);
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.bytes.size(), 10u);
  // Collecting freed the slot of owner 6; the taken request of owner 5 still holds its own.
  EXPECT_EQ(Used(), 1);
}

TEST_F(C2C, FreeBufEmptiesOnlyTheSessionsOwnSlots) {
  C2CMailbox *mb = Bare();
  // One owner may hold several slots. Owner 2 has two of the four here, so freeing it must bring
  // the used count from 4 to 2.
  for (int owner : {1, 2, 3, 2}) ASSERT_EQ(Post(SearchRequest(owner), C2C_TYPE_SEARCH, owner), 1);
  std::vector<char> buffer(80);
  uint32_t ticket = 0;
  int type = 0, length = 0, owner = 0;
  ASSERT_EQ(C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer.data(), 80), 1);
  ASSERT_EQ(C2C_PutRsp(mb, 1, malloc(4), 1, ticket, 4), 1);  // owner 1 answered

  EXPECT_EQ(CallToCom_FreeBuf(2), 1);
  EXPECT_EQ(Used(), 2);
  EXPECT_EQ(SlotOf(2).state, C2C_FREE);
  EXPECT_EQ(SlotOf(1).state, C2C_ANSWERED);
  EXPECT_EQ(SlotOf(3).state, C2C_QUEUED);
  // The result 1 says that the call was carried out, not that a slot was emptied.
  EXPECT_EQ(CallToCom_FreeBuf(42), 1) << "a session without slots frees nothing";
  EXPECT_EQ(Used(), 2);
}

// ----------------------------------------------------- through the worker

struct WorkerCase {
  const char *name;
  int type;
  int device_result;
  int delay_ms;
  int files;          // search: records the device returns
  int request_size;   // firmware: bytes of the chunk
  bool answered;      // otherwise failed: the session gets no response
};

const WorkerCase kWorker[] = {
    {"search_three_files", C2C_TYPE_SEARCH, 1, 0, 3, 0, true},
    {"search_no_files", C2C_TYPE_SEARCH, 1, 0, 0, 0, true},
    {"search_device_fails", C2C_TYPE_SEARCH, 0, 0, 3, 0, false},
    {"search_slow_device", C2C_TYPE_SEARCH, 1, 300, 2, 0, true},
    {"chunk_accepted", C2C_TYPE_FIRMWARE, 1, 0, 0, C2C_BUFFER_SIZE, true},
    {"chunk_refused", C2C_TYPE_FIRMWARE, 0, 0, 0, C2C_BUFFER_SIZE, false},
    {"chunk_odd_result", C2C_TYPE_FIRMWARE, 2, 0, 0, 1000, false},
    {"last_short_chunk", C2C_TYPE_FIRMWARE, 1, 0, 0, 1000, true},
};

class C2CWorker : public C2C, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(C2CWorker, RequestAndAnswer) {
  const WorkerCase &c = GetParam();
  const char *callback = c.type == C2C_TYPE_SEARCH ? kSearch : kUpdate;
  // The device's behaviour is set before the worker starts, so its first call already sees it.
  fakedev::SetResult(callback, c.device_result);
  fakedev::SetDelayMs(callback, c.delay_ms);
  std::vector<_KSTN_V_FileInfo> files = Files(c.files);
  fakedev::SetFileList(files);
  ASSERT_EQ(CallToCom_Init(), 1);

  std::string req = c.type == C2C_TYPE_SEARCH ? SearchRequest(9) : Pattern(c.request_size, 9);
  ASSERT_EQ(Post(req, c.type, 11), 1);
  Answer a = Collect(11);
  ASSERT_TRUE(a.got);
  // Collecting empties the slot for a failed request too; otherwise each failure would use up one
  // of the five slots.
  EXPECT_EQ(Used(), 0);

  std::vector<fakedev::Call> calls = fakedev::CallsOf(callback);
  ASSERT_EQ(calls.size(), 1u);
  if (c.type == C2C_TYPE_SEARCH) {
    EXPECT_EQ(calls[0].data, req) << "the device gets the posted search request";
  } else {
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], 2) << "operation 2: one chunk";
    EXPECT_EQ(calls[0].args[1], (int64_t)req.size());
    EXPECT_TRUE(calls[0].data == req) << "the chunk arrives intact";
  }

  if (!c.answered) {
    EXPECT_TRUE(a.null_response);
    EXPECT_TRUE(a.bytes.empty());
  } else if (c.type == C2C_TYPE_SEARCH) {
    // The expected bytes are the raw records one after another. With no files this is an empty
    // string, and the request still counts as answered.
    std::string want(reinterpret_cast<const char *>(files.data()),
                     files.size() * sizeof(_KSTN_V_FileInfo));
    EXPECT_EQ(a.bytes.size(), want.size());
    EXPECT_TRUE(a.bytes == want) << "the device's list is handed over as it is";
  } else {
    // An accepted chunk is answered with the four bytes 1, 0, 0, 0. The length is given because a
    // string built from the literal alone would end at its first zero.
    EXPECT_EQ(a.bytes, std::string("\x01\x00\x00\x00", 4));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, C2CWorker, ::testing::ValuesIn(kWorker),
                         [](const ::testing::TestParamInfo<WorkerCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(C2C, FiveRequestsWaitWhileTheWorkerIsBusyTheSixthIsRefused) {
  fakedev::SetDelayMs(kSearch, 300);
  fakedev::SetFileList(Files(1));
  ASSERT_EQ(CallToCom_Init(), 1);
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 1), 1);
  // Waits until the device call has begun: request 1 is then taken but keeps its slot, so four
  // more posts fill the mailbox and the sixth finds no room.
  ASSERT_TRUE(fakedev::WaitForCalls(kSearch, 1, 5000));
  for (int owner = 2; owner <= 5; ++owner)
    ASSERT_EQ(Post(SearchRequest(owner), C2C_TYPE_SEARCH, owner), 1) << owner;
  EXPECT_EQ(Post(SearchRequest(6), C2C_TYPE_SEARCH, 6), 0);

  fakedev::SetDelayMs(kSearch, 0);
  for (int owner = 1; owner <= 5; ++owner) {
    Answer a = Collect(owner);
    ASSERT_TRUE(a.got) << owner;
    EXPECT_EQ(a.bytes.size(), sizeof(_KSTN_V_FileInfo)) << owner;
  }
  std::vector<fakedev::Call> calls = fakedev::CallsOf(kSearch);
  ASSERT_EQ(calls.size(), 5u);
  // Nothing is posted after the mailbox was full, so no freed slot is reused and slot order is the
  // same as posting order.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(calls[(size_t)i].data, SearchRequest(i + 1)) << "served in posting order";
}

TEST_F(C2C, UntakenRequestExpiresWithoutADeviceCall) {
  fakedev::SetDelayMs(kSearch, 300);
  fakedev::SetResult(kUpdate, 1);
  ASSERT_EQ(CallToCom_Init(), 1);
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 1), 1);
  ASSERT_TRUE(fakedev::WaitForCalls(kSearch, 1, 5000));  // the worker is busy

  // Equal sizes with different contents: a stale chunk that did reach the device would show in the
  // comparison below.
  std::string stale = Pattern(500, 2);
  std::string fresh = Pattern(500, 3);
  ASSERT_EQ(Post(stale, C2C_TYPE_FIRMWARE, 2), 1);
  // Puts the queued chunk past the 7 s limit while the worker is still in the search. The fresh
  // chunk is posted after the step and carries the new time, so the same look drops one and serves
  // the other.
  clock_.AdvanceSeconds(8);
  ASSERT_EQ(Post(fresh, C2C_TYPE_FIRMWARE, 3), 1);

  Answer a3 = Collect(3);
  ASSERT_TRUE(a3.got);
  EXPECT_EQ(a3.bytes, std::string("\x01\x00\x00\x00", 4));
  std::vector<fakedev::Call> calls = fakedev::CallsOf(kUpdate);
  ASSERT_EQ(calls.size(), 1u) << "the stale chunk never reached the device";
  EXPECT_TRUE(calls[0].data == fresh);
  EXPECT_EQ(SlotOf(2).state, C2C_FREE);
  EXPECT_FALSE(Collect(2, 0).got);
  EXPECT_TRUE(Collect(1).got) << "the request being served when the clock moved";
}

TEST_F(C2C, TakenRequestSurvivesPastTheExpiry) {
  fakedev::SetDelayMs(kSearch, 400);
  fakedev::SetResult(kUpdate, 1);
  fakedev::SetFileList(Files(2));
  ASSERT_EQ(CallToCom_Init(), 1);
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 1), 1);
  ASSERT_TRUE(fakedev::WaitForCalls(kSearch, 1, 5000));
  clock_.AdvanceSeconds(30);  // the device call "takes" 30 s

  // A later request, served only after the worker has looked at the mailbox
  // again (and run its expiry) with the first answer in it.
  ASSERT_EQ(Post(Pattern(100, 4), C2C_TYPE_FIRMWARE, 2), 1);
  // The chunk's device call can begin only after the worker has stored the search's answer and
  // looked for more work. From here on that answer has been through an expiry run.
  ASSERT_TRUE(fakedev::WaitForCalls(kUpdate, 1, 5000));

  Answer a = Collect(1, 0);
  ASSERT_TRUE(a.got) << "the answer to the slow call waits for its session";
  EXPECT_EQ(a.bytes.size(), 2 * sizeof(_KSTN_V_FileInfo));
  EXPECT_TRUE(Collect(2).got);
}

TEST_F(C2C, AnswerToAnEarlierRequestNeverLandsInTheSessionsNewOne) {
  fakedev::SetDelayMs(kSearch, 300);
  fakedev::SetFileList(Files(4));
  fakedev::SetResult(kUpdate, 1);
  ASSERT_EQ(CallToCom_Init(), 1);
  ASSERT_EQ(Post(SearchRequest(1), C2C_TYPE_SEARCH, 7), 1);
  // The search must already be taken when it is released below; a request still queued would just
  // vanish and no late answer would arise.
  ASSERT_TRUE(fakedev::WaitForCalls(kSearch, 1, 5000));

  // The session starts an upgrade meanwhile: its search is released and its
  // first chunk posted, while the worker still serves the search.
  ASSERT_EQ(CallToCom_FreeBuf(7), 1);
  std::string chunk = Pattern(2000, 5);
  // Both requests belong to owner 7, so the owner cannot tell the late file list from the chunk's
  // answer; the ticket can, and the list is dropped.
  ASSERT_EQ(Post(chunk, C2C_TYPE_FIRMWARE, 7), 1);

  Answer a = Collect(7);
  ASSERT_TRUE(a.got);
  EXPECT_EQ(a.bytes, std::string("\x01\x00\x00\x00", 4))
      << "the chunk's own acknowledgement, not the search's file list";
  std::vector<fakedev::Call> calls = fakedev::CallsOf(kUpdate);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].data == chunk);
  EXPECT_EQ(Used(), 0);
}

TEST_F(C2C, DestroyWithPendingWorkFreesEverything) {
  fakedev::SetResult(kUpdate, 1);
  fakedev::SetFileList(Files(3));
  ASSERT_EQ(CallToCom_Init(), 1);
  C2CMailbox *mb = nullptr;
  ASSERT_EQ(CallToCom_Instance(QM_OP_GET, &mb), 1);

  // One answer nobody collects, one request being served, three waiting.
  ASSERT_EQ(Post(Pattern(C2C_BUFFER_SIZE, 1), C2C_TYPE_FIRMWARE, 1), 1);
  // The first chunk must be answered before the search is posted, so that its answer lies
  // uncollected while the worker is busy.
  ASSERT_TRUE(WaitForState(1, C2C_ANSWERED));
  fakedev::SetDelayMs(kSearch, 300);
  ASSERT_EQ(Post(SearchRequest(2), C2C_TYPE_SEARCH, 2), 1);
  ASSERT_TRUE(fakedev::WaitForCalls(kSearch, 1, 5000));
  for (int owner = 3; owner <= 5; ++owner)
    ASSERT_EQ(Post(Pattern(C2C_BUFFER_SIZE, owner), C2C_TYPE_FIRMWARE, owner), 1);
  // One answered, one taken and three queued: the slots are full, and destroy meets each of these
  // states at once.
  EXPECT_EQ(Used(), 5);

  CallToCom_Destory();  // waits for the search in progress
  EXPECT_EQ(CallToCom_Instance(QM_OP_GET, nullptr), 0);
  EXPECT_EQ(ThreadsNamedSettled("CallToCom_Mgr", 0), 0);
  EXPECT_EQ(mb->used, 0);
  for (const C2CSlot &s : mb->slots) {
    EXPECT_EQ(s.state, C2C_FREE);
    EXPECT_EQ(s.request, nullptr);
    EXPECT_EQ(s.response, nullptr);
  }
  EXPECT_EQ(fakedev::CountOf(kSearch), 1);
  // The single chunk counted is the one of owner 1 from the start of the test.
  EXPECT_EQ(fakedev::CountOf(kUpdate), 1) << "the waiting chunks were never served";
}

// Sessions post and collect from their own threads while the worker serves
// and a stranger keeps freeing and collecting for a session that has
// nothing there. Run under TSan this covers every lock of the mailbox.
TEST_F(C2C, ConcurrentSessionsAndWorker) {
  const int kSessions = 4;
  const int kEach = 4;
  fakedev::SetResult(kUpdate, 1);
  ASSERT_EQ(CallToCom_Init(), 1);

  std::atomic<bool> done{false};
  std::thread stranger([&] {
    while (!done.load()) {
      void *rsp = nullptr;
      int len = 0;
      // Owner 99 never posts, so a 1 here would mean that it was given another session's answer.
      EXPECT_EQ(C2C_GetRsp(&rsp, &len, 99), 0);
      CallToCom_FreeBuf(99);
      usleep(2000);
    }
  });
  // Each thread counts in its own element and the test reads them after the joins, so the vector
  // needs no lock.
  std::vector<int> answered(kSessions, 0);
  std::vector<std::thread> sessions;
  for (int s = 0; s < kSessions; ++s) {
    sessions.emplace_back([s, &answered] {
      int owner = s + 1;
      for (int i = 0; i < kEach; ++i) {
        // Size and seed depend on owner and round, so all 16 chunks differ: owner 2 in round 3
        // sends 1002 bytes with seed 203. The check at the end rebuilds them the same way.
        std::string chunk = Pattern(1000 + owner, owner * 100 + i);
        int tries = 0;
        while (Post(chunk, C2C_TYPE_FIRMWARE, owner) == 0 && ++tries < 2000) usleep(5000);
        // A session posts its next chunk only after this wait, so it has at most one request under
        // way and four sessions fit into five slots.
        Answer a = Collect(owner, 10000);
        if (a.got && a.bytes == std::string("\x01\x00\x00\x00", 4)) answered[(size_t)s]++;
      }
    });
  }
  for (std::thread &t : sessions) t.join();
  // Set after the sessions have ended, so the stranger disturbs the mailbox during their whole
  // run.
  done = true;
  stranger.join();

  for (int s = 0; s < kSessions; ++s) EXPECT_EQ(answered[(size_t)s], kEach) << s;
  std::vector<fakedev::Call> calls = fakedev::CallsOf(kUpdate);
  ASSERT_EQ(calls.size(), (size_t)(kSessions * kEach));
  for (int s = 0; s < kSessions; ++s) {
    int owner = s + 1;
    for (int i = 0; i < kEach; ++i) {
      std::string chunk = Pattern(1000 + owner, owner * 100 + i);
      int seen = 0;
      // Adds 1 for each call that carried exactly this chunk: 0 would be a lost request, 2 one
      // that was served twice.
      for (const fakedev::Call &c : calls) seen += c.data == chunk;
      EXPECT_EQ(seen, 1) << "owner " << owner << " chunk " << i;
    }
  }
  EXPECT_EQ(Used(), 0);
}

}  // namespace
