// sim_host: loads a plug-in into the simulated host, binds and Starts it,
// lets it run for a while, then Stops and unloads it.
//
//   sim_host <plugin.so> [seconds] [--tcp-port P] [--udp-port P]
//            [--device-id ID] [--user NAME:PASSWORD] [--channels N]
//            [--fps N] [--gop N] [--h264 FILE] [--audio ulaw|alaw|off]
//
// While it runs the host serves live stream buffers: synthetic video (or
// the given H.264 elementary stream, looped) and G.711 audio. At the end
// it reports whether every login and every stream buffer was given back.
//
// Once the plug-in is registered the host prints the UDP port of its SCT
// listening socket on a line of its own, "SCT port: N" (0 when the core runs
// without SCT): the port that `p2p_client --sct N HOST` reaches. The core
// draws it at random, so this line is how a client learns it.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/sim_host/sim_host.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: sim_host <plugin.so> [seconds] [--tcp-port P] [--udp-port P]\n"
          "                [--device-id ID] [--user NAME:PASSWORD] [--channels N]\n"
          "                [--fps N] [--gop N] [--h264 FILE] [--audio ulaw|alaw|off]\n"
          "Once the plug-in is registered it prints \"SCT port: N\", the UDP port that\n"
          "p2p_client --sct N reaches (0: the core runs without SCT).\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::string path = argv[1];
  int seconds = 5;
  simhost::Store store;
  simhost::StreamOptions live;
  bool users_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--tcp-port" && has_value) {
      store.modules[0].tcp_port = argv[++i];
    } else if (arg == "--udp-port" && has_value) {
      store.modules[0].udp_port = argv[++i];
    } else if (arg == "--device-id" && has_value) {
      store.device_id = argv[++i];
    } else if (arg == "--user" && has_value) {
      std::string pair = argv[++i];
      size_t colon = pair.find(':');
      if (colon == std::string::npos) return Usage();
      if (!users_given) store.users.clear();
      users_given = true;
      store.users.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
    } else if (arg == "--channels" && has_value) {
      int n = atoi(argv[++i]);
      if (n < 1 || n > 64) return Usage();
      store.channels = (uint8_t)n;
    } else if (arg == "--fps" && has_value) {
      live.fps = atoi(argv[++i]);
      if (live.fps < 1 || live.fps > 120) return Usage();
    } else if (arg == "--gop" && has_value) {
      live.key_every = atoi(argv[++i]);
      if (live.key_every < 1) return Usage();
    } else if (arg == "--h264" && has_value) {
      live.h264_file = argv[++i];
    } else if (arg == "--audio" && has_value) {
      std::string law = argv[++i];
      if (law == "ulaw") {
        live.audio_codec = PEMO_AUDIO_ULAW;
      } else if (law == "alaw") {
        live.audio_codec = PEMO_AUDIO_ALAW;
      } else if (law == "off") {
        live.audio = false;
      } else {
        return Usage();
      }
    } else if (!arg.empty() && arg[0] != '-') {
      seconds = atoi(arg.c_str());
    } else {
      return Usage();
    }
  }

  if (!live.h264_file.empty() && access(live.h264_file.c_str(), R_OK) != 0) {
    fprintf(stderr, "sim_host: cannot read %s\n", live.h264_file.c_str());
    return 1;
  }
  simhost::Host host;
  host.SetStore(store);
  host.streams().SetOptions(live);
  std::string why;
  if (!host.Load(path, &why)) {
    fprintf(stderr, "sim_host: cannot load %s: %s\n", path.c_str(), why.c_str());
    return 1;
  }
  if (!host.Bind(&why)) {
    fprintf(stderr, "sim_host: %s\n", why.c_str());
    return 1;
  }
  printf("sim_host: Start returned %d\n", host.Start());
  bool registered = host.WaitState(4, 10000);
  printf("sim_host: state %d (%s)\n", host.State(), registered ? "registered" : "not registered");
  printf("SCT port: %d\n", host.SctPort());
  fflush(stdout);
  sleep((unsigned)(seconds > 0 ? seconds : 0));
  printf("sim_host: Stop returned %d\n", host.Stop());
  bool stopped = host.WaitState(2, 10000);
  bool gone = host.Unload();
  simhost::Counters c = host.counters();
  simhost::StreamCounters k = host.streams().counters();
  printf("sim_host: stopped=%d unloaded=%d logins=%d logouts=%d open_logins=%d traps=%d\n",
         stopped ? 1 : 0, gone ? 1 : 0, c.logins, c.logouts, host.live_logins(), c.trap_hits);
  printf("sim_host: live stream buffers created=%d destroyed=%d open=%d, frames served: "
         "%d video, %d audio\n",
         k.creates, k.destroys, host.streams().open_buffers(), k.video_frames, k.audio_frames);
  bool balanced = host.live_logins() == 0 && host.streams().open_buffers() == 0 &&
                  k.creates == k.destroys && k.reads == k.releases && k.bad_handles == 0;
  return (registered && stopped && gone && balanced && c.trap_hits == 0) ? 0 : 1;
}
