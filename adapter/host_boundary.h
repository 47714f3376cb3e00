#ifndef ADAPTER_HOST_BOUNDARY_H
#define ADAPTER_HOST_BOUNDARY_H

// The plug-in boundary towards the host manager: the two exported entries
// through which the host binds the plug-in, and the pemo_HostMgr_Dev_*
// wrappers through which the adapter calls the host's device functions.
//
// Every wrapper calls the matching slot of the kept copy of the host's table;
// a missing slot (null, or beyond the table the host gave) gives -1 unless
// noted. The plug-in exports every wrapper, also those that nothing in it
// calls, so that an embedding application reaches the whole host table.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "adapter/host_types.h"

QM_EXTERN_C_BEGIN

// The host's entry point: fills the first sizeof(_tagPemoHostMgrSupportFxns)
// bytes of table and returns 0, or -1 (null table, length too small).
QM_EXPORT int pemo_HostMgr_GetSupportFunctions(void *table, uint32_t length);
// Module name "Ostrel" (7 bytes with its NUL), type 6 and the nine module
// operations; -1 when a pointer is null.
QM_EXPORT int pemo_HostMgr_Lib_GetFxns(char *name, int *type, _tagPemoHostMgrLibFxns *ops);

// ---------------------------------------------------------------- wrappers

QM_EXPORT int pemo_HostMgr_Dev_SetHistoryStreamCallback(PemoWord a, PemoWord b, PemoWord c,
                                                        PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_SetAlarmCallback(int login, int a, int b,
                                                PemoHostAlarmCallback callback, void *user);
QM_EXPORT int pemo_HostMgr_Dev_SetTalkCallback(int login, int talk, PemoHostTalkCallback callback,
                                               void *user);
// Login_V2 with the stored host handle when the host has it, else Login.
QM_EXPORT int pemo_HostMgr_Dev_Login(void *a, int b, int c);
QM_EXPORT int pemo_HostMgr_Dev_Logout(int login);
// The channel-taking wrappers lower the channel by one on an old host.
QM_EXPORT int pemo_HostMgr_Dev_GetConfig(int login, uint32_t id, int channel, int sub, int a, int b,
                                         void *buffer, uint32_t size, uint32_t *returned);
QM_EXPORT int pemo_HostMgr_Dev_SetConfig(int login, uint32_t id, int channel, int sub, int a, int b,
                                         void *buffer, uint32_t size);
QM_EXPORT int pemo_HostMgr_Dev_StartRealPlay(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_StopRealPlay(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_Control(int login, uint32_t code, int channel, int sub, int a, int b,
                                       void *buffer, uint32_t size, int c, int d);
// For ability 1025 the in buffer must hold exactly the 4-byte channel.
QM_EXPORT int pemo_HostMgr_Dev_GetAbility(int login, uint32_t id, void *in, uint32_t in_size,
                                          void *out, uint32_t out_size);
QM_EXPORT int pemo_HostMgr_Dev_CapturePicture(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                              PemoWord e, PemoWord f);
QM_EXPORT int pemo_HostMgr_Dev_StartCapturePicture(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                   PemoWord e, PemoWord f);
QM_EXPORT int pemo_HostMgr_Dev_SetCapturePictureAlarmTiger(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_StopCapturePicture(PemoWord a);
QM_EXPORT int pemo_HostMgr_Dev_QueryFile(int login, int channel, void *condition);
QM_EXPORT int pemo_HostMgr_Dev_GetQueryFileResult(int login, int a, void *results, int count);
QM_EXPORT int pemo_HostMgr_Dev_StartHistoryPlay(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_StopHistoryPlay(int login, int play);
QM_EXPORT int pemo_HostMgr_Dev_StartTalk(int login, void *param);
QM_EXPORT int pemo_HostMgr_Dev_InputTalkData(int login, int talk, void *block, uint32_t length);
QM_EXPORT int pemo_HostMgr_Dev_StopTalk(int login, int talk);
// The module name goes first.
QM_EXPORT int pemo_HostMgr_Dev_SaveCfg(PemoWord a, PemoWord b);
// The module name goes first; null when the host lacks the function.
QM_EXPORT void *pemo_HostMgr_Dev_GetCfg(PemoWord a, PemoWord b);
// 0 when the host lacks the function.
QM_EXPORT int pemo_HostMgr_Dev_TST_GetRtspConfig(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                 PemoWord e, PemoWord f, PemoWord g, PemoWord h,
                                                 PemoWord i, PemoWord j);
QM_EXPORT void pemo_HostMgr_Dev_SetHook_InsertLog(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_CreateRealStreamBuffer(int login, int channel, int stream);
QM_EXPORT int pemo_HostMgr_Dev_RealStreamBufferEnableAudio(int handle, int on);
QM_EXPORT int pemo_HostMgr_Dev_ReadRealOneFrame(int handle, void *o1, void *o2, void *o3, void *o4,
                                                void *o5, void *o6);
QM_EXPORT void pemo_HostMgr_Dev_ReleaseRealOneFrame(int handle);
QM_EXPORT int pemo_HostMgr_Dev_DestroyRealStreamBuffer(int handle);
QM_EXPORT int pemo_HostMgr_Dev_Upgrade(PemoWord a, PemoWord b, PemoWord c, PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_GetUpgradeState(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_GetUpgradeProgress(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_CloseUpgradeHandle(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_FormatDisk(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_GetFormatProgress(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                 PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_CloseFormatHandle(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_QueryRelease(int login);
QM_EXPORT int pemo_HostMgr_Dev_CreateSearchDevice(PemoWord a, PemoWord b, PemoWord c, PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_StartSearchDevice(PemoWord a);
QM_EXPORT int pemo_HostMgr_Dev_StopSearchDevice(PemoWord a);
QM_EXPORT int pemo_HostMgr_Dev_GetSearchResult(PemoWord a, PemoWord b, PemoWord c, PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_DestroySearchDevice(PemoWord a);
QM_EXPORT int pemo_HostMgr_Dev_ModifyDeviceInfo(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_Login_V2(void *a, int b, int c, int d);
QM_EXPORT int pemo_HostMgr_Dev_GetChannelBitrates(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                  PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_GetOnlineUserInfo(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_StartZeroCodec(PemoWord a, PemoWord b, PemoWord c, PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_SetZeroCodecMode(PemoWord a, PemoWord b, PemoWord c, PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_ReadZeroCodecStream(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                   PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_StopZeroCodec(PemoWord a);
QM_EXPORT int pemo_HostMgr_Dev_StartHistoryPlayV2(int login, int channel, int a, void *start,
                                                  void *end, PemoHostHistoryStreamCallback callback,
                                                  void *user);
QM_EXPORT int pemo_HostMgr_Dev_FindFileMonthly(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                               PemoWord e, PemoWord f);
QM_EXPORT int pemo_HostMgr_Dev_QueryLogOpen(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                            PemoWord e, PemoWord f, PemoWord g);
QM_EXPORT int pemo_HostMgr_Dev_QueryLogResults(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                               PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_QueryLogClose(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_GetIPCProtocolList(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_IPCProtocolManage(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                 PemoWord e);
QM_EXPORT int pemo_HostMgr_Dev_GetSupportManagerHostProtocol(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_Get3GDeviceList(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_GetDDNSServiceAbility(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_QuickResponseCode(PemoWord a, PemoWord b);
QM_EXPORT int pemo_HostMgr_Dev_CapturePictureByDeviceInfo(PemoWord a, PemoWord b, PemoWord c,
                                                          PemoWord d);
QM_EXPORT int pemo_HostMgr_Dev_CreateSearchDeviceEx(PemoWord a, PemoWord b, PemoWord c, PemoWord d,
                                                    PemoWord e, PemoWord f);
QM_EXPORT int pemo_HostMgr_Dev_StartTalkEx(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_GetAlarmStatus(PemoWord a, PemoWord b, PemoWord c);
QM_EXPORT int pemo_HostMgr_Dev_ReleaseAlarmStatus(PemoWord a);
// Makes no host call: -1 for a null buffer, else 0.
QM_EXPORT int pemo_HostMgr_Dev_GetRtspUrl(int a, int b, int c, int d, int e, const void *start,
                                          const void *end, char *buffer, uint32_t length);

QM_EXTERN_C_END

#endif
