// kestrix_diag_sim: the diagnostic's report of frames sent through the simulated card, printed
// exactly as kestrix_diag prints it. For trying the diagnostic without a card and for drawing the
// documentation's timing diagram.
//   kestrix_diag_sim [--clock PERCENT] [--stretch US] [--record FILE] WORD...
// WORD in hex, e.g. 0x0212; WORD*N holds the key for N frames, once. --clock -5 plays a remote
// whose bit period is 5 % short (a fast one); --record appends every capture to FILE, as
// kestrix_diag does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "DiagOnSimCard.h"
#include "SimCard.h"

int main(int argc, char** argv) {
  try {
    double stretchUs = 0, clockPercent = 0;
    kestrix::diag::DiagOptions options;
    // Each word with the number of frames it is held for.
    std::vector<std::pair<unsigned short, int>> words;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--stretch") == 0 && i + 1 < argc) {
        stretchUs = std::atof(argv[++i]);
      } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
        clockPercent = std::atof(argv[++i]);
      } else if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
        options.record = argv[++i];
      } else {
        char* end = nullptr;
        const auto word = static_cast<unsigned short>(std::strtoul(argv[i], &end, 16));
        const int frames = *end == '*' ? std::atoi(end + 1) : 1;
        words.push_back({word, frames < 1 ? 1 : frames});
      }
    }
    if (words.empty()) {
      std::fprintf(stderr,
                   "usage: kestrix_diag_sim [--clock PERCENT] [--stretch US] [--record FILE] "
                   "WORD[*FRAMES]...\n");
      return 2;
    }
    kestrix::diag::SimTuner tuner;
    const SimCardDistortion distortion{clockPercent / 100, 0, stretchUs};
    SimCard_SetDistortion(&distortion);
    int status = 0;
    {
      kestrix::diag::DiagOnSimCard run(options);
      for (const auto& [word, frames] : words) {
        if (frames == 1) {
          if (!run.Send(word)) status = 1;
          continue;
        }
        std::vector<kestrix::diag::DiagOnSimCard::SequenceFrame> held;
        for (int frame = 0; frame < frames; ++frame) held.push_back({word, false, frame});
        // A held key is held once: what the receiver made of it is what the run shows (and
        // records), whatever a busy machine lost of it.
        run.SendSequence(held, 1);
      }
      const int stopped = run.Stop();
      if (stopped != 0) status = stopped;
      for (const auto& line : run.Lines()) std::printf("%s\n", line.c_str());
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrix_diag_sim: %s\n", error.what());
    return 3;
  }
}
