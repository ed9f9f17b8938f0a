// random_words: ReadFrame on words from the whole RC-5 word space, not only the keymap's, sent by
// remotes whose clock is off by -12 % to +12 %. Each band of 1 % gets its own frames: a random
// word (address 0..31, command 0..63, or with --extended the RC-5X commands 64..127 too, whose
// second start bit is 0), a random toggle, a clock error drawn evenly from the band, optionally
// per-edge jitter and burst lengthening, sent through the RC-5 transmitter and recorded as the
// worker records it (the window opening at a random moment of the first burst, on a 10 MHz or a
// 3.579545 MHz counter, drawn per frame). Per band it prints how many were read right, rejected,
// lost to the window (nothing read, and the window closed before the frame's last needed change)
// and read as a wrong word, and how many of the wrong words are keymap words.
//
// Exits 1 when any frame was read as a wrong word, 2 on bad arguments.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "FrameDecoder.h"
#include "FrameReader.h"
#include "Rc5Encoder.h"
#include "RemoteCommands.h"
#include "WorkerCapture.h"

namespace {

constexpr std::int64_t kFrequencies[] = {10000000, 3579545};

struct Options {
  long frames = 100000;  // per band
  int from = -12;        // lowest band, in per cent
  int to = 11;           // highest band: [to, to + 1) %
  double jitterUs = 0;
  double lengtheningUs = 0;
  bool extended = false;
  std::uint32_t randomStart = 20240611;
  long show = 0;  // wrong frames to print per band
};

struct Tally {
  long right = 0;
  long rejected = 0;
  long lost = 0;
  long wrong = 0;
  long wrongKey = 0;  // wrong words that are keymap words
  long wrongCut = 0;  // wrong words read from captures the window cut short
};

// The changes of a frame up to the middle of cell 13, the last change a reading needs: after it
// a 1 in bit 13 only ends its burst.
std::size_t NeededChanges(const kestrix::rc5::FrameBits& bits, std::size_t changes) {
  return bits[kestrix::rc5::kFrameBits - 1] ? changes - 1 : changes;
}

// A frame read as a wrong word, with what is needed to replay it.
void PrintWrong(kestrix::CodeWord sent, bool toggle, double clockError,
                const kestrix::bench::CaptureClock& clock,
                const kestrix::bench::Recording& recording, const kestrix::FrameReading& reading,
                std::size_t needed) {
  const kestrix::EdgeCapture& capture = recording.capture;
  std::fprintf(stderr,
               "  sent 0x%04x toggle %d, clock %+.3f %%, %lld Hz, window opened %.1f us into the "
               "first burst; read 0x%04x from the %s reading, fitted period %.4f ms, misfit %.1f "
               "ticks; changes held %zu of %zu needed\n",
               sent, toggle ? 1 : 0, 100 * clockError, static_cast<long long>(clock.frequency),
               clock.startDelay * 1e6, reading.word ? *reading.word : 0,
               reading.source == kestrix::FrameSource::FixedGrid ? "first" : "second",
               (reading.source == kestrix::FrameSource::FixedGrid ? reading.fixed.bitPeriod
                                                                  : reading.fitted.bitPeriod) /
                   static_cast<double>(capture.frequency) * 1e3,
               reading.source == kestrix::FrameSource::FixedGrid ? reading.fixed.misfit
                                                                 : reading.fitted.misfit,
               recording.held, needed);
  for (const kestrix::ReadingOutcome* o : {&reading.fixed, &reading.fitted}) {
    std::fprintf(stderr,
                 "    %s reading: fault %d, word %s0x%04x, cell %d, at %.0f ticks, period %.4f ms, "
                 "lengthening %.0f ticks, misfit %.0f ticks\n",
                 o == &reading.fixed ? "first " : "second", static_cast<int>(o->fault),
                 o->word ? "" : "(none) ", o->word ? *o->word : 0, o->cell, o->at,
                 o->bitPeriod / static_cast<double>(capture.frequency) * 1e3, o->lengthening,
                 o->misfit);
  }
  std::fprintf(stderr, "    edges (ticks after start):");
  for (int i = 0; i < capture.edgeCount; ++i) {
    std::fprintf(stderr, " %lld", static_cast<long long>(capture.edgeTimes[i] - capture.startTime));
  }
  std::fprintf(stderr, "\n");
}

Tally RunBand(const Options& options, int band) {
  std::seed_seq start{options.randomStart, static_cast<std::uint32_t>(band + 100)};
  std::mt19937 random(start);
  std::uniform_int_distribution<int> pickAddress(0, 31);
  std::uniform_int_distribution<int> pickCommand(0, options.extended ? 127 : 63);
  std::bernoulli_distribution pickBit(0.5);
  std::uniform_real_distribution<double> pickClock(band / 100.0, (band + 1) / 100.0);
  kestrix::rc5::Distortion distortion;
  distortion.edgeJitter = options.jitterUs * 1e-6;
  distortion.burstStretch = options.lengtheningUs * 1e-6;
  Tally tally;
  long show = options.show;
  for (long n = 0; n < options.frames; ++n) {
    const int address = pickAddress(random);
    const int command = pickCommand(random);
    // RC-5X: the second start bit carries command bit 6, inverted.
    kestrix::CodeWord sent = kestrix::Rc5Word(address, command & 63);
    if (command >= 64) sent = static_cast<kestrix::CodeWord>(sent & ~(1u << 1));
    const bool toggle = pickBit(random);
    distortion.clockError = pickClock(random);
    const std::int64_t frequency = kFrequencies[pickBit(random) ? 1 : 0];
    const auto bits = kestrix::rc5::BitsForWord(sent, toggle);
    const auto changes = kestrix::rc5::DistortedChanges(bits, distortion, random);
    const auto clock = kestrix::bench::RandomClock(frequency, changes, random);
    const auto recording = kestrix::bench::Record(changes, clock);
    const std::size_t needed = NeededChanges(bits, changes.size());
    const bool cut = recording.held < needed;
    const kestrix::FrameReading reading = kestrix::ReadFrame(recording.capture);
    if (!reading.word) {
      ++(cut ? tally.lost : tally.rejected);
    } else if (*reading.word == sent) {
      ++tally.right;
    } else {
      ++tally.wrong;
      if (kestrix::LookupAction(*reading.word)) ++tally.wrongKey;
      if (cut) ++tally.wrongCut;
      if (show > 0) {
        PrintWrong(sent, toggle, distortion.clockError, clock, recording, reading, needed);
        --show;
      }
    }
  }
  return tally;
}

std::string Count(long part, long whole) {
  char text[48];
  std::snprintf(text, sizeof text, "%ld (%.3f %%)", part,
                100.0 * static_cast<double>(part) / whole);
  return text;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: random_words [--frames N per band (default 100000)] [--from P] [--to P]\n"
               "                    [--jitter US] [--lengthening US] [--extended]\n"
               "                    [--random-start S] [--show N]\n"
               "Bands of 1 %% of clock error from P = --from (default -12) to --to (default 11),\n"
               "band P holding clocks in [P, P + 1) %%. --jitter moves every change by up to US\n"
               "either way, --lengthening ends every burst US late, --extended adds the RC-5X\n"
               "commands 64..127, --show N prints up to N wrong frames per band to stderr.\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const auto number = [&]() {
      if (i + 1 >= argc) Usage();
      char* end = nullptr;
      const double value = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0') Usage();
      return value;
    };
    if (std::strcmp(argv[i], "--frames") == 0) {
      options.frames = static_cast<long>(number());
    } else if (std::strcmp(argv[i], "--from") == 0) {
      options.from = static_cast<int>(number());
    } else if (std::strcmp(argv[i], "--to") == 0) {
      options.to = static_cast<int>(number());
    } else if (std::strcmp(argv[i], "--jitter") == 0) {
      options.jitterUs = number();
    } else if (std::strcmp(argv[i], "--lengthening") == 0) {
      options.lengtheningUs = number();
    } else if (std::strcmp(argv[i], "--random-start") == 0) {
      options.randomStart = static_cast<std::uint32_t>(number());
    } else if (std::strcmp(argv[i], "--show") == 0) {
      options.show = static_cast<long>(number());
    } else if (std::strcmp(argv[i], "--extended") == 0) {
      options.extended = true;
    } else {
      Usage();
    }
  }
  if (options.frames < 1 || options.from > options.to || options.jitterUs < 0 ||
      options.lengtheningUs < 0) {
    Usage();
  }

  std::printf(
      "%ld random words per band (address 0..31, command 0..%d, random toggle), jitter +-%.0f "
      "us, lengthening %.0f us, random start %u.\n\n",
      options.frames, options.extended ? 127 : 63, options.jitterUs, options.lengtheningUs,
      options.randomStart);
  std::printf(
      "| clock error | right | rejected | lost to window | wrong word | wrong, in keymap | "
      "wrong, window cut short |\n|---|---|---|---|---|---|---|\n");
  Tally total;
  for (int band = options.from; band <= options.to; ++band) {
    const Tally t = RunBand(options, band);
    std::printf("| %+d..%+d %% | %s | %s | %s | %s | %ld | %ld |\n", band, band + 1,
                Count(t.right, options.frames).c_str(), Count(t.rejected, options.frames).c_str(),
                Count(t.lost, options.frames).c_str(),
                t.wrong == 0 ? "0" : ("**" + Count(t.wrong, options.frames) + "**").c_str(),
                t.wrongKey, t.wrongCut);
    std::fflush(stdout);
    total.wrong += t.wrong;
    total.wrongKey += t.wrongKey;
  }
  const long frames = options.frames * (options.to - options.from + 1);
  std::printf("\n%ld frames, %ld read as a wrong word, %ld of them keymap words.\n", frames,
              total.wrong, total.wrongKey);
  return total.wrong == 0 ? 0 : 1;
}
