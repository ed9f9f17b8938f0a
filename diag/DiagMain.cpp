// kestrix_diag: the signal diagnostic shipped beside the plugin. Lists the video input devices,
// then prints every burst of activity on the tuner's receiver line as the plugin decodes it.
// Ctrl+C ends it.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "Diagnostic.h"

namespace {

std::atomic<kestrix::diag::Diagnostic*> running{nullptr};

// Ctrl+C, Ctrl+Break and closing the console arrive on a thread of their own: ask the receiver
// to stop and let the main thread end the run.
BOOL WINAPI OnConsoleControl(DWORD) {
  if (auto* diagnostic = running.load()) diagnostic->RequestStop();
  return TRUE;
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The tests hold the usage to these lines: keep them in step.
constexpr char kUsage[] =
    "usage: kestrix_diag [--captures N] [--seconds S] [--record FILE] [--help]\n"
    "  lists the video input devices, then prints every frame the tuner's remote\n"
    "  receiver records until Ctrl+C (or N captures, or S seconds)\n"
    "  --record FILE  also appends every capture to FILE as mode2 text (pulse and\n"
    "                 space lines in microseconds), which kestrix_replay replays\n"
    "  --help         prints this text\n";

// A command line it cannot run: the problem and the usage on stderr, exit status 2.
int Usage(const std::string& error) {
  std::fprintf(stderr, "kestrix_diag: %s\n%s", error.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args(argv + 1, argv + argc);
    kestrix::diag::DiagOptions options;
    std::string error;
    if (!kestrix::diag::ParseOptions(args, options, error)) return Usage(error);
    if (options.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }

    kestrix::diag::Diagnostic diagnostic(&PrintLine);
    running = &diagnostic;
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    const int status = diagnostic.Run(options);
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    running = nullptr;
    return status;
  } catch (...) {
    std::fputs("kestrix_diag: internal failure\n", stderr);
    return 3;
  }
}
