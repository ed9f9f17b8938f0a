// kestrix_replay: replays recordings of a remote (mode2, ir-ctl or Flipper .ir text, such as the
// diagnostic's --record writes) through the plugin's own reader, as the worker would have
// captured them, and prints the diagnostic's decision lines for every frame and a summary.
//   kestrix_replay [--openings N] FILE...
// A file is read in full before any of it is replayed: one with an error gives its name, the line
// and what is wrong, and nothing else. Exit status 0, or 2 when a file could not be replayed or
// the command line is wrong.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "RecordingFormat.h"
#include "Replay.h"

namespace {

constexpr char kUsage[] =
    "usage: kestrix_replay [--openings N] FILE...\n"
    "  replays recordings of a remote (mode2 text such as kestrix_diag --record writes,\n"
    "  ir-ctl text, Flipper .ir files) through the plugin's reader: for every frame the\n"
    "  diagnostic's decision lines, then a summary\n"
    "  --openings N  open N windows spread across each frame's first burst instead of one\n"
    "                50 us into it, and tell how many read right\n"
    "  --help        this text\n";

int Usage(const std::string& error) {
  std::fprintf(stderr, "kestrix_replay: %s\n%s", error.c_str(), kUsage);
  return 2;
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

// Counts nothing: the first pass only validates.
class Discard final : public kestrix::recording::EventSink {
 public:
  void OnEvent(const kestrix::recording::Event&) override {}
};

// Validates the file, then replays it. False when it cannot be replayed (the reason printed).
bool ReplayFile(const std::string& path, const kestrix::recording::ReplayOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be opened\n", path.c_str());
    return false;
  }
  kestrix::recording::ParseError error;
  Discard discard;
  if (!kestrix::recording::ParseRecording(in, discard, error)) {
    std::fprintf(stderr, "%s:%ld: %s\n", path.c_str(), error.line, error.what.c_str());
    return false;
  }
  in.clear();
  in.seekg(0);
  Print("replay of " + path + ":");
  kestrix::recording::Replayer replayer(options, &Print);
  if (!kestrix::recording::ParseRecording(in, replayer, error)) {
    std::fprintf(stderr, "%s:%ld: %s (the file changed while it was replayed)\n", path.c_str(),
                 error.line, error.what.c_str());
    return false;
  }
  replayer.Finish();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    kestrix::recording::ReplayOptions options;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      }
      if (arg == "--openings") {
        char* end = nullptr;
        const long n = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
        if (i + 1 >= argc || *end != '\0' || n < 1 || n > 1000) {
          return Usage("--openings needs a whole number from 1 to 1000");
        }
        options.openings = static_cast<int>(n);
        ++i;
      } else if (arg.size() > 1 && arg[0] == '-') {
        return Usage("unknown option: " + arg);
      } else {
        files.push_back(arg);
      }
    }
    if (files.empty()) return Usage("no recording given");
    int status = 0;
    for (const std::string& file : files) {
      if (!ReplayFile(file, options)) status = 2;
      std::fflush(stdout);
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrix_replay: internal failure: %s\n", error.what());
    return 3;
  }
}
