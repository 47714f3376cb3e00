// The fake device that the core's tests link in place of the host adapter:
// its log must hold up when the core calls from several threads while a test
// reads it, and its scripting must do what the tests rely on.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/kstn_device.h"
#include "tests/support/fake_device.h"

namespace {

class FakeDevice : public ::testing::Test {
 protected:
  void SetUp() override { fakedev::Reset(); }
};

TEST_F(FakeDevice, LogIsCompleteUnderConcurrentCallsAndReads) {
  const int kThreads = 4, kCalls = 500;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<fakedev::Call> calls = fakedev::Calls();
      for (const fakedev::Call &c : calls) ASSERT_FALSE(c.name.empty());
      (void)fakedev::CountOf("KSTN_RTVideoClose_Callback");
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        _KSTN_VideoDataFormat f;
        KSTN_RTVideoOpen_Callback(t, i % 2, &f);
        KSTN_RTVideoClose_Callback(t, i % 2);
      }
    });
  }
  for (std::thread &c : callers) c.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoOpen_Callback"), kThreads * kCalls);
  EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoClose_Callback"), kThreads * kCalls);
  EXPECT_EQ(fakedev::Opens(), kThreads * kCalls);
  EXPECT_EQ(fakedev::Closes(), kThreads * kCalls);
  // Each thread's calls keep their order and their arguments.
  std::vector<int> next(kThreads, 0);
  for (const fakedev::Call &c : fakedev::CallsOf("KSTN_RTVideoOpen_Callback")) {
    ASSERT_EQ(c.args.size(), 3u);
    int t = (int)c.args[0];
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(c.args[1], next[t] % 2);
    ++next[t];
  }
}

TEST_F(FakeDevice, ScriptedResultsFillsAndReset) {
  _KSTN_VideoDataFormat video;
  memset(&video, 0, sizeof video);
  EXPECT_EQ(KSTN_RTVideoOpen_Callback(2, 1, &video), 1);
  EXPECT_EQ(memcmp(&video, "H264", 4), 0);
  EXPECT_EQ(video.width, 704);

  fakedev::SetResult("KSTN_RTVideoOpen_Callback", 0);
  memset(&video, 0, sizeof video);
  EXPECT_EQ(KSTN_RTVideoOpen_Callback(2, 1, &video), 0);
  EXPECT_EQ(video.width, 0) << "a failed open fills nothing";
  EXPECT_EQ(fakedev::Opens(), 1);

  EXPECT_EQ(KSTN_PwdAuth_Callback("admin", "secret"), 1);
  std::vector<fakedev::Call> auth = fakedev::CallsOf("KSTN_PwdAuth_Callback");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].texts, (std::vector<std::string>{"admin", "secret"}));

  // The stubs of the main build answer 0 for any arguments, null included.
  EXPECT_EQ(KSTN_DeviceUpDate_Callback(1, nullptr, 1000), 0);
  EXPECT_EQ(KSTN_GetVersionFirmware_Callback(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KSTN_RecordOpen_CallBack(nullptr, nullptr, nullptr, nullptr), 0);

  // File search: null count pointer refused at once; an empty result is a
  // list of no records.
  _KSTN_V_SearchFileRequest req;
  memset(&req, 0, sizeof req);
  _KSTN_V_FileInfo *list = nullptr;
  int bytes = -1;
  EXPECT_EQ(KSTN_VideoFileSearch_CallBack(&req, &list, nullptr), 0);
  EXPECT_EQ(KSTN_VideoFileSearch_CallBack(&req, &list, &bytes), 1);
  EXPECT_EQ(bytes, 0);
  free(list);
  std::vector<_KSTN_V_FileInfo> files(2);
  memset(files.data(), 0, files.size() * sizeof files[0]);
  snprintf(files[1].fileName, sizeof files[1].fileName, "rec-2.h264");
  fakedev::SetFileList(files);
  EXPECT_EQ(KSTN_VideoFileSearch_CallBack(&req, &list, &bytes), 1);
  ASSERT_EQ(bytes, 2 * (int)sizeof(_KSTN_V_FileInfo));
  EXPECT_STREQ(list[1].fileName, "rec-2.h264");
  free(list);

  fakedev::Reset();
  EXPECT_TRUE(fakedev::Calls().empty());
  EXPECT_EQ(fakedev::Opens(), 0);
  EXPECT_EQ(KSTN_RTVideoOpen_Callback(0, 0, &video), 1) << "Reset restores the results";
}

TEST_F(FakeDevice, DelayHoldsTheCallerAndWaitSeesTheCall) {
  fakedev::SetDelayMs("KSTN_AudioDecode_CallBack", 200);
  std::thread caller([] {
    const char audio[3] = {1, 2, 3};
    KSTN_AudioDecode_CallBack(5, audio, 3);
  });
  EXPECT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecode_CallBack", 1, 2000));
  auto t0 = std::chrono::steady_clock::now();
  caller.join();
  // The call is logged before its delay, so the caller is still held here.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_AudioDecode_CallBack");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<int64_t>{5, 3}));
  EXPECT_EQ(calls[0].data, std::string("\x01\x02\x03", 3));
  EXPECT_FALSE(fakedev::WaitForCalls("KSTN_AudioDecode_CallBack", 2, 50));
}

}  // namespace
