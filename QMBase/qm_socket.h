#ifndef QMBASE_QM_SOCKET_H
#define QMBASE_QM_SOCKET_H

// Thin non-blocking socket layer over IPv4 BSD sockets with millisecond
// time-outs. Result convention of the calls that move bytes on a stream:
//   > 0  that many bytes went or came
//   -1   nothing happened yet, the caller may retry
//    0   the connection is closed or failed (also for a length of 0 or less)
// Calls that create a socket return a descriptor > 0, or 0.
// Waits use poll(), so descriptors of 1024 and above are safe.

#include <netinet/in.h>
#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

typedef struct DiscreteBuf {
  void *data;
  int len;
} DiscreteBuf;

// Creating and binding.
int TcpOpen(void);
int TcpOpenAndBind(int port);
int UdpOpen(void);
int UdpOpenAndBind(int port);
int UdpBind(int fd, int port);
int TcpListen(int fd, int backlog);
int TcpAcceptTimeOut(int listen_fd, char *ip_out, int *port_out, int ms);

// Connecting.
int TcpConnectNoBlockNoDNS(int fd, const char *ip_text, int port);
int TcpConnectNoBlock(int fd, const char *host, int port);
// Checks a connect under way without waiting: 1 connected; 255 not writable
// yet (keep polling); 0 the connect failed (a pending socket error, a socket
// that is writable but has no peer, e.g. a refused connect whose error an
// earlier call already read) or the query failed. A failed connect never
// reads 1, on any later call either.
int TcpInquiry(int fd);
// Both connect calls give up at once when connect() fails with anything but
// a connection under way, and as soon as a pending error shows.
int TcpConnectTimeOut(int fd, const char *host, int port, int ms);
int TcpOpenConnectTimeOut(const char *host, int port, int ms);
int GetDomainnameInfo(const char *host, int port, char *ip_out, struct sockaddr_in *addr_out);
QM_EXPORT int GetDomainnameInfo1(const char *host, int port, char *ip_out,
                                 struct sockaddr_in *addr_out);

// Sending and receiving.
int kesTcpSend(int fd, const void *data, int len);
int TcpSendTimeOut(int fd, const void *data, int len, int ms);
int TcpRecvTimeOut(int fd, void *buf, int size, int ms);
int TcpDiscreteSend(int fd, const DiscreteBuf *pieces, int n, int *total_out,
                    int *stop_index_out, int *stop_offset_out);
int UdpSendto(int fd, const char *ip_text, int port, const void *data, int len);
int UdpSendtoV4(int fd, uint32_t ip_net, int port, const void *data, int len);
int UdpRecvfromTimeOut(int fd, char *ip_out, int *port_out, void *buf, int size, int ms);

// Socket options.
int TcpSetAlive(int fd);
int SetSockNoBlock(int fd);
int SetSockSendbuf(int fd, int size);

// Interface name and addresses.
int setlocalifname(const char *name);
const char *getlocalifname(void);
// The process-wide name copied whole into out (cut to size - 1 characters):
// 1, or 0 when no name is set (out then holds ""). Unlike the pointer of
// getlocalifname, safe while another thread changes the name.
int qm_localifname_copy(char *out, int size);
int GetLocalIPByName(char *ip_out);
int GetLocalIP2(char *ip_out, const char *ifname);
// Test hook: empties the process-wide interface name, as it is at load, so
// that tests do not depend on each other's order. Production never calls it.
void qm_test_ifname_reset(void);

// Resource release and hooks.
int SockCloseLocate(int *fd, const char *name, int line);
void freebuffer(void **ptr, const char *name, int line);
int checttcpconnect(int fd);
int SockInit(int x);
void SockExit(void);
const char *GetLinuxCmdLineLog(const char *text);

// Calls for embedding applications, exported by the plug-in; nothing in the
// library calls them.
QM_EXPORT int TcpRecv(int fd, void *buf, int size);
QM_EXPORT int TcpRecvPeek(int fd, void *buf, int size);
QM_EXPORT int TcpAccept(int listen_fd, char *ip_out, int *port_out);
QM_EXPORT int TcpConnect(int fd, const char *host, int port);
QM_EXPORT int TcpOpenConnect(const char *ip_text, int port);
QM_EXPORT int TcpOpenSetReuseAndBind(int port);
QM_EXPORT int TcpSetReuseAddr(int fd);
QM_EXPORT int SetSockReuse(int fd);
QM_EXPORT int SetSockBindToDevice(int fd, const char *name);
QM_EXPORT int bindtoifname(int fd);
QM_EXPORT int GetLocalBindPort(int fd, int *port_out);
QM_EXPORT uint32_t GetLocalSAddr(void);
QM_EXPORT uint32_t GetSockAddrByIPAndPort(struct sockaddr_in *addr_out, const char *ip_text,
                                          int port);
QM_EXPORT int UdpRecvfrom(int fd, const char *ip_text, int port, void *buf, int size);
QM_EXPORT int UdpRecvfromBySockAddr(int fd, struct sockaddr_in *addr_out, void *buf, int size);
QM_EXPORT int UdpRecvfromBySockAddrTimeOut(int fd, struct sockaddr_in *addr_out, void *buf,
                                           int size, int ms);
QM_EXPORT int RawOpen(void);
QM_EXPORT int PingToIP(int raw_fd, const char *ip_text);
QM_EXPORT int PingRecvFrom(int raw_fd, char *ip_out);

// Waits up to ms for the descriptor to become readable (events POLLIN) or
// writable (POLLOUT): 1 ready, 0 time-out, -1 interrupted or failed.
int qm_wait_fd(int fd, short events, int ms);

QM_EXTERN_C_END

// Frees a pointer variable of any type and clears it.
#define QM_FREEBUFFER(p) freebuffer((void **)&(p), __func__, __LINE__)

#endif
