/*
 * Builds the argument vector for running a built tool from a test, with the words of an emulator,
 * if one is configured, ahead of the tool.
 */
#include "tests/support/tool_command.h"

namespace p2ptest {

std::vector<std::string> ToolArgv(const std::string &tool) {
  std::vector<std::string> argv;
#ifdef P2P_TOOL_EMULATOR
  // The emulator and its arguments, separated by '|'.
  std::string e = P2P_TOOL_EMULATOR;
  size_t start = 0;
  for (size_t p; (p = e.find('|', start)) != std::string::npos; start = p + 1)
    if (p > start) argv.push_back(e.substr(start, p - start));
  if (start < e.size()) argv.push_back(e.substr(start));
#endif
  argv.push_back(tool);
  return argv;
}

}  // namespace p2ptest
