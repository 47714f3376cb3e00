// The client tool, run as a subprocess against a scripted device: a small
// server written here from the wire format that accepts one connection,
// sends the identity notice, checks the login request, answers it and sends
// frames, keep-alives or refusals as each case scripts them. The tool's
// output lines, exit status and raw files are checked exactly. The last
// cases run it against the real core, serving the fake device's stream.

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_sharebuffer.h"
#include "tests/support/fake_device.h"
#include "tests/support/kstn_param.h"
#include "tests/support/netns.h"
#include "tests/support/tool_command.h"
#include "tests/support/wait.h"
#include "tools/qmcp_client/qmcp_client.h"

// posix_spawn takes the environment as an argument; the tool is given the test's own.
extern char **environ;

namespace {

using Bytes = std::vector<uint8_t>;

using p2ptest::MonoMs;
using p2ptest::ScaledMs;

// ---------------------------------------------------------------- wire format

void Append(Bytes *out, const Bytes &b) { out->insert(out->end(), b.begin(), b.end()); }

// Joins byte strings in the given order; the tests use it to state a raw file as the payloads it
// should hold.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &b : parts) Append(&out, b);
  return out;
}

// Repeatable filler bytes. The step of 7 alone would repeat every 256 bytes; adding i >> 8 makes
// neighbouring blocks differ, so a block that is lost, doubled or swapped shows in a comparison.
// Pattern(3, 1) is 1, 8, 15.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return b;
}

// 12-byte head (length 40, reserved 0, TLV 463 of length 32), then the ID
// NUL-padded to 32 bytes.
Bytes Notice(const std::string &gid) {
  // The length prefix does not count itself: 40 is the reserved word (4), the TLV head (4) and the
  // ID (32). The ID may have at most 32 bytes, since it is copied whole into that field.
  Bytes m = {0, 0, 0, 40, 0, 0, 0, 0, 0xCF, 0x01, 32, 0};
  Bytes id(32, 0);
  memcpy(id.data(), gid.data(), gid.size());
  Append(&m, id);
  return m;
}

// One TLV 42 as the device sends its results: length 12, reserved 1.
Bytes Result(uint32_t code) {
  Bytes m;
  // The length prefix is big-endian and every field after it little-endian. The 12 covers the
  // reserved word, the TLV head and the code, 4 bytes each.
  qmcp::PutBe32(&m, 12);
  qmcp::PutLe32(&m, 1);
  qmcp::PutLe16(&m, 42);
  qmcp::PutLe16(&m, 4);
  qmcp::PutLe32(&m, code);
  return m;
}

// One TLV of type 49 (0x31) with no value, so the length is 8: reserved word and TLV head. The
// same 12 bytes serve in both directions.
const Bytes kKeepAlive = {0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 0, 0};

// The stream fields a case may vary in its login reply. The bit rate is in bit/s, so the default
// 2048000 appears as 2048 kbit/s in the tool's output. A data_type of 2 makes LoginReply fill in
// the audio format.
struct StreamSetup {
  uint8_t channel = 0;
  uint8_t data_type = 0;
  uint32_t bitrate = 2048000;
  uint16_t width = 1280, height = 720;
  uint8_t fps = 25, gop = 50;
};

// The 146-byte login reply: TLV 40 {6, 0}, TLV 42 {1}, TLV 70 (74-byte
// device information: token, zeros, name at 32, version at 48, channel count
// at 68), TLV 203 (40-byte stream information).
Bytes LoginReply(const std::string &name, uint8_t channels, const StreamSetup &s) {
  // The name is copied to offset 32 and the version to 48, so a name of more than 16 bytes would
  // run into the version.
  Bytes info(74, 0);
  memcpy(info.data(), "TOKEN-123456789", 15);
  memcpy(info.data() + 32, name.data(), name.size());
  // Little-endian: these bytes read back as 0x15010222, the version the tests look for in the
  // tool's login line.
  const uint8_t version[4] = {0x22, 0x02, 0x01, 0x15};
  memcpy(info.data() + 48, version, 4);
  info[64] = 0xE8;
  info[65] = 0x07;
  info[66] = 3;
  info[67] = 9;
  info[68] = channels;

  Bytes si = {s.channel, s.channel, s.data_type, 0};
  Bytes video = {'H', '2', '6', '4'};
  qmcp::PutLe32(&video, s.bitrate);
  qmcp::PutLe16(&video, s.width);
  qmcp::PutLe16(&video, s.height);
  video.push_back(s.fps);
  video.push_back(24);
  video.push_back(s.gop);
  video.push_back(0);
  Append(&si, video);
  // Without audio the 20 bytes stay in place as zeros, because the stream information has a fixed
  // size: 4 bytes of head, 16 of video and 20 of audio make 40.
  Bytes audio(20, 0);
  if (s.data_type == 2) {
    audio.clear();
    qmcp::PutLe32(&audio, 8000);
    qmcp::PutLe32(&audio, 16);
    for (uint16_t w : {0x7A25, 1, 1, 16, 40}) qmcp::PutLe16(&audio, w);
    audio.push_back(0);
    audio.push_back(0);
  }
  Append(&si, audio);

  // The sizes add up to the 146 bytes: 8 for prefix and reserved word, 8 for TLV 40, 8 for TLV 42,
  // 78 for TLV 70 and 44 for TLV 203.
  Bytes body;
  Append(&body, qmcp::TlvBytes(40, {6, 0, 0, 0}));
  Append(&body, qmcp::TlvBytes(42, {1, 0, 0, 0}));
  Append(&body, qmcp::TlvBytes(70, info));
  Append(&body, qmcp::TlvBytes(203, si));
  return qmcp::MessageFromBody(body);
}

// Video: length payload + 24, reserved 0, TLV 99 (12 bytes: stream byte, 0,
// u16 0, sequence, time), TLV 100 (key) or 101 with the payload size modulo
// 65536, the payload.
Bytes VideoFrame(uint8_t stream, uint32_t seq, uint32_t time, bool key, const Bytes &payload) {
  Bytes m;
  // The 24 is the reserved word (4), TLV 99 with its head (16) and the payload's TLV head (4).
  qmcp::PutBe32(&m, (uint32_t)payload.size() + 24);
  qmcp::PutLe32(&m, 0);
  qmcp::PutLe16(&m, 99);
  qmcp::PutLe16(&m, 12);
  m.push_back(stream);
  m.push_back(0);
  qmcp::PutLe16(&m, 0);
  qmcp::PutLe32(&m, seq);
  qmcp::PutLe32(&m, time);
  qmcp::PutLe16(&m, key ? 100 : 101);
  // The cast wraps for large frames: 100000 bytes are written as 34464. The true size then follows
  // only from the message length, 100024 - 24.
  qmcp::PutLe16(&m, (uint16_t)payload.size());
  Append(&m, payload);
  return m;
}

// Audio: length payload + 20, reserved 0, TLV 97 (8 bytes: 1 live, 0, u16
// sequence, time), TLV 98, the payload.
Bytes AudioFrame(uint16_t seq, uint32_t time, const Bytes &payload) {
  Bytes m;
  // The 20 is the reserved word (4), TLV 97 with its head (12) and the payload's TLV head (4).
  qmcp::PutBe32(&m, (uint32_t)payload.size() + 20);
  qmcp::PutLe32(&m, 0);
  qmcp::PutLe16(&m, 97);
  qmcp::PutLe16(&m, 8);
  m.push_back(1);
  m.push_back(0);
  qmcp::PutLe16(&m, seq);
  qmcp::PutLe32(&m, time);
  qmcp::PutLe16(&m, 98);
  qmcp::PutLe16(&m, (uint16_t)payload.size());
  Append(&m, payload);
  return m;
}

// The login request as the wire format lays it out: one message of one
// TLV 41 with the 68-byte value.
Bytes ExpectedLogin(const std::string &user, const std::string &password, uint32_t mask_low,
                    uint32_t mask_high, uint8_t mode, uint8_t data_type) {
  // Value layout: user name from offset 1, password from 33, high channel mask at 53-56, low mask
  // at 60-63, mode at 64, data type at 65. Bytes not set stay 0, which also terminates both
  // strings.
  Bytes v(68, 0);
  memcpy(&v[1], user.data(), user.size());
  memcpy(&v[33], password.data(), password.size());
  // Both masks are stored low byte first. Channel 2 is bit 2 of the low mask, so v[60] becomes 4;
  // channel 32 is bit 0 of the high mask, so v[53] becomes 1.
  for (int i = 0; i < 4; ++i) {
    v[53 + i] = (uint8_t)(mask_high >> (8 * i));
    v[60 + i] = (uint8_t)(mask_low >> (8 * i));
  }
  v[64] = mode;
  v[65] = data_type;
  // Length 76 is the reserved word (4), the TLV head (4) and the 68-byte value.
  Bytes m = {0, 0, 0, 76, 0, 0, 0, 0, 41, 0, 68, 0};
  Append(&m, v);
  return m;
}

// ---------------------------------------------------------------- scripted device

// One accepted connection, as the script sees it. Waits poll in short steps
// and give up early once the test has finished with the tool.
class Conn {
 public:
  // Owns neither argument: the device's thread closes the descriptor after the script returns, and
  // the flag is a member of the ScriptedDevice.
  Conn(int fd, const std::atomic<bool> *stop) : fd_(fd), stop_(stop) {}

  bool Send(const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
      // send may take only part of the data, so the loop carries on from off. MSG_NOSIGNAL turns a
      // connection the tool has closed into an error return; without it SIGPIPE would end the
      // whole test program.
      ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += (size_t)n;
    }
    return true;
  }

  // Exactly n bytes within timeout_ms.
  bool Read(size_t n, Bytes *out, int timeout_ms) {
    out->clear();
    // One deadline for the whole read, not one for each recv, so data that trickles in cannot
    // stretch the wait.
    int64_t deadline = MonoMs() + ScaledMs(timeout_ms);
    uint8_t buf[4096];
    while (out->size() < n) {
      int w = Wait(deadline);
      if (w <= 0) return false;
      // Asks for no more than is still missing, so the start of a following message stays in the
      // socket for the next call.
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out->size()), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      out->insert(out->end(), buf, buf + r);
    }
    return true;
  }

  // One whole message (prefix included).
  bool ReadMessage(Bytes *out, int timeout_ms) {
    Bytes head;
    // The prefix and the rest are two reads with a time-out each, so a slow message can take up to
    // twice timeout_ms.
    if (!Read(4, &head, timeout_ms)) return false;
    uint32_t n = qmcp::GetBe32(head.data());
    // A length above 1 MiB is treated as a framing error at once; otherwise the read would wait
    // for bytes that do not come.
    if (n > (1u << 20)) return false;
    Bytes rest;
    if (!Read(n, &rest, timeout_ms)) return false;
    *out = head;
    Append(out, rest);
    return true;
  }

  // Reads until the peer closes; true when it did within timeout_ms. What
  // arrived before the close is kept in *got.
  bool WaitClosed(Bytes *got, int timeout_ms) {
    got->clear();
    int64_t deadline = MonoMs() + ScaledMs(timeout_ms);
    uint8_t buf[4096];
    for (;;) {
      int w = Wait(deadline);
      if (w <= 0) return false;
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      // An orderly close (0) and a receive error such as a reset both count as closed. Only the
      // deadline or the stop flag makes the result false.
      if (r <= 0) return true;
      got->insert(got->end(), buf, buf + r);
    }
  }

 private:
  // 1 readable, 0 time-out, -1 stopped or failed.
  int Wait(int64_t deadline) {
    // Sleeps in slices of at most 50 ms so that the stop flag is noticed soon. Readable data is
    // reported before the flag is looked at, so what has already arrived can still be read after a
    // stop. A hang-up also makes poll return, and recv then tells it apart.
    for (;;) {
      int64_t left = deadline - MonoMs();
      if (left <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, (int)std::min<int64_t>(left, 50));
      if (rc > 0) return 1;
      if (rc < 0 && errno != EINTR) return -1;
      if (stop_->load()) return -1;
    }
  }

  int fd_;
  const std::atomic<bool> *stop_;
};

// A loopback server for a single connection. It listens from construction on, so the tool may
// connect before the script's thread gets to accept. Start is for one call per object, as
// assigning to a thread that is still joinable ends the program. The script writes the test's
// variables from its own thread, so a test reads them after Finish has joined it.
class ScriptedDevice {
 public:
  using Script = std::function<void(Conn &)>;

  ScriptedDevice() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below; tests running
    // side by side then do not collide.
    a.sin_port = 0;
    if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&a, sizeof a) != 0 ||
        listen(listen_fd_, 4) != 0) {
      // The fatal ASSERT macros cannot be used in a constructor, so the failure is recorded here
      // and port_ stays 0.
      ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
      return;
    }
    socklen_t l = sizeof a;
    getsockname(listen_fd_, (sockaddr *)&a, &l);
    port_ = ntohs(a.sin_port);
  }

  ~ScriptedDevice() {
    // The thread polls and accepts on listen_fd_, so it is joined before the descriptor is closed;
    // otherwise the number could be reused under it.
    Finish();
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  int port() const { return port_; }

  // Accepts one connection on a thread of its own and runs the script on it;
  // the connection is closed when the script returns.
  void Start(Script script) {
    // The script object is copied into the thread, but what it captures by reference is not: those
    // variables have to live until Finish returns.
    thread_ = std::thread([this, script] {
      int64_t deadline = MonoMs() + ScaledMs(60000);
      while (!stop_.load() && MonoMs() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short poll bounds how long Finish waits when the tool never connects, for instance
        // because it failed to start.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        accepted_ = true;
        Conn c(fd, &stop_);
        script(c);
        close(fd);
        return;
      }
    });
  }

  // Ends the script's waits and joins its thread.
  void Finish() {
    // The flag is set before the join, so a script blocked in a Conn wait gives up at its next 50
    // ms step. A second call, as from the destructor, finds the thread no longer joinable and does
    // nothing more.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool accepted() const { return accepted_.load(); }

  // True when a connection attempt waits in the backlog.
  bool Pending() {
    // The zero time-out only looks and does not wait. The answer is useful when Start was not
    // called: nothing accepts then, so a connection the tool made would still be queued after the
    // tool has ended.
    pollfd p{listen_fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------- the tool as a subprocess

struct ToolRun {
  bool exited = false;  // false: killed after the time-out
  int status = -1;      // exit status when exited
  std::string out, err;
  // The text after the last newline counts as a line too. Output read while the tool is running
  // can therefore end in an unfinished line.
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }
};

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// difference in content.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives each test a directory of its own and runs the tool in it: Start launches the process,
// WaitForOutput may watch it, and Wait reaps it and collects the output. The two output paths are
// those of the latest Start, so one tool runs at a time.
class ClientTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = ::testing::TempDir();
    if (base.empty() || base.back() != '/') base += '/';
    std::string tmpl = base + "p2p_client_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
    dir_ = buf.data();
  }

  void TearDown() override {
    // rmdir removes only an empty directory, so a file whose name did not come from Path would
    // keep the directory alive. A name listed twice, such as stdout.txt after two runs, just fails
    // its second unlink.
    for (const std::string &f : created_) unlink(f.c_str());
    rmdir(dir_.c_str());
  }

  std::string Path(const std::string &name) {
    // Only forms the name and notes it for removal; whether the file gets created is up to the
    // tool or the test.
    std::string p = dir_ + "/" + name;
    created_.push_back(p);
    return p;
  }

  // Starts the tool with args; its standard output and error go to files.
  // Returns the process id, or -1.
  pid_t Start(const std::vector<std::string> &args) {
    // Cross-built, the tool runs through the emulator that runs the tests.
    std::vector<std::string> argv = p2ptest::ToolArgv(P2P_CLIENT_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    // The pointers lead into the strings of argv, so argv must not change from here until the
    // spawn.
    for (std::string &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);

    out_path_ = Path("stdout.txt");
    err_path_ = Path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC matters for tests that run the tool several times: the file name is the same for
    // each run, and old output would otherwise remain behind shorter new output.
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn returns the error number and does not report it through errno, hence
    // strerror(rc) below. It takes the first argument as a path and does not search PATH.
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << cargv[0] << ": " << strerror(rc);
      return -1;
    }
    return pid;
  }

  // Waits for the tool started last; kills it after timeout_ms.
  ToolRun Wait(pid_t pid, int timeout_ms = 60000) {
    ToolRun r;
    // Start has already recorded the failure; the default result has status -1, which none of the
    // cases expects.
    if (pid < 0) return r;
    int64_t deadline = MonoMs() + ScaledMs(timeout_ms);
    int status = 0;
    for (;;) {
      // WNOHANG returns at once while the tool still runs, which leaves room to check the deadline
      // between looks.
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (MonoMs() > deadline) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be ignored, so this blocking wait ends soon; it also reaps the process.
        // The output so far is returned with exited still false.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the tool did not end within " << timeout_ms << " ms";
        r.out = ReadFile(out_path_);
        r.err = ReadFile(err_path_);
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.exited = WIFEXITED(status);
    // After a signal the status stays -1, so it cannot be mistaken for an exit code, which lies in
    // 0-255.
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    if (!r.exited) ADD_FAILURE() << "the tool ended by signal " << WTERMSIG(status);
    r.out = ReadFile(out_path_);
    r.err = ReadFile(err_path_);
    return r;
  }

  ToolRun Run(const std::vector<std::string> &args) { return Wait(Start(args)); }

  // Polls the running tool's standard output until done(output) holds;
  // false when the tool ended first or the time ran out.
  bool WaitForOutput(pid_t pid, const std::function<bool(const ToolRun &)> &done,
                     int timeout_ms = 30000) {
    int64_t deadline = MonoMs() + ScaledMs(timeout_ms);
    while (MonoMs() < deadline) {
      // Only the standard output is filled in, so done must not judge by err, status or exited.
      ToolRun partial;
      partial.out = ReadFile(out_path_);
      if (done(partial)) return true;
      siginfo_t info;
      // With WNOHANG, waitid returns 0 for a running tool too. The si_pid field, zeroed here, then
      // tells the two apart: it becomes the process id only when the tool has ended. WNOWAIT
      // leaves the exit status to be collected by Wait.
      memset(&info, 0, sizeof info);
      if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
        return false;  // ended (it is reaped by Wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string out_path_, err_path_;
  std::string dir_;
  std::vector<std::string> created_;
};

std::string Port(const ScriptedDevice &d) { return std::to_string(d.port()); }

// Compares whole lines, so extra text before or after the expected message makes it fail.
bool HasLine(const ToolRun &r, const std::string &line) {
  for (const std::string &l : r.OutLines())
    if (l == line) return true;
  return false;
}

// The per-second lines, summed; and the largest lag they report (-1: none).
struct StatsSum {
  int lines = 0, video = 0, key = 0, audio = 0;
  long long max_lag = -1;
};

StatsSum SumStats(const ToolRun &r) {
  StatsSum s;
  for (const std::string &l : r.OutLines()) {
    double t = 0, kbit = 0;
    int video = 0, key = 0, audio = 0;
    char lag[32] = {0};
    // All six fields must convert, which passes over the tool's other lines. The lag is read as
    // text because it can be "-"; the width 31 leaves room for the NUL in lag[32].
    if (sscanf(l.c_str(),
               "%lf s: video %d frames (%d key), %lf kbit/s, lag %31s ms; audio %d frames", &t,
               &video, &key, &kbit, lag, &audio) != 6)
      continue;
    // The line must be exactly what these figures print as.
    char again[160];
    // sscanf is lenient about spaces and precision, and the count of 6 says nothing about the text
    // after the last number. Printing the figures again settles both: "1.00 s" would come back as
    // "  1.0 s" and differ.
    snprintf(again, sizeof again,
             "%5.1f s: video %d frames (%d key), %.0f kbit/s, lag %s ms; audio %d frames", t, video,
             key, kbit, lag, audio);
    EXPECT_EQ(l, again);
    ++s.lines;
    s.video += video;
    s.key += key;
    s.audio += audio;
    // A "-" leaves the maximum alone, so max_lag is still -1 when none of the lines had a measured
    // lag.
    if (strcmp(lag, "-") != 0) s.max_lag = std::max(s.max_lag, atoll(lag));
  }
  return s;
}

// "D.D" with one or more digits before the point.
bool IsTenths(const std::string &t) {
  // "12.5" has its point at 2 and size 4, so it passes; ".5" fails for the missing digit before
  // the point and "3.25" for the second one after it.
  size_t dot = t.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 2 != t.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (i != dot && (t[i] < '0' || t[i] > '9')) return false;
  return true;
}

// The final line, "received <counts> in S s".
bool FinalLine(const ToolRun &r, const std::string &counts) {
  std::vector<std::string> lines = r.OutLines();
  if (lines.empty()) return false;
  const std::string &l = lines.back();
  std::string head = "received " + counts + " in ";
  // At least two characters must follow the head, so the " s" test stays clear of the head and the
  // length below cannot go negative. With "1.3 s" after the head, the part checked is "1.3".
  if (l.compare(0, head.size(), head) != 0 || l.size() < head.size() + 2) return false;
  if (l.compare(l.size() - 2, 2, " s") != 0) return false;
  return IsTenths(l.substr(head.size(), l.size() - 2 - head.size()));
}

// The file holds exactly these bytes.
void ExpectFile(const std::string &path, const Bytes &want) {
  // Sizes are compared as numbers for a short message. The content goes through EXPECT_TRUE
  // because EXPECT_EQ would print both binary strings on a mismatch.
  std::string got = ReadFile(path);
  EXPECT_EQ(got.size(), want.size()) << path;
  EXPECT_TRUE(got == std::string(want.begin(), want.end())) << path << " differs";
}

// Notice, login request (kept), the given reply.
void LoginThen(Conn &c, Bytes *login, const Bytes &reply) {
  // A failed ASSERT leaves only this helper, so the script that called it goes on with its next
  // step.
  ASSERT_TRUE(c.Send(Notice("TESTDEV01")));
  ASSERT_TRUE(c.ReadMessage(login, 30000));
  ASSERT_TRUE(c.Send(reply));
}

// ---------------------------------------------------------------- tests

TEST_F(ClientTool, BuildsTheLoginRequestFromItsArguments) {
  // Channels 0-31 set that bit of mask_low and channels 32-63 set bit channel - 32 of mask_high:
  // 31 gives 0x80000000 low, 32 gives 1 high. The sub stream shows as mode 1, and -A as data type
  // 2.
  struct Case {
    std::vector<std::string> args;
    std::string user, password;
    uint32_t mask_low, mask_high;
    uint8_t mode, data_type;
  } cases[] = {
      {{"-u", "admin", "-p", "1234"}, "admin", "1234", 1u, 0, 0, 0},
      {{"-u", "operator", "-p", "pw", "-c", "2", "-s", "sub", "-A"}, "operator", "pw", 4u, 0, 1, 2},
      {{"-u", "u", "-c", "31", "-s", "main"}, "u", "", 0x80000000u, 0, 0, 0},
      {{"-u", "u", "-c", "32", "-A"}, "u", "", 0, 1u, 0, 2},
      {{"-u", "u", "-c", "63", "-s", "sub"}, "u", "", 0, 0x80000000u, 1, 0},
      // Longest fields: the user name fills offsets 1-31 and the password
      // 33-47; the NUL positions 32 and 48 stay 0.
      {{"-u", std::string(31, 'U'), "-p", std::string(15, 'P')},
       std::string(31, 'U'), std::string(15, 'P'), 1u, 0, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.user + " / channel masks " + std::to_string(k.mask_low) + ", " +
                 std::to_string(k.mask_high));
    // A new device for each case, since one serves a single connection.
    ScriptedDevice dev;
    Bytes login;
    dev.Start([&](Conn &c) {
      // The reply announces 64 channels, so the highest channel asked for, 63, is within what the
      // device has.
      StreamSetup s;
      LoginThen(c, &login, LoginReply("Cam-1", 64, s));
    });
    std::vector<std::string> args = k.args;
    args.push_back("127.0.0.1");
    args.push_back(Port(dev));
    ToolRun r = Run(args);
    // After the join the script's thread no longer writes login, so it can be compared.
    dev.Finish();
    // The device closing after a successful login is a normal end for the tool, not an error.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(login,
              ExpectedLogin(k.user, k.password, k.mask_low, k.mask_high, k.mode, k.data_type));
    EXPECT_TRUE(HasLine(r, "connected to 127.0.0.1:" + Port(dev) + ", device ID: TESTDEV01"))
        << r.out;
    EXPECT_TRUE(FinalLine(r, "0 video frames (0 key), 0 audio frames, 0 bytes")) << r.out;
  }
}

TEST_F(ClientTool, ReceivesLiveVideoAndAudioIntoRawFiles) {
  // A key frame, a frame larger than 64 KiB (its payload TLV length wraps),
  // a small frame, audio between them; a pause of more than a second splits
  // them over two statistics lines.
  const Bytes key = Pattern(1000, 1), big = Pattern(100000, 2), small = Pattern(37, 3);
  const Bytes a1 = Pattern(160, 4), a2 = Pattern(160, 5);
  ScriptedDevice dev;
  Bytes login, keepalive_reply;
  dev.Start([&](Conn &c) {
    StreamSetup s;
    s.channel = 2;
    // Makes LoginReply carry the audio format that the expected stream line shows.
    s.data_type = 2;
    LoginThen(c, &login, LoginReply("Cam-3", 4, s));
    // A keep-alive from the device is answered with the 12-byte keep-alive.
    ASSERT_TRUE(c.Send(kKeepAlive));
    // Read before any frame is sent, so the answer must come from the keep-alive alone, and the
    // first bytes after the login request must be that answer.
    ASSERT_TRUE(c.Read(12, &keepalive_reply, 30000));
    ASSERT_TRUE(c.Send(VideoFrame(3, 1, 0, true, key)));
    ASSERT_TRUE(c.Send(AudioFrame(1, 0, a1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(c.Send(VideoFrame(3, 2, 40, false, big)));
    ASSERT_TRUE(c.Send(AudioFrame(2, 20, a2)));
    ASSERT_TRUE(c.Send(VideoFrame(3, 3, 80, false, small)));
  });
  std::string vpath = Path("video.h264"), apath = Path("audio.raw");
  ToolRun r = Run({"-u", "admin", "-p", "secret", "-c", "2", "-s", "sub", "-A", "-o", vpath, "-a",
                   apath, "127.0.0.1", Port(dev)});
  dev.Finish();

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(login, ExpectedLogin("admin", "secret", 4, 0, 1, 2));
  EXPECT_EQ(keepalive_reply, kKeepAlive);
  EXPECT_TRUE(HasLine(r, "connected to 127.0.0.1:" + Port(dev) + ", device ID: TESTDEV01"))
      << r.out;
  EXPECT_TRUE(HasLine(r, "logged in: device \"Cam-3\", version 0x15010222, 4 channels")) << r.out;
  EXPECT_TRUE(HasLine(r, "stream: channel 2 sub, video H264 1280x720 25 fps, gop 50, 2048 kbit/s; "
                         "audio type 0x7a25, 8000 Hz, 16 bit, 1 channel"))
      << r.out;
  EXPECT_TRUE(HasLine(r, "the device closed the connection")) << r.out;
  // 1000 + 100000 + 37 bytes of video and 2 x 160 of audio make 101357.
  EXPECT_TRUE(FinalLine(r, "3 video frames (1 key), 2 audio frames, 101357 bytes")) << r.out;
  StatsSum s = SumStats(r);
  // A lower bound only: a slow run may print more lines, but their sums must still match the
  // frames sent.
  EXPECT_GE(s.lines, 2) << r.out;
  EXPECT_EQ(s.video, 3) << r.out;
  EXPECT_EQ(s.key, 1) << r.out;
  EXPECT_EQ(s.audio, 2) << r.out;

  // The 100000-byte frame arrives whole only if the tool takes its size from the message length;
  // the wrapped TLV length would give 34464.
  ExpectFile(vpath, Cat({key, big, small}));
  ExpectFile(apath, Cat({a1, a2}));
}

TEST_F(ClientTool, TalksAFileToTheDevice) {
  // The tool asks for the talk channel, sends the file in buffers of at
  // most 320 bytes once the device grants it, then closes the talk.
  struct Case {
    const char *what;
    size_t file_size;
    uint16_t result;  // of the talk reply
    int status;
    // 1000 bytes are 3 x 320 + 40, so 4 buffers; 640 are exactly 2, with no empty one after them.
    // An empty file and a refused talk send none.
    size_t buffers;
  } cases[] = {
      {"a file that ends in a short buffer", 1000, 1, 0, 4},
      {"a file of whole buffers", 640, 1, 0, 2},
      {"an empty file", 0, 1, 0, 0},
      {"a refused talk", 1000, 8, 4, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes file = Pattern(k.file_size, 21);
    // The same name for each case; opening the stream for output truncates what the previous case
    // left.
    std::string tpath = Path("talk.raw");
    {
      std::ofstream f(tpath, std::ios::binary);
      f.write(reinterpret_cast<const char *>(file.data()), (std::streamsize)file.size());
    }
    ScriptedDevice dev;
    Bytes login, open_request, close_request, heard;
    size_t buffers = 0;
    bool oversized = false;
    dev.Start([&](Conn &c) {
      LoginThen(c, &login, LoginReply("Cam-1", 4, StreamSetup()));
      Bytes m;
      // Keep-alives (type 49) may come in ahead of the talk request and are passed over. The type
      // sits at offset 8, so a message must have 10 bytes before it is read.
      do {
        ASSERT_TRUE(c.ReadMessage(&m, 30000));
      } while (m.size() >= 10 && qmcp::GetLe16(&m[8]) == 49);
      open_request = m;
      // Result, 0, the talk format (a 5 ms frame interval), 4 zero bytes.
      Bytes v;
      qmcp::PutLe16(&v, k.result);
      qmcp::PutLe16(&v, 0);
      qmcp::PutLe32(&v, 8000);
      qmcp::PutLe32(&v, 16);
      for (uint16_t w : {0x7A25, 1, 1, 16, 5}) qmcp::PutLe16(&v, w);
      // 22 bytes are filled so far: 4 for result and zero, 18 for the format. The resize adds the
      // format's last 2 bytes and the 4 zero bytes.
      v.resize(28, 0);
      ASSERT_TRUE(c.Send(qmcp::MessageFromBody(qmcp::TlvBytes(332, v))));
      // After a refusal the script ends and the connection closes; the tool must report the
      // refusal and send no audio.
      if (k.result != 1) return;
      for (;;) {
        ASSERT_TRUE(c.ReadMessage(&m, 30000));
        uint16_t type = qmcp::GetLe16(&m[8]);
        if (type == 49) continue;
        // Opening and closing the talk share type 331. The open request was taken above, so this
        // one ends the talk; the check of byte 16 after the run confirms it.
        if (type == 331) {
          close_request = m;
          return;
        }
        ASSERT_EQ(type, 98);
        uint16_t n = qmcp::GetLe16(&m[10]);
        // The audio TLV has to be the only one in its message: 12 bytes of prefix, reserved word
        // and TLV head, then n of sound.
        ASSERT_EQ(m.size(), 12u + n);
        if (n > 320) oversized = true;
        heard.insert(heard.end(), m.begin() + 12, m.end());
        ++buffers;
      }
    });
    ToolRun r = Run({"-u", "admin", "-T", tpath, "127.0.0.1", Port(dev)});
    dev.Finish();

    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    // Type 331 is 0x014B, low byte first, with an 8-byte value. Byte 16, in the second half of the
    // value, is 1 to open and 2 to close, and nothing else differs between the two requests.
    const Bytes open_talk = {0, 0, 0, 16, 0, 0, 0, 0, 0x4B, 0x01, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(open_request, open_talk);
    if (k.result == 1) {
      Bytes close_talk = open_talk;
      close_talk[16] = 2;
      EXPECT_EQ(close_request, close_talk);
      // Compared as one string of bytes, so order and completeness are checked apart from how the
      // file was cut into buffers.
      EXPECT_TRUE(heard == file) << heard.size() << " of " << file.size() << " bytes heard";
      EXPECT_EQ(buffers, k.buffers);
      EXPECT_FALSE(oversized);
      EXPECT_TRUE(HasLine(r, "talk: sent " + std::to_string(k.file_size) + " bytes in " +
                                 std::to_string(k.buffers) + " buffers"))
          << r.out;
      EXPECT_TRUE(HasLine(r, "talk finished")) << r.out;
    } else {
      EXPECT_NE(r.err.find("talk refused (result 8)"), std::string::npos) << r.err;
    }
  }
}

TEST_F(ClientTool, ReportsLagFromFrameTimes) {
  // Lag = receive time minus frame time, counted from the best frame seen.
  struct Case {
    const char *what;
    uint32_t t1, t2;
    long long lag_min, lag_max;
  } cases[] = {
      // Frame times that run ahead of the clock: never behind.
      {"times ahead", 0, 10000, 0, 0},
      // Across the wrap of the 32-bit millisecond clock, 8192 ms on.
      {"wrap-around", 0xFFFFF000u, 0x1000u, 0, 0},
      // A frame 20 s older than its predecessor: 20 s behind (plus the time
      // between the two receipts).
      {"times behind", 20000, 0, 20000, 20000 + 30000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedDevice dev;
    Bytes login;
    dev.Start([&](Conn &c) {
      StreamSetup s;
      LoginThen(c, &login, LoginReply("Cam-1", 4, s));
      // The two frames go out back to back, so any large lag comes from the frame times and not
      // from the network. A second frame stamped 10000 ms later but received at once becomes the
      // new best frame, with lag 0.
      ASSERT_TRUE(c.Send(VideoFrame(2, 1, k.t1, true, Pattern(100, 9))));
      ASSERT_TRUE(c.Send(VideoFrame(2, 2, k.t2, false, Pattern(100, 10))));
    });
    ToolRun r = Run({"-u", "admin", "127.0.0.1", Port(dev)});
    dev.Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    StatsSum s = SumStats(r);
    EXPECT_EQ(s.video, 2) << r.out;
    // max_lag is -1 when none of the lines had a figure, so even a minimum of 0 demands that the
    // tool measured something.
    EXPECT_GE(s.max_lag, k.lag_min) << r.out;
    EXPECT_LE(s.max_lag, k.lag_max) << r.out;
  }
}

TEST_F(ClientTool, RunsForTheGivenTimeAndKeepsTheSessionAlive) {
  // The device sends nothing after the login reply: the tool keeps the
  // session alive with its own keep-alives and closes when the time is up.
  ScriptedDevice dev;
  Bytes login, got;
  bool closed = false;
  dev.Start([&](Conn &c) {
    StreamSetup s;
    LoginThen(c, &login, LoginReply("Cam-1", 4, s));
    // Collects all that the tool sends after its login until it closes the connection itself.
    closed = c.WaitClosed(&got, 60000);
  });
  ToolRun r = Run({"-u", "admin", "-t", "6", "127.0.0.1", Port(dev)});
  dev.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(closed);
  // At least one whole keep-alive within the 6 seconds, and a multiple of 12 bytes: the session
  // must carry nothing else.
  ASSERT_GE(got.size(), 12u);
  ASSERT_EQ(got.size() % 12, 0u);
  for (size_t i = 0; i < got.size(); i += 12)
    EXPECT_EQ(Bytes(got.begin() + (long)i, got.begin() + (long)i + 12), kKeepAlive);
  EXPECT_TRUE(HasLine(r, "time is up")) << r.out;
  EXPECT_TRUE(FinalLine(r, "0 video frames (0 key), 0 audio frames, 0 bytes")) << r.out;
}

TEST_F(ClientTool, ReportsRefusalsAndBrokenDevices) {
  Bytes broken_frame = VideoFrame(2, 1, 0, true, Pattern(50, 1));
  // Byte 26 is the low byte of that length: 8 bytes of prefix and reserved word, 16 of TLV 99 and
  // 2 of type come before it. It turns 50 into 51 while the message length still says 74, that is
  // 50 + 24.
  broken_frame[26] ^= 1;  // payload TLV length disagrees with the header
  struct Case {
    const char *what;
    std::vector<Bytes> send;  // after accepting; a login read comes first when login is set
    // When false the device sends no identity notice either, so the entries of send are the first
    // thing the tool receives.
    bool login;
    // 4 when the device refuses the login or the session, 5 when it closes too early or sends
    // something that breaks the protocol.
    int status;
    std::string message;  // expected in standard error
  } cases[] = {
      {"password refused", {Result(2)}, true, 4,
       "login refused: user name or password refused (result 2)"},
      {"no channel", {Result(9)}, true, 4, "login refused: no valid channel selected (result 9)"},
      {"data type", {Result(10)}, true, 4, "login refused: data type not served (result 10)"},
      {"audio", {Result(17)}, true, 4,
       "login refused: the audio stream could not be opened (result 17)"},
      {"video", {Result(21)}, true, 4,
       "login refused: the video stream could not be opened (result 21)"},
      {"manager full", {{0, 0, 0, 12, 1, 0, 0, 0, 42, 0, 4, 0, 5, 0, 0, 0}}, false, 4,
       "session refused: too many sessions (result 5)"},
      {"closed before notice", {}, false, 5, "closed the connection before its identity notice"},
      {"closed before reply", {}, true, 5, "closed the connection before its login reply"},
      {"no notice", {kKeepAlive}, false, 5, "sent no identity notice"},
      {"broken frame", {LoginReply("Cam-1", 4, StreamSetup()), broken_frame}, true, 5,
       "malformed video frame message"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedDevice dev;
    dev.Start([&](Conn &c) {
      if (k.login) {
        Bytes login;
        ASSERT_TRUE(c.Send(Notice("TESTDEV01")));
        ASSERT_TRUE(c.ReadMessage(&login, 30000));
      }
      for (const Bytes &b : k.send) ASSERT_TRUE(c.Send(b));
      // Gives the tool time to read the last message. Closing while bytes from the tool are still
      // unread makes TCP send a reset, which can discard data the tool has not read yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    ToolRun r = Run({"-u", "admin", "-p", "wrong", "127.0.0.1", Port(dev)});
    dev.Finish();
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
}

TEST_F(ClientTool, ReportsARefusedConnection) {
  // A port that was bound a moment ago and has no listener now.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never set to listen: this only obtains a port number that was free, and a connection
  // to it is refused.
  ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  std::string port = std::to_string(ntohs(a.sin_port));
  close(fd);
  ToolRun r = Run({"-u", "admin", "127.0.0.1", port});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:" + port), std::string::npos) << r.err;
  // Nothing goes to standard output before a connection exists.
  EXPECT_EQ(r.out, "");
}

TEST_F(ClientTool, ReportsAnOutputFileItCannotCreateBeforeConnecting) {
  // Start is not called, so a connection attempt would stay in the backlog, where Pending finds
  // it.
  ScriptedDevice dev;
  // The parent directory does not exist, so creating the file fails whatever rights the test runs
  // with.
  std::string bad = dir_ + "/no-such-dir/video.h264";
  ToolRun r = Run({"-u", "admin", "-o", bad, "127.0.0.1", Port(dev)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open " + bad), std::string::npos) << r.err;
  EXPECT_FALSE(dev.Pending());

  // Nor a talk file it cannot read.
  std::string missing = dir_ + "/no-such-talk.raw";
  r = Run({"-u", "admin", "-T", missing, "127.0.0.1", Port(dev)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open " + missing), std::string::npos) << r.err;
  EXPECT_FALSE(dev.Pending());
}

TEST_F(ClientTool, RejectsBadArgumentsWithoutConnecting) {
  ScriptedDevice dev;
  const std::string host = "127.0.0.1", port = Port(dev);
  // Several entries sit just past a limit: port 65536, channel 64, a user name of 32 characters, a
  // password of 16, a seek to 101. The message is searched for as a part of the error output, so
  // an entry may give only its beginning.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "a user name is required"},
      {{host, port}, "a user name is required"},
      {{"-u", "admin"}, "expected HOST and PORT"},
      {{"-u", "admin", host}, "expected HOST and PORT"},
      {{"-u", "admin", host, port, "extra"}, "expected HOST and PORT"},
      {{"-u", "admin", host, "0"}, "bad port (1-65535): 0"},
      {{"-u", "admin", host, "65536"}, "bad port (1-65535): 65536"},
      {{"-u", "admin", host, "12x"}, "bad port (1-65535): 12x"},
      {{"-u", "admin", "-c", "64", host, port}, "bad channel (0-63): 64"},
      {{"-u", "admin", "-c", "-1", host, port}, "bad channel (0-63): -1"},
      {{"-u", "admin", "-c", "", host, port}, "bad channel (0-63): "},
      {{"-u", "admin", "-s", "third", host, port}, "bad stream (main or sub): third"},
      {{"-u", "admin", "-t", "0", host, port}, "bad number of seconds (1 or more): 0"},
      {{"-u", "admin", "-t", "1.5", host, port}, "bad number of seconds (1 or more): 1.5"},
      {{"-u", std::string(32, 'u'), host, port}, "user name longer than 31 characters"},
      {{"-u", "", host, port}, "the user name is empty"},
      {{"-u", "admin", "-p", std::string(16, 'p'), host, port},
       "password longer than 15 characters"},
      {{"-u", "admin", "-a", "audio.raw", host, port}, "-a needs -A"},
      {{"-u", "admin", "-o", "", host, port}, "the video file name is empty"},
      {{"-u", "admin", "-T", "", host, port}, "the talk file name is empty"},
      {{"-u", "admin", "-q", host, port}, "unknown option -q"},
      {{"-u", "admin", "-L", "-P", "x", host, port}, "-L, -P and -D exclude one another"},
      {{"-u", "admin", "-P", "", host, port}, "bad recording name"},
      {{"-u", "admin", "-D", "x", host, port}, "-D needs -o"},
      {{"-u", "admin", "-L", "-X", "pause@1", host, port}, "-X needs -P"},
      {{"-u", "admin", "-L", "-F", "2026", host, port}, "bad time (YYYYMMDDhhmmss): 2026"},
      {{"-u", "admin", "-L", "-E", "20261332000000", host, port}, "bad time"},
      {{"-u", "admin", "-P", "x", "-X", "jump@1", host, port}, "bad actions: jump@1"},
      {{"-u", "admin", "-P", "x", "-X", "seek@1", host, port}, "bad actions"},
      {{"-u", "admin", "-P", "x", "-X", "seek=101@1", host, port}, "bad actions"},
      {{"-u", "admin", "-P", "x", "-X", "pause=1@1", host, port}, "bad actions"},
      {{"-u", "admin", "-P", "x", "-X", "pause@2,resume@1", host, port}, "bad actions"},
      {{"-u", "admin", "-P", "x", "-T", "talk.raw", host, port}, "-T talks during a live"},
      {{"-u"}, "option -u needs a value"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.message);
    ToolRun r = Run(k.args);
    // A bad command line has a status of its own, 2, and shows the usage text after or before the
    // message, on standard error only.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // One check after the loop is enough: nothing accepts here, so a connection made by any of the
  // runs would still be queued.
  EXPECT_FALSE(dev.Pending()) << "a bad command line made the tool connect";

  ToolRun help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix. Help that was
  // asked for goes to standard output, unlike the usage text after an error.
  EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

// ---------------------------------------------------------------- recordings

// The TLVs of a whole message read by the scripted device.
std::vector<qmcp::Tlv> TlvsOf(const Bytes &m) {
  std::vector<qmcp::Tlv> t;
  // Skips the length prefix and the reserved word. A shorter message gives an empty list, which
  // the callers catch by checking the number of TLVs.
  if (m.size() >= 8) qmcp::ParseTlvs(m.data() + 8, m.size() - 8, &t);
  return t;
}

// A file record of a search result.
Bytes FileRecord(const std::string &name, uint8_t channel, uint8_t type, uint32_t size) {
  // Name from offset 0, size at 264-267 with the low byte first, channel at 328, type at 329. A
  // size of 1000 is stored as E8 03 00 00. The name must end before offset 264.
  Bytes r(332, 0);
  memcpy(r.data(), name.data(), name.size());
  for (int i = 0; i < 4; ++i) r[264 + i] = (uint8_t)(size >> (8 * i));
  r[268] = 1;
  r[328] = channel;
  r[329] = type;
  return r;
}

TEST_F(ClientTool, ListsTheRecordingsOfAChannel) {
  ScriptedDevice dev;
  Bytes login, request;
  dev.Start([&](Conn &c) {
    // Sessions for recordings get a bare result 1 as login reply, without the device and stream
    // information of a live one.
    LoginThen(c, &login, Result(1));
    ASSERT_TRUE(c.ReadMessage(&request, 30000));
    // Two records in the first message, one in a continuation message.
    Bytes first = qmcp::BuildMessage({{334, {1, 3, 0, 0}},
                                      {335, FileRecord("ch0320261201100000Z8_x.i8", 3, 1, 1000)},
                                      {335, FileRecord("named.rec", 3, 2, 77)}});
    Bytes second = qmcp::BuildMessage({{335, FileRecord("third.i8", 3, 8, 5)}});
    // Both messages leave in one send, so the tool has to separate them by their length prefixes.
    Bytes both = first;
    Append(&both, second);
    ASSERT_TRUE(c.Send(both));
  });
  ToolRun r = Run({"-u", "admin", "-c", "2", "-L", "-F", "20261201000000", "-E", "20261202235959",
                   "127.0.0.1", Port(dev)});
  dev.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  // Mode 3 with data type 0; the channel is still given as a mask, bit 2 for channel 2.
  EXPECT_EQ(login, ExpectedLogin("admin", "", 4, 0, 3, 0)) << "login only";
  std::vector<qmcp::Tlv> t = TlvsOf(request);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].type, 333);
  ASSERT_EQ(t[0].value.size(), 80u);
  // Offsets in the 80-byte value: channel mask at 4, start time at 12, end time at 40, file types
  // at 64. Each time is six 32-bit numbers from year to second, so i = 5 reads the seconds at 32
  // and at 60.
  const uint8_t *v = t[0].value.data();
  EXPECT_EQ(qmcp::GetLe32(v + 4), 4u) << "channel 2 is bit 2";
  const uint32_t want_from[6] = {2026, 12, 1, 0, 0, 0}, want_to[6] = {2026, 12, 2, 23, 59, 59};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(qmcp::GetLe32(v + 12 + 4 * i), want_from[i]) << i;
    EXPECT_EQ(qmcp::GetLe32(v + 40 + 4 * i), want_to[i]) << i;
  }
  EXPECT_EQ(qmcp::GetLe32(v + 64), 255u) << "every file type";
  EXPECT_EQ(qmcp::GetLe32(v + 76), 0u);
  EXPECT_TRUE(HasLine(r, "ch0320261201100000Z8_x.i8  channel 3  type 1  1000 bytes")) << r.out;
  EXPECT_TRUE(HasLine(r, "named.rec  channel 3  type 2  77 bytes")) << r.out;
  EXPECT_TRUE(HasLine(r, "third.i8  channel 3  type 8  5 bytes")) << r.out;
  EXPECT_TRUE(HasLine(r, "found 3 recordings")) << r.out;
}

TEST_F(ClientTool, PlaysARecordingWithPauseResumeSeekAndSpeed) {
  const std::string name = "ch0120261201100000Z8_20261201100010Z8.i8";
  const Bytes key = Pattern(900, 11), other = Pattern(70000, 12), sound = Pattern(320, 13);
  ScriptedDevice dev;
  Bytes login, play;
  // The values of the controls in the order they arrive: the start and the five actions of -X, six
  // in all.
  std::vector<Bytes> controls;
  dev.Start([&](Conn &c) {
    LoginThen(c, &login, Result(1));
    ASSERT_TRUE(c.ReadMessage(&play, 30000));
    Bytes started(56, 0);
    started[0] = 1;
    started[1] = 2;
    started[8] = 0x10;  // 10000 ms
    started[9] = 0x27;
    memcpy(&started[16], "H264", 4);
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{1000, started}})));
    // Start, then the four actions; each control is answered.
    for (int i = 0; i < 6; ++i) {
      Bytes m;
      ASSERT_TRUE(c.ReadMessage(&m, 30000));
      std::vector<qmcp::Tlv> t = TlvsOf(m);
      if (t.empty() || t[0].type != 1001) {
        // The loop's own increment undoes this, so a keep-alive does not use up one of the six
        // turns.
        --i;  // a keep-alive
        continue;
      }
      controls.push_back(t[0].value);
      // The answer repeats the type of the control it belongs to in its second byte.
      ASSERT_TRUE(c.Send(qmcp::BuildMessage({{1002, {1, t[0].value[0], 0, 0, 0, 0, 0, 0}}})));
      // Frames go out only after the start has been answered; the later controls are exchanged
      // without further media.
      if (i == 0) {
        ASSERT_TRUE(c.Send(VideoFrame(0, 1, 0, true, key)));
        ASSERT_TRUE(c.Send(AudioFrame(0, 20, sound)));
        ASSERT_TRUE(c.Send(VideoFrame(0, 2, 40, false, other)));
      }
    }
    // TLV 354 ends the recording. It is sent after all six controls, so the tool cannot finish
    // before its last action was seen.
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{354, {0, 0, 0, 0}}})));
  });
  std::string vpath = Path("play.h264"), apath = Path("play.raw");
  ToolRun r = Run({"-u", "admin", "-P", name, "-X", "pause@1,resume@1,seek=50@1,faster=2@2,slower=1@2",
                   "-o", vpath, "-a", apath, "127.0.0.1", Port(dev)});
  dev.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(login, ExpectedLogin("admin", "", 1, 0, 2, 0)) << "playback only";
  std::vector<qmcp::Tlv> t = TlvsOf(play);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].type, 336);
  // The request's value is 4 zero bytes, the recording's name and a NUL.
  Bytes want(4, 0);
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0);
  EXPECT_EQ(t[0].value, want);
  struct Want {
    // Type and value in the order of the -X list: start, pause, resume, seek to 50, faster by 2,
    // slower by 1. They are compared with bytes 0 and 2 of each control.
    uint8_t type, value;
  } wants[] = {{1, 0}, {2, 0}, {3, 0}, {7, 50}, {5, 2}, {6, 1}};
  ASSERT_EQ(controls.size(), 6u);
  for (size_t i = 0; i < controls.size(); ++i) {
    ASSERT_EQ(controls[i].size(), 16u);
    EXPECT_EQ(controls[i][0], wants[i].type) << i;
    EXPECT_EQ(controls[i][1], 2) << "video and audio";
    EXPECT_EQ(controls[i][2], wants[i].value) << i;
    EXPECT_EQ(qmcp::GetLe32(&controls[i][12]), 0x7FFFFFFFu) << "the whole recording";
  }
  EXPECT_TRUE(HasLine(r, "end of the recording")) << r.out;
  // 900 + 70000 bytes of video and 320 of audio make 71220; 40 ms is the time stamp of the second
  // video frame.
  EXPECT_TRUE(HasLine(r, "received 2 video frames (1 key), 1 audio frames, 71220 bytes; last "
                         "video frame at 40 ms"))
      << r.out;
  Bytes video = key;
  Append(&video, other);
  ExpectFile(vpath, video);
  ExpectFile(apath, sound);
}

TEST_F(ClientTool, DownloadsARecording) {
  const std::string name = "ch0120261201100000Z8_20261201100010Z8.i8";
  const Bytes a = Pattern(1472, 21), b = Pattern(99, 22);
  ScriptedDevice dev;
  Bytes login, request;
  dev.Start([&](Conn &c) {
    LoginThen(c, &login, Result(1));
    ASSERT_TRUE(c.ReadMessage(&request, 30000));
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{339, {1, 0}}})));
    for (const Bytes *d : {&a, &b}) {
      // Each block of data is led by a 12-byte TLV 455 that states its size, with the bytes
      // themselves in TLV 456 of the same message.
      Bytes head;
      qmcp::PutLe32(&head, 1);
      qmcp::PutLe32(&head, (uint32_t)d->size());
      qmcp::PutLe32(&head, 0);
      ASSERT_TRUE(c.Send(qmcp::BuildMessage({{455, head}, {456, *d}})));
    }
    // The value is 0x0643, or 1603, low byte first. It differs from the 1472 + 99 = 1571 bytes
    // sent, so the output line shows that the tool reports both figures and still succeeds.
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{354, {0x43, 0x06, 0, 0}}})));
  });
  std::string path = Path("download.bin");
  ToolRun r = Run({"-u", "admin", "-D", name, "-o", path, "127.0.0.1", Port(dev)});
  dev.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<qmcp::Tlv> t = TlvsOf(request);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].type, 338);
  // Makes sure the fixed offsets read below, up to 265, lie inside the value.
  ASSERT_GE(t[0].value.size(), 269u);
  // The string is built up to the first NUL, so this also checks that the name is terminated right
  // after its last character.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&t[0].value[4])), name);
  EXPECT_EQ(t[0].value[265], 1) << "open";
  EXPECT_TRUE(HasLine(r, "downloaded 1571 bytes (the device counted 1603)")) << r.out;
  Bytes all = a;
  Append(&all, b);
  ExpectFile(path, all);
}

TEST_F(ClientTool, ReportsRefusedRecordings) {
  struct Case {
    std::vector<std::string> args;
    Bytes reply;
    std::string message;
  } cases[] = {
      {{"-P", "x.i8"}, qmcp::BuildMessage({{337, {0, 0}}}), "playback refused: x.i8"},
      {{"-P", "x.i8"}, qmcp::BuildMessage({{1000, Bytes(56, 0)}}), "the device is busy"},
      {{"-D", "x.i8", "-o", "dl.bin"}, qmcp::BuildMessage({{339, {0, 0}}}),
       "download refused: x.i8 (result 0)"},
      {{"-L"}, qmcp::BuildMessage({{334, {8, 0, 0, 0}}}), "search refused: the device is busy"},
  };
  // Not const, because the busy playback reply is altered in place below.
  for (Case &k : cases) {
    SCOPED_TRACE(k.message);
    ScriptedDevice dev;
    dev.Start([&](Conn &c) {
      Bytes login, request;
      LoginThen(c, &login, Result(1));
      ASSERT_TRUE(c.ReadMessage(&request, 30000));
      // Byte 8 is the low byte of the first TLV's type and byte 12 its first value byte. Type 1000
      // is 0x03E8, and the types of the other replies (337, 339, 334) end in other bytes, so only
      // the playback reply is changed.
      if (k.reply.size() > 12 && k.reply[8] == 0xE8) k.reply[12] = 5;  // busy playback
      ASSERT_TRUE(c.Send(k.reply));
    });
    std::vector<std::string> args = {"-u", "admin"};
    // "dl.bin" stands for a file in the test's directory. That directory is not known when the
    // table is built, and going through Path also gets the file removed.
    for (const std::string &a : k.args) args.push_back(a == "dl.bin" ? Path(a) : a);
    args.push_back("127.0.0.1");
    args.push_back(Port(dev));
    ToolRun r = Run(args);
    dev.Finish();
    // Playback, download and search share the status of a refused login.
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- against the core

class ClientToolOnCore : public ClientTool {
 protected:
  // The fake device is reset before the core starts, so the calls counted in a test begin with
  // that test. The tool is given the port the core reports as bound, not the number passed in.
  void SetUp() override {
    ClientTool::SetUp();
    fakedev::Reset();
    KstnInitParam p = p2ptest::KstnParam(47700, "E2EDEV01");
    ASSERT_EQ(kstn_init(&p), 0);
    // Set only once the core is up. gtest runs TearDown even when SetUp failed, and the flag then
    // keeps it from ending a core that never started.
    running_ = true;
    port_ = std::to_string(kstn_bound_tcp_port());
  }
  void TearDown() override {
    // The core is ended while the fake device still holds this test's state, and the reset
    // follows; the directory goes last.
    if (running_) kstn_destroy();
    fakedev::Reset();
    ClientTool::TearDown();
  }

  bool running_ = false;
  std::string port_;
};

// Offers a frame until the share buffer takes it (the session's reader is
// counted just after the device's stream opened).
bool Enter(const std::function<int()> &send) {
  // send is called again until it returns a positive value, so it must be fit to be repeated; a
  // frame may be offered many times but counts once, when it is taken.
  int64_t deadline = MonoMs() + ScaledMs(20000);
  while (MonoMs() < deadline) {
    if (send() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(ClientToolOnCore, ReceivesTheLiveStreamOfAChannel) {
  const Bytes key = Pattern(5000, 11), big = Pattern(70000, 12), small = Pattern(300, 13);
  const Bytes a1 = Pattern(160, 14), a2 = Pattern(160, 15);
  std::string vpath = Path("video.h264"), apath = Path("audio.raw");
  pid_t pid = Start({"-u", "admin", "-p", "secret", "-c", "1", "-A", "-o", vpath, "-a", apath,
                     "127.0.0.1", port_});
  // The login binds the session to channel 1's main video and its audio;
  // frames entered once the login reply is out reach the session, starting
  // at the key frame.
  ASSERT_TRUE(WaitForOutput(pid, [](const ToolRun &r) {
    for (const std::string &l : r.OutLines())
      if (l.rfind("stream: ", 0) == 0) return true;
    return false;
  })) << ReadFile(out_path_);
  ASSERT_TRUE(Enter([&] { return kstn_sendvideodata(1, 0, 1, key.data(), (int)key.size()); }));
  ASSERT_TRUE(Enter([&] { return kstn_sendaudiodata(1, a1.data(), (int)a1.size()); }));
  // Once the first frames were taken the reader is in place, so these are sent just once and must
  // be accepted straight away.
  EXPECT_GT(kstn_sendvideodata(1, 0, 0, big.data(), (int)big.size()), 0);
  EXPECT_GT(kstn_sendaudiodata(1, a2.data(), (int)a2.size()), 0);
  EXPECT_GT(kstn_sendvideodata(1, 0, 0, small.data(), (int)small.size()), 0);
  // Once the tool's statistics count every frame, an interrupt ends it.
  EXPECT_TRUE(WaitForOutput(pid, [](const ToolRun &r) {
    StatsSum s = SumStats(r);
    return s.video >= 3 && s.audio >= 2;
  })) << ReadFile(out_path_);
  // Without -t the tool would go on receiving, so the test ends it. The signal must lead to an
  // orderly end with status 0 and the final line.
  kill(pid, SIGINT);
  ToolRun r = Wait(pid);

  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<fakedev::Call> auth = fakedev::CallsOf("KSTN_PwdAuth_Callback");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].texts, (std::vector<std::string>{"admin", "secret"}));
  std::vector<fakedev::Call> open = fakedev::CallsOf("KSTN_RTVideoOpen_Callback");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].args[0], 1);  // channel
  EXPECT_EQ(open[0].args[1], 0);  // main stream
  EXPECT_TRUE(HasLine(r, "connected to 127.0.0.1:" + port_ + ", device ID: E2EDEV01")) << r.out;
  EXPECT_TRUE(HasLine(r, "logged in: device \"FakeRecorder\", version 0x15010222, 4 channels"))
      << r.out;
  EXPECT_TRUE(HasLine(r, "stream: channel 1 main, video H264 704x576 30 fps, gop 30, 8388 kbit/s; "
                         "audio type 0x7a25, 8000 Hz, 16 bit, 1 channel"))
      << r.out;
  EXPECT_TRUE(HasLine(r, "interrupted")) << r.out;
  // 5000 + 70000 + 300 bytes of video and 2 x 160 of audio make 75620.
  EXPECT_TRUE(FinalLine(r, "3 video frames (1 key), 2 audio frames, 75620 bytes")) << r.out;
  ExpectFile(vpath, Cat({key, big, small}));
  ExpectFile(apath, Cat({a1, a2}));
  // The tool's close ends the session: its readers leave and the device's
  // streams are closed.
  EXPECT_TRUE(fakedev::WaitForCalls("KSTN_RTVideoClose_Callback", 1, 30000));
  // The core notices the closed connection on its own time, after the tool has ended, so both
  // closes are waited for.
  EXPECT_TRUE(fakedev::WaitForCalls("KSTN_AudioEncodeClose_CallBack", 1, 30000));
}

TEST_F(ClientToolOnCore, ReportsARefusedPassword) {
  // A password callback that answers 0 makes the core refuse the login with result 2.
  fakedev::SetResult("KSTN_PwdAuth_Callback", 0);
  ToolRun r = Run({"-u", "admin", "-p", "wrong", "127.0.0.1", port_});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("login refused: user name or password refused (result 2)"),
            std::string::npos)
      << r.err;
  // A refused login must not get as far as opening a stream on the device.
  EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoOpen_Callback"), 0);
}

}  // namespace
