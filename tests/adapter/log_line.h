#ifndef TESTS_ADAPTER_LOG_LINE_H
#define TESTS_ADAPTER_LOG_LINE_H

// Finding one whole adapter log line in captured output:
// "\r\n[Ostrel][ERR .<method>.<source line>] HostKestrin[0x<object>] <text>\r\n",
// where "0x%x" in text stands for any hexadecimal number.

#include <ctype.h>

#include <string>

namespace p2ptest {

namespace log_line_detail {

// Matches pattern (with "0x%x" and "%d" placeholders) against log at pos;
// the end of the match through end.
inline bool MatchAt(const std::string &log, size_t pos, const std::string &pattern,
                    size_t *end) {
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.compare(i, 4, "0x%x") == 0 || pattern.compare(i, 2, "%d") == 0) {
      bool hex = pattern[i] == '0';
      if (hex) {
        if (log.compare(pos, 2, "0x") != 0) return false;
        pos += 2;
      }
      size_t start = pos;
      while (pos < log.size() && (hex ? isxdigit((unsigned char)log[pos]) != 0
                                      : isdigit((unsigned char)log[pos]) != 0))
        ++pos;
      if (pos == start) return false;
      i += hex ? 4 : 2;
      continue;
    }
    if (pos >= log.size() || log[pos] != pattern[i]) return false;
    ++pos;
    ++i;
  }
  *end = pos;
  return true;
}

}  // namespace log_line_detail

inline bool HasLogLine(const std::string &log, const std::string &method, const std::string &text) {
  const std::string pattern =
      "\r\n[Ostrel][ERR ." + method + ".%d] HostKestrin[0x%x] " + text + "\r\n";
  for (size_t at = log.find("\r\n[Ostrel]"); at != std::string::npos;
       at = log.find("\r\n[Ostrel]", at + 1)) {
    size_t end = 0;
    if (log_line_detail::MatchAt(log, at, pattern, &end)) return true;
  }
  return false;
}

}  // namespace p2ptest

#endif
