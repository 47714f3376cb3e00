// The pemo_HostMgr_Dev_* wrappers against a recording device table: each
// reaches its own slot with its arguments in order, a missing slot gives the
// wrapper's missing value without a call, and the channel-taking wrappers
// lower the channel for an old host. The adapter is linked in directly here
// (the wrappers stay inside the plug-in); the entry table binds it as a host
// would.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "adapter/host_boundary.h"
#include "adapter/host_types.h"

namespace {

struct Call {
  unsigned offset = 0;
  std::vector<PemoWord> args;
  std::string text;  // module name, where the slot gets one
};

std::vector<Call> g_calls;
unsigned g_current_offset = 0;

int Result(unsigned offset) { return 1000 + (int)offset; }

void Record(std::vector<PemoWord> args, const char *text = nullptr) {
  Call c;
  c.offset = g_current_offset;
  c.args = std::move(args);
  if (text) c.text = text;
  g_calls.push_back(c);
}

int W1(PemoWord a) {
  Record({a});
  return Result(g_current_offset);
}
int W2(PemoWord a, PemoWord b) {
  Record({a, b});
  return Result(g_current_offset);
}
int W3(PemoWord a, PemoWord b, PemoWord c) {
  Record({a, b, c});
  return Result(g_current_offset);
}
int W4(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  Record({a, b, c, d});
  return Result(g_current_offset);
}
int W5(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  Record({a, b, c, d, e});
  return Result(g_current_offset);
}
int W6(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f) {
  Record({a, b, c, d, e, f});
  return Result(g_current_offset);
}
int W7(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f, PemoWord g) {
  Record({a, b, c, d, e, f, g});
  return Result(g_current_offset);
}
int W10(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f, PemoWord g,
        PemoWord h, PemoWord i, PemoWord j) {
  Record({a, b, c, d, e, f, g, h, i, j});
  return Result(g_current_offset);
}
int SaveCfg(const char *name, PemoWord a, PemoWord b) {
  Record({a, b}, name);
  return Result(g_current_offset);
}
void *GetCfg(const char *name, PemoWord a, PemoWord b) {
  Record({a, b}, name);
  static int marker;
  return &marker;
}
void SetHook(PemoWord a, PemoWord b, PemoWord c) { Record({a, b, c}); }

int GetConfig(int login, uint32_t id, int channel, int sub, int a, int b, void *buffer,
              uint32_t size, uint32_t *returned) {
  Record({login, (PemoWord)id, channel, sub, a, b, (PemoWord)buffer, (PemoWord)size,
          (PemoWord)returned});
  return Result(48);
}
int SetConfig(int login, uint32_t id, int channel, int sub, int a, int b, void *buffer,
              uint32_t size) {
  Record({login, (PemoWord)id, channel, sub, a, b, (PemoWord)buffer, (PemoWord)size});
  return Result(52);
}
int Control(int login, uint32_t code, int channel, int sub, int a, int b, void *buffer,
            uint32_t size, int c, int d) {
  Record({login, (PemoWord)code, channel, sub, a, b, (PemoWord)buffer, (PemoWord)size, c, d});
  return Result(64);
}
int32_t g_ability_channel_seen = 0;
int GetAbility(int login, uint32_t id, void *in, uint32_t in_size, void *out, uint32_t out_size) {
  Record({login, (PemoWord)id, (PemoWord)in, (PemoWord)in_size, (PemoWord)out,
          (PemoWord)out_size});
  if (in && in_size == 4) memcpy(&g_ability_channel_seen, in, 4);
  return Result(68);
}
int Login(void *a, int b, int c) {
  Record({(PemoWord)a, b, c});
  return Result(40);
}
int LoginV2(void *a, int b, int c, int d, PemoHostHandle handle) {
  Record({(PemoWord)a, b, c, d, (PemoWord)handle});
  return Result(208);
}

_tagPemoHostMgrSupportFxns g_entry;

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pemo_HostMgr_GetSupportFunctions(&g_entry, sizeof g_entry), 0);
    g_calls.clear();
  }

  // A table whose every slot records its call.
  static _tagPemoHostMgrDevFxns Recording(uint32_t version) {
    _tagPemoHostMgrDevFxns t;
    memset(&t, 0, sizeof t);
    memcpy(t.magic1, "PEMO", 4);
    memcpy(t.magic2, "HOTM", 4);
    t.size = sizeof t;
    t.version = version;
    t.SetHistoryStreamCallback = W4;
    t.StartRealPlay = W3;
    t.StopRealPlay = W3;
    t.CapturePicture = W6;
    t.StartCapturePicture = W6;
    t.SetCapturePictureAlarmTiger = W3;
    t.StopCapturePicture = W1;
    t.StartHistoryPlay = W5;
    t.SaveCfg = SaveCfg;
    t.GetCfg = GetCfg;
    t.TST_GetRtspConfig = W10;
    t.SetHook_InsertLog = SetHook;
    t.Upgrade = W4;
    t.GetUpgradeState = W2;
    t.GetUpgradeProgress = W2;
    t.CloseUpgradeHandle = W2;
    t.FormatDisk = W2;
    t.GetFormatProgress = W5;
    t.CloseFormatHandle = W2;
    t.CreateSearchDevice = W4;
    t.StartSearchDevice = W1;
    t.StopSearchDevice = W1;
    t.GetSearchResult = W4;
    t.DestroySearchDevice = W1;
    t.ModifyDeviceInfo = W3;
    t.GetChannelBitrates = W5;
    t.GetOnlineUserInfo = W3;
    t.StartZeroCodec = W4;
    t.SetZeroCodecMode = W4;
    t.ReadZeroCodecStream = W5;
    t.StopZeroCodec = W1;
    t.FindFileMonthly = W6;
    t.QueryLogOpen = W7;
    t.QueryLogResults = W5;
    t.QueryLogClose = W2;
    t.GetIPCProtocolList = W3;
    t.IPCProtocolManage = W5;
    t.GetSupportManagerHostProtocol = W3;
    t.Get3GDeviceList = W3;
    t.GetDDNSServiceAbility = W3;
    t.QuickResponseCode = W2;
    t.CapturePictureByDeviceInfo = W4;
    t.CreateSearchDeviceEx = W6;
    t.StartTalkEx = W3;
    t.GetAlarmStatus = W3;
    t.ReleaseAlarmStatus = W1;
    t.GetConfig = GetConfig;
    t.SetConfig = SetConfig;
    t.Control = Control;
    t.GetAbility = GetAbility;
    t.Login = Login;
    t.Login_V2 = LoginV2;
    return t;
  }

  void HandOver(_tagPemoHostMgrDevFxns *t, uint32_t length) {
    ASSERT_EQ(g_entry.SetHostFxns(t, length), 0);
  }
};

struct PassThrough {
  const char *name;
  unsigned offset;  // as on the 32-bit target
  int words;
  std::function<int(const PemoWord *)> call;
  int missing;  // result without the slot
};

#define PT1(n, off) {#n, off, 1, [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0]); }, -1}
#define PT2(n, off) \
  {#n, off, 2, [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0], a[1]); }, -1}
#define PT3(n, off) \
  {#n, off, 3, [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0], a[1], a[2]); }, -1}
#define PT4(n, off)                                                                   \
  {#n, off, 4, [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0], a[1], a[2], a[3]); }, \
   -1}
#define PT5(n, off)                                                                 \
  {#n, off, 5,                                                                      \
   [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0], a[1], a[2], a[3], a[4]); }, -1}
#define PT6(n, off)                                                                        \
  {#n, off, 6,                                                                             \
   [](const PemoWord *a) { return pemo_HostMgr_Dev_##n(a[0], a[1], a[2], a[3], a[4], a[5]); }, \
   -1}
#define PT7(n, off)                                                                    \
  {#n, off, 7,                                                                         \
   [](const PemoWord *a) {                                                             \
     return pemo_HostMgr_Dev_##n(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);            \
   },                                                                                  \
   -1}

std::vector<PassThrough> PassThroughs() {
  return {
      PT4(SetHistoryStreamCallback, 20),
      PT3(StartRealPlay, 56),
      PT3(StopRealPlay, 60),
      PT6(CapturePicture, 72),
      PT6(StartCapturePicture, 76),
      PT3(SetCapturePictureAlarmTiger, 80),
      PT1(StopCapturePicture, 84),
      PT5(StartHistoryPlay, 96),
      {"TST_GetRtspConfig", 124, 10,
       [](const PemoWord *a) {
         return pemo_HostMgr_Dev_TST_GetRtspConfig(a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                                   a[7], a[8], a[9]);
       },
       0},
      PT4(Upgrade, 152),
      PT2(GetUpgradeState, 156),
      PT2(GetUpgradeProgress, 160),
      PT2(CloseUpgradeHandle, 164),
      PT2(FormatDisk, 168),
      PT5(GetFormatProgress, 172),
      PT2(CloseFormatHandle, 176),
      PT4(CreateSearchDevice, 184),
      PT1(StartSearchDevice, 188),
      PT1(StopSearchDevice, 192),
      PT4(GetSearchResult, 196),
      PT1(DestroySearchDevice, 200),
      PT3(ModifyDeviceInfo, 204),
      PT5(GetChannelBitrates, 212),
      PT3(GetOnlineUserInfo, 216),
      PT4(StartZeroCodec, 220),
      PT4(SetZeroCodecMode, 224),
      PT5(ReadZeroCodecStream, 228),
      PT1(StopZeroCodec, 232),
      PT6(FindFileMonthly, 240),
      PT7(QueryLogOpen, 252),
      PT5(QueryLogResults, 256),
      PT2(QueryLogClose, 260),
      PT3(GetIPCProtocolList, 272),
      PT5(IPCProtocolManage, 276),
      PT3(GetSupportManagerHostProtocol, 288),
      PT3(Get3GDeviceList, 300),
      PT3(GetDDNSServiceAbility, 304),
      PT2(QuickResponseCode, 308),
      PT4(CapturePictureByDeviceInfo, 312),
      PT6(CreateSearchDeviceEx, 324),
      PT3(StartTalkEx, 328),
      PT3(GetAlarmStatus, 336),
      PT1(ReleaseAlarmStatus, 340),
  };
}

TEST_F(WrapperTest, EachPassThroughReachesItsSlotWithItsArgumentsInOrder) {
  _tagPemoHostMgrDevFxns t = Recording(0x20000);
  HandOver(&t, sizeof t);
  const PemoWord args[10] = {11, 22, 33, 44, 55, 66, 77, 88, 99, 111};
  for (const PassThrough &p : PassThroughs()) {
    SCOPED_TRACE(p.name);
    g_calls.clear();
    g_current_offset = p.offset;
    EXPECT_EQ(p.call(args), Result(p.offset));
    ASSERT_EQ(g_calls.size(), 1u);
    ASSERT_EQ(g_calls[0].args.size(), (size_t)p.words);
    for (int i = 0; i < p.words; ++i) EXPECT_EQ(g_calls[0].args[(size_t)i], args[i]) << i;
  }
}

TEST_F(WrapperTest, MissingSlotsGiveTheMissingValueWithoutACall) {
  _tagPemoHostMgrDevFxns t = Recording(0x20000);
  memset(reinterpret_cast<char *>(&t) + 16, 0, sizeof t - 16);
  HandOver(&t, sizeof t);
  const PemoWord args[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const PassThrough &p : PassThroughs()) EXPECT_EQ(p.call(args), p.missing) << p.name;
  uint32_t size = 0;
  char buffer[8];
  int32_t channel = 1;
  EXPECT_EQ(pemo_HostMgr_Dev_GetConfig(1, 100, 0, 0, 0, 0, buffer, 8, &size), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_SetConfig(1, 125, 0, 0, 0, 0, buffer, 8), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_Control(1, 2, 1, 1, 0, 0, buffer, 8, 0, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(1, 1025, &channel, 4, buffer, 8), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_Login(nullptr, 0, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_Login_V2(nullptr, 0, 0, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_Logout(1), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_SetAlarmCallback(1, 0, 0, nullptr, nullptr), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_SetTalkCallback(1, 0, nullptr, nullptr), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_QueryFile(1, 0, nullptr), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetQueryFileResult(1, -1, nullptr, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_StopHistoryPlay(1, 2), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_StartTalk(1, nullptr), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_InputTalkData(1, 2, nullptr, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_StopTalk(1, 2), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_CreateRealStreamBuffer(1, 1, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_RealStreamBufferEnableAudio(1, 1), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_ReadRealOneFrame(1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr),
            -1);
  pemo_HostMgr_Dev_ReleaseRealOneFrame(1);
  EXPECT_EQ(pemo_HostMgr_Dev_DestroyRealStreamBuffer(1), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_QueryRelease(1), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_StartHistoryPlayV2(1, 0, 0, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_SaveCfg(1, 2), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetCfg(1, 2), nullptr);
  pemo_HostMgr_Dev_SetHook_InsertLog(1, 2, 3);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(WrapperTest, ModuleNameGoesFirstAndBothArgumentsFollow) {
  _tagPemoHostMgrDevFxns t = Recording(0x20000);
  HandOver(&t, sizeof t);
  g_current_offset = 116;
  EXPECT_EQ(pemo_HostMgr_Dev_SaveCfg(5, 6), Result(116));
  g_current_offset = 120;
  EXPECT_NE(pemo_HostMgr_Dev_GetCfg(7, 8), nullptr);
  g_current_offset = 128;
  pemo_HostMgr_Dev_SetHook_InsertLog(1, 2, 3);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].text, "Ostrel");
  EXPECT_EQ(g_calls[0].args, (std::vector<PemoWord>{5, 6}));
  EXPECT_EQ(g_calls[1].text, "Ostrel");
  EXPECT_EQ(g_calls[1].args, (std::vector<PemoWord>{7, 8}));
  EXPECT_EQ(g_calls[2].args, (std::vector<PemoWord>{1, 2, 3}));
}

TEST_F(WrapperTest, ChannelLowering) {
  struct Case {
    uint32_t version;
    int delta;
  } cases[] = {{0x20000, 0}, {0x10000, -1}, {0x10001, 0}, {0xFFFF, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    _tagPemoHostMgrDevFxns t = Recording(c.version);
    HandOver(&t, sizeof t);
    g_calls.clear();
    char buffer[16];
    uint32_t size = 0;
    EXPECT_EQ(pemo_HostMgr_Dev_GetConfig(9, 106, 3, 1, 0, 0, buffer, 16, &size), Result(48));
    EXPECT_EQ(pemo_HostMgr_Dev_SetConfig(9, 178, 1, 0, 0, 0, buffer, 16), Result(52));
    EXPECT_EQ(pemo_HostMgr_Dev_Control(9, 2, 1, 1, 0, 0, buffer, 16, 0, 0), Result(64));
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0].args,
              (std::vector<PemoWord>{9, 106, 3 + c.delta, 1, 0, 0, (PemoWord)buffer, 16,
                                     (PemoWord)&size}));
    EXPECT_EQ(g_calls[1].args,
              (std::vector<PemoWord>{9, 178, 1 + c.delta, 0, 0, 0, (PemoWord)buffer, 16}));
    EXPECT_EQ(g_calls[2].args,
              (std::vector<PemoWord>{9, 2, 1 + c.delta, 1, 0, 0, (PemoWord)buffer, 16, 0, 0}));

    // The compression ability takes a copy of the 4-byte channel.
    int32_t channel = 5;
    char out[32];
    g_ability_channel_seen = -100;
    EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(9, 1025, &channel, 4, out, sizeof out), Result(68));
    EXPECT_EQ(g_ability_channel_seen, 5 + c.delta);
    EXPECT_EQ(channel, 5) << "the caller's channel is left as it was";
    // Any other ability passes through untouched.
    g_calls.clear();
    EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(9, 7, &channel, 4, out, sizeof out), Result(68));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].args[2], (PemoWord)&channel);
  }
}

TEST_F(WrapperTest, CompressionAbilityNeedsExactlyFourBytesIn) {
  _tagPemoHostMgrDevFxns t = Recording(0x20000);
  HandOver(&t, sizeof t);
  g_calls.clear();
  int32_t in[2] = {1, 2};
  char out[8];
  EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(1, 1025, in, 8, out, 8), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(1, 1025, in, 3, out, 8), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetAbility(1, 1025, nullptr, 4, out, 8), -1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(WrapperTest, LoginPrefersLoginV2WithTheStoredHandle) {
  _tagPemoHostMgrDevFxns t = Recording(0x20000);
  HandOver(&t, sizeof t);
  g_calls.clear();
  EXPECT_EQ(pemo_HostMgr_Dev_Login(nullptr, 0, 0), Result(208));
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].args, (std::vector<PemoWord>{0, 0, 0, 0, 0}));

  t.Login_V2 = nullptr;
  HandOver(&t, sizeof t);
  g_calls.clear();
  EXPECT_EQ(pemo_HostMgr_Dev_Login(nullptr, 0, 0), Result(40));
  EXPECT_EQ(pemo_HostMgr_Dev_Login_V2(nullptr, 0, 0, 0), -1);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].args, (std::vector<PemoWord>{0, 0, 0}));
}

TEST_F(WrapperTest, RtspUrlMakesNoHostCall) {
  char buffer[32];
  EXPECT_EQ(pemo_HostMgr_Dev_GetRtspUrl(0, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(pemo_HostMgr_Dev_GetRtspUrl(0, 0, 0, 0, 0, nullptr, nullptr, buffer, 32), 0);
}

}  // namespace
