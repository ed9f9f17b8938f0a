// kestrix_diag_sim: the diagnostic's report of frames sent through the simulated card, printed
// exactly as kestrix_diag prints it. For trying the diagnostic without a card and for drawing the
// documentation's timing diagram.
//   kestrix_diag_sim [--clock PERCENT] [--stretch US] WORD...   (WORD in hex, e.g. 0x0212)
// --clock -5 plays a remote whose bit period is 5 % short (a fast one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "DiagOnSimCard.h"
#include "SimCard.h"

int main(int argc, char** argv) {
  try {
    double stretchUs = 0, clockPercent = 0;
    std::vector<unsigned short> words;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--stretch") == 0 && i + 1 < argc) {
        stretchUs = std::atof(argv[++i]);
      } else if (std::strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
        clockPercent = std::atof(argv[++i]);
      } else {
        words.push_back(static_cast<unsigned short>(std::strtoul(argv[i], nullptr, 16)));
      }
    }
    if (words.empty()) {
      std::fprintf(stderr, "usage: kestrix_diag_sim [--clock PERCENT] [--stretch US] WORD...\n");
      return 2;
    }
    kestrix::diag::SimTuner tuner;
    const SimCardDistortion distortion{clockPercent / 100, 0, stretchUs};
    SimCard_SetDistortion(&distortion);
    int status = 0;
    {
      kestrix::diag::DiagOnSimCard run;
      for (unsigned short word : words) {
        if (!run.Send(word)) status = 1;
      }
      run.Stop();
      for (const auto& line : run.Lines()) std::printf("%s\n", line.c_str());
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrix_diag_sim: %s\n", error.what());
    return 3;
  }
}
