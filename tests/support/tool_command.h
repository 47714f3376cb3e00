#ifndef P2PTEST_TOOL_COMMAND_H
#define P2PTEST_TOOL_COMMAND_H

// The command line that runs one of the project's built tools from a test:
// the tool itself, or, in a cross build, the emulator that runs the tests
// followed by the tool.

#include <string>
#include <vector>

namespace p2ptest {

std::vector<std::string> ToolArgv(const std::string &tool);

}  // namespace p2ptest

#endif
