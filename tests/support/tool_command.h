#ifndef P2PTEST_TOOL_COMMAND_H
#define P2PTEST_TOOL_COMMAND_H

// The command line that starts a tool built beside the tests: the tool and
// its arguments, or, cross-built, the emulator that runs the tests and the
// emulator's own arguments first. The emulator reaches the test as one text,
// P2P_TOOL_EMULATOR, separated by '|' (p2p_tool_emulator in
// tests/CMakeLists.txt).

#include <string>
#include <vector>

namespace p2ptest {

inline std::vector<std::string> ToolCommand(const std::string &tool,
                                            const std::vector<std::string> &args = {}) {
  std::vector<std::string> argv;
#ifdef P2P_TOOL_EMULATOR
  const std::string emu = P2P_TOOL_EMULATOR;
  for (size_t pos = 0; pos <= emu.size();) {
    size_t bar = emu.find('|', pos);
    if (bar == std::string::npos) bar = emu.size();
    if (bar > pos) argv.push_back(emu.substr(pos, bar - pos));
    pos = bar + 1;
  }
#endif
  argv.push_back(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace p2ptest

#endif
