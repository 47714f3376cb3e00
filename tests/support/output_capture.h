#ifndef P2PTEST_OUTPUT_CAPTURE_H
#define P2PTEST_OUTPUT_CAPTURE_H

// Captures what the process writes to standard output (the library's log
// lines), or to standard error, while it lives: the descriptor is pointed at
// a temporary file that Stop() reads back before putting it back.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace p2ptest {

class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    Flush();
    char name[] = "/tmp/p2ptest_outputXXXXXX";
    int file = mkstemp(name);
    if (file < 0) return;
    path_ = name;
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(file, fd_) < 0) {
      if (saved_ >= 0) close(saved_);
      saved_ = -1;
      unlink(name);
    }
    close(file);
  }
  ~OutputCapture() { Stop(); }
  OutputCapture(const OutputCapture &) = delete;
  OutputCapture &operator=(const OutputCapture &) = delete;

  // What was written so far, while the capture goes on (for waiting on a
  // log line that another thread writes).
  std::string Text() {
    if (saved_ < 0) return text_;
    Flush();
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Puts the descriptor back and returns what was written meanwhile (the
  // same text on every later call).
  std::string Stop() {
    if (saved_ >= 0) {
      Flush();
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
      std::ifstream in(path_);
      std::stringstream s;
      s << in.rdbuf();
      text_ = s.str();
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  void Flush() { fflush(fd_ == STDERR_FILENO ? stderr : stdout); }

  int fd_;
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

}  // namespace p2ptest

#endif
