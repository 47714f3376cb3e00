#ifndef TOOLS_P2P_DISCOVER_H
#define TOOLS_P2P_DISCOVER_H

// The client tool's LAN search: `p2p_client --discover [-i ADDRESS]
// [-t SECONDS] [ID]` sends a search to the group 235.10.10.10:1500 and
// prints one line for each device that answers. argv[0] is "--discover".
// Exit status 0 when a device answered, 1 when none did, 2 for bad usage.
int RunDiscover(int argc, char **argv, const char *prog);

#endif
