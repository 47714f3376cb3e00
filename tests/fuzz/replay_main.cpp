// Replays every file of the given directories (or the given files) through
// the fuzz target once. Used where libFuzzer is not available.
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

// Resolved at link time, so this main serves whichever one fuzz target it is linked with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Returns 1 only when the file cannot be opened. A failed check in the target traps and ends the
// whole process, so it never reaches the error count.
static int run_file(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) buf.insert(buf.end(), chunk, chunk + n);
  std::fclose(f);
  LLVMFuzzerTestOneInput(buf.data(), buf.size());
  return 0;
}

int main(int argc, char **argv) {
  int files = 0, errors = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR *d = opendir(argv[i]);
      while (struct dirent *e = d ? readdir(d) : nullptr) {
        // Skips "." and "..", which are directories and not inputs, along with hidden files.
        if (e->d_name[0] == '.') continue;
        errors += run_file(std::string(argv[i]) + "/" + e->d_name);
        ++files;
      }
      if (d) closedir(d);
    } else {
      errors += run_file(argv[i]);
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  // Replaying nothing counts as failure: an empty directory gives 0 errors but 0 files, so the
  // exit status is 1.
  return (errors || files == 0) ? 1 : 0;
}
