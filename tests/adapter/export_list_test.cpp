// How the build resolves a deliverable's export list: the common list with
// the deliverable's own difference ("-name" drops a common name, "+name"
// adds one), into the sorted name list that the export test reads and the
// linker version script that decides the deliverable's dynamic symbols. The
// build's own script runs on small lists of each case; a malformed list must
// stop the build instead of exporting something else.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Resolved {
  bool ok = false;
  std::string output;  // what the script printed (its error messages), blanks folded
  std::string list;    // the name list, when written
  std::string map;     // the version script, when written
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
}

// Resolves common and diff (null: the difference file does not exist) in a
// scratch directory of its own.
Resolved Resolve(const char *common, const char *diff) {
  Resolved r;
  char dir_template[] = "/tmp/p2p_export_listXXXXXX";
  const char *dir = mkdtemp(dir_template);
  if (!dir) {
    r.output = "cannot make a scratch directory";
    return r;
  }
  const std::string d = dir;
  const std::string files[] = {d + "/common.exports", d + "/p2p_demo.exports", d + "/demo.list",
                               d + "/demo.map"};
  WriteFile(files[0], common);
  if (diff) WriteFile(files[1], diff);
  std::string command = std::string("'") + P2P_CMAKE_COMMAND + "' '-DCOMMON=" + files[0] +
                        "' '-DDIFF=" + files[1] + "' '-DLIST=" + files[2] + "' '-DMAP=" + files[3] +
                        "' -P '" + P2P_EXPORT_LIST_SCRIPT + "' 2>&1";
  FILE *p = popen(command.c_str(), "r");
  if (p) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // CMake wraps and indents its messages: one blank between words.
  std::string words;
  for (char ch : r.output) {
    bool blank = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (!blank)
      words += ch;
    else if (!words.empty() && words.back() != ' ')
      words += ' ';
  }
  r.output = words;
  struct stat st;
  if (stat(files[2].c_str(), &st) == 0) r.list = ReadFile(files[2]);
  if (stat(files[3].c_str(), &st) == 0) r.map = ReadFile(files[3]);
  for (const std::string &f : files) unlink(f.c_str());
  rmdir(dir);
  return r;
}

// The names of a version script's global part, one per line, and whether
// everything else is made local.
std::string GlobalNames(const std::string &map, bool *all_else_local) {
  std::istringstream in(map);
  std::string names, line;
  bool global = false;
  *all_else_local = false;
  while (std::getline(in, line)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    line = line.substr(b);
    if (line == "global:") {
      global = true;
    } else if (line == "local: *;") {
      global = false;
      *all_else_local = true;
    } else if (global && line.size() > 1 && line.back() == ';') {
      names += line.substr(0, line.size() - 1) + "\n";
    }
  }
  return names;
}

TEST(ExportList, ResolvesTheCommonListWithTheDeliverablesDifference) {
  struct Case {
    const char *what;
    const char *common;
    const char *diff;
    const char *names;  // the resolved names, sorted, one per line
  } cases[] = {
      {"comments, blank lines and white space are no names",
       "zeta\n# not; a [name]\n\n  alpha \t\r\nmid # trailing comment\n", "# nothing differs\n",
       "alpha\nmid\nzeta\n"},
      {"an empty difference keeps the common list", "b\na\n", "", "a\nb\n"},
      {"the difference drops a common name and adds its own", "a\nb\nc\n", "-b\n+d\n", "a\nc\nd\n"},
      {"a deliverable may drop every common name", "a\n", "-a\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Resolved r = Resolve(c.common, c.diff);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.list, c.names);
    bool all_else_local = false;
    EXPECT_EQ(GlobalNames(r.map, &all_else_local), c.names) << r.map;
    EXPECT_TRUE(all_else_local) << r.map;
  }
}

TEST(ExportList, RefusesAMalformedList) {
  struct Case {
    const char *what;
    const char *common;
    const char *diff;  // null: the difference file does not exist
    const char *message;
  } cases[] = {
      {"a common name twice", "a\nb\na\n", "", "a is named twice"},
      {"a C++ name", "ns::f\n", "", "'ns::f' is not a C name"},
      {"a pattern, which would export every name it matches", "kstn_*\n", "",
       "'kstn_*' is not a C name"},
      {"two names on a line", "a b\n", "", "'a b' is not a C name"},
      {"a list separator inside a name", "a;b\n", "", "is not a C name"},
      {"a difference line without its sign", "a\n", "b\n", "'b' is neither +name nor -name"},
      {"a signed name in the common list", "+a\n", "", "is not a C name"},
      {"dropping a name the common list lacks", "a\n", "-x\n", "removes x, which"},
      {"adding a name the common list has", "a\n", "+a\n", "adds a, which"},
      {"a name twice in the difference", "a\n", "+x\n-a\n+x\n", "x is named twice"},
      {"a missing difference file", "a\n", nullptr, "does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Resolved r = Resolve(c.common, c.diff);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_TRUE(r.list.empty() && r.map.empty()) << "wrote an export list anyway";
  }
}

}  // namespace
