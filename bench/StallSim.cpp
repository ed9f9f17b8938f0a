// stall_sim: what a busy machine's stalls do to the words the worker dispatches, under the rule
// that drops a word read too loosely before the line's timing was judged by spans and under the
// rule of today.
//
// Each capture is one RC-5 frame of any word (address 0..31, command 0..63, either toggle: the
// other remotes in a room send those too) from a remote whose clock is off by a random amount in
// one of five bands from -12 % to +12 %, recorded by the model of the worker's capture
// (sim/capture): the window opens at a random moment of the first burst, the worker reads every
// --read-period microseconds, and 0 to 3 stalls of up to 1.5 ms fall at random moments from the
// tick after the start time's to the frame's last change, all before a read's sample or all
// between a sample and its stamp (or one falls at the first loop read, before its sample or after
// it). A stall on the start time's own tick would delay the start time itself: a late opening,
// which the worker cannot tell from an ordinary one, outside the premise that the window opens in
// the first burst. ReadFrame reads every capture, and two rules judge the word it read:
//  - old: dropped when the longest gap between two loop reads up to the last recorded change (the
//    gate read's gap to the first sample left out) exceeds 3/16 of the bit period at the remote's
//    measured clock;
//  - new: ReadFrame's own (a recorded change's span over 3/16 of the bit period, or a counted gap
//    over a quarter: the gate read's, those up to the last recorded change and those beginning
//    within 1.25 bit periods after it, but the final read's).
// It prints a Markdown table: per stall place and count and per clock band, the words read right,
// dropped (the wrong ones among them) and wrong under each rule, and every capture whose word the
// new rule lets through wrong, with all it takes to replay it, telling those that the same capture
// without its stalls gives too (a reading fault rather than the rule's). Exits 1 when there is
// one. A second, smaller table shows what late openings do, for the record: windows that open in
// the frame's second burst (as after a stall on the start time), read without stalls, judged by
// the new rule; they do not change the exit status.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

#include "CaptureModel.h"
#include "FrameReader.h"
#include "Rc5Encoder.h"
#include "RemoteCommands.h"
#include "Ticks.h"

namespace {

using kestrix::CodeWord;
using kestrix::capture::StallPlace;

constexpr double kPeriod = kestrix::rc5::kBitPeriodSeconds;
constexpr double kLongestStall = 1.5e-3;

// The remotes' clock error, in bands; each band gets the same share of the captures.
struct Band {
  const char* name;
  double low, high;
};
constexpr Band kBands[] = {
    {"-12 to -6 %", -0.12, -0.06}, {"-6 to -2 %", -0.06, -0.02}, {"-2 to +2 %", -0.02, 0.02},
    {"+2 to +6 %", 0.02, 0.06},    {"+6 to +12 %", 0.06, 0.12},
};

// How a capture's reads are stopped: stalls at random moments from the opening to the frame's
// last change, or one at the first loop read (between the gate read's sample and its own sample,
// or between its sample and its stamp).
struct Stalls {
  const char* name;
  int count;
  StallPlace place;
  bool atFirstRead;
};
constexpr Stalls kStalls[] = {
    {"none", 0, StallPlace::BeforeSample, false},
    {"1 before a sample", 1, StallPlace::BeforeSample, false},
    {"2 before a sample", 2, StallPlace::BeforeSample, false},
    {"3 before a sample", 3, StallPlace::BeforeSample, false},
    {"1 between a sample and its stamp", 1, StallPlace::AfterSample, false},
    {"2 between a sample and its stamp", 2, StallPlace::AfterSample, false},
    {"3 between a sample and its stamp", 3, StallPlace::AfterSample, false},
    {"1 between the gate read and the first sample", 1, StallPlace::BeforeSample, true},
    {"1 between the first sample and its stamp", 1, StallPlace::AfterSample, true},
};

// What one rule made of a row's captures that gave a word.
struct Verdicts {
  long right = 0;
  long dropped = 0;
  long droppedWrong = 0;  // dropped words that were not the word sent
  long wrong = 0;
  long wrongKey = 0;     // wrong words that are in the key table
  long wrongStalls = 0;  // wrong words the same capture without its stalls does not give

  void Count(CodeWord read, CodeWord sent, bool drop) {
    if (drop) {
      ++dropped;
      if (read != sent) ++droppedWrong;
    } else if (read == sent) {
      ++right;
    } else {
      ++wrong;
      if (kestrix::LookupAction(read)) ++wrongKey;
    }
  }
};

struct Row {
  long captures = 0;
  long nothing = 0;  // no reading gave a word (or the worker abandoned the window)
  Verdicts old, now;
};

struct Options {
  long captures = 1000000;
  double readPeriod = 4e-6;
  std::int64_t frequency = 10000000;
  std::uint32_t randomStart = 20261213;
  long show = 20;
};

// The worker's window opens at `open` (seconds on the signal's time line); the first moment after
// the tick of its start time, where a stall delays a loop read and no longer the start time.
double AfterTheStartTick(double open, std::int64_t frequency) {
  const double f = static_cast<double>(frequency);
  return (std::round(open * f) + 1) / f;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: stall_sim [--captures N] [--read-period US] [--frequency HZ] "
               "[--random-start S] [--show N]\n"
               "  --captures N      captures in all (default 1000000)\n"
               "  --read-period US  microseconds between the worker's line reads (default 4)\n"
               "  --frequency HZ    the counter's frequency (default 10000000)\n"
               "  --random-start S  the random start (default 20261213)\n"
               "  --show N          wrong words under the new rule printed in full (default 20)\n");
  std::exit(2);
}

// A wrong word the new rule let through, with everything that made it.
void PrintCase(int address, int command, bool toggle, double clockError, const Options& options,
               std::int64_t base, const kestrix::capture::Reads& reads,
               const kestrix::capture::Recording& recording, const kestrix::FrameReading& reading,
               std::optional<CodeWord> unstalled, std::size_t changes) {
  const kestrix::EdgeCapture& capture = recording.capture;
  std::fprintf(stderr,
               "wrong word: sent address %d command %d toggle %d (0x%04x), dispatched 0x%04x; "
               "clock error %+.6f %%, counter %" PRId64 " Hz from %" PRId64
               ", window opened %.9f s after cell 0, reads every %.3f us\n",
               address, command, toggle ? 1 : 0, kestrix::Rc5Word(address, command),
               reading.word ? *reading.word : 0, 100 * clockError, options.frequency, base,
               reads.open, reads.period * 1e6);
  for (const auto& stall : reads.stalls) {
    std::fprintf(stderr, "  stall at %.9f s for %.3f us, %s\n", stall.at, stall.length * 1e6,
                 stall.place == StallPlace::BeforeSample ? "before the sample"
                                                         : "between the sample and its stamp");
  }
  std::fprintf(
      stderr,
      "  longest gap %" PRId64 " ticks (without the gate's %" PRId64 "), longest span %" PRId64
      " ticks, measured clock %+.3f %%, source %d; records (ticks after the start %" PRId64 "):",
      capture.longestGap, recording.gapWithoutGate, capture.longestSpan, 100 * reading.clockError,
      static_cast<int>(reading.source), capture.startTime);
  for (int i = 0; i < capture.edgeCount; ++i) {
    std::fprintf(stderr, " %" PRId64, capture.edgeTimes[i] - capture.startTime);
  }
  std::fprintf(stderr, "\n  %zu of the %zu changes covered; without the stalls: %s", recording.held,
               changes, unstalled ? "" : "nothing");
  if (unstalled) std::fprintf(stderr, "0x%04x", *unstalled);
  std::fprintf(stderr, "\n");
}

void PrintVerdicts(const Verdicts& v, bool stallsTold) {
  std::printf(" %ld | %ld (%ld wrong) | ", v.right, v.dropped, v.droppedWrong);
  if (v.wrong == 0) {
    std::printf("0 |");
  } else if (stallsTold) {
    std::printf("**%ld; %ld in key table; %ld only with the stalls** |", v.wrong, v.wrongKey,
                v.wrongStalls);
  } else {
    std::printf("**%ld; %ld in key table** |", v.wrong, v.wrongKey);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (std::strcmp(argv[i], "--captures") == 0 && value) {
      options.captures = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--read-period") == 0 && value) {
      options.readPeriod = std::strtod(argv[++i], nullptr) * 1e-6;
    } else if (std::strcmp(argv[i], "--frequency") == 0 && value) {
      options.frequency = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--random-start") == 0 && value) {
      options.randomStart = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--show") == 0 && value) {
      options.show = std::strtol(argv[++i], nullptr, 10);
    } else {
      Usage();
    }
  }
  if (options.captures < 1 || !(options.readPeriod > 0) || options.frequency < 1000) Usage();
  const auto nominal = kestrix::TicksFor(options.frequency, kestrix::kBitPeriod);
  if (!nominal) Usage();

  constexpr std::size_t kKinds = std::size(kStalls);
  constexpr std::size_t kBandCount = std::size(kBands);
  Row rows[kKinds][kBandCount];
  std::mt19937 random(options.randomStart);
  std::uniform_int_distribution<int> pickAddress(0, 31), pickCommand(0, 63);
  std::bernoulli_distribution pickToggle(0.5);
  std::uniform_int_distribution<std::int64_t> pickBase(options.frequency * 60,
                                                       options.frequency * 86400 * 30);
  std::uniform_real_distribution<double> unit(0, 1);
  kestrix::capture::Reads reads;
  reads.period = options.readPeriod;
  long shown = 0, newWrong = 0;

  const auto begin = std::chrono::steady_clock::now();
  for (long n = 0; n < options.captures; ++n) {
    const std::size_t kind = static_cast<std::size_t>(n) % kKinds;
    const std::size_t band = static_cast<std::size_t>(n) / kKinds % kBandCount;
    const int address = pickAddress(random), command = pickCommand(random);
    const bool toggle = pickToggle(random);
    const double clockError =
        kBands[band].low + unit(random) * (kBands[band].high - kBands[band].low);
    const auto changes = kestrix::rc5::LineChanges(
        kestrix::rc5::BitsForFields(address, command, toggle), kPeriod * (1 + clockError));
    const std::int64_t base = pickBase(random);
    reads.open = changes[0] + unit(random) * (changes[1] - changes[0]);
    reads.stalls.clear();
    // The first loop read's counter read comes a read period after the start time's.
    const double first = AfterTheStartTick(reads.open, options.frequency);
    const double firstRead =
        std::max(0.0, options.readPeriod - 1.0 / static_cast<double>(options.frequency));
    for (int s = 0; s < kStalls[kind].count; ++s) {
      const double at = kStalls[kind].atFirstRead ? first + unit(random) * firstRead
                                                  : first + unit(random) * (changes.back() - first);
      const double length = (1 - unit(random)) * kLongestStall;  // (0, 1.5 ms]
      reads.stalls.push_back({at, length, kStalls[kind].place});
    }

    const auto recording = kestrix::capture::Record(changes, {options.frequency, base}, reads);
    const kestrix::FrameReading reading = kestrix::ReadFrame(recording.capture);
    Row& row = rows[kind][band];
    ++row.captures;
    const std::optional<CodeWord> read = reading.word ? reading.word : reading.dropped;
    if (!read) {
      ++row.nothing;
      continue;
    }
    const CodeWord sent = kestrix::Rc5Word(address, command);
    const double bitPeriod = static_cast<double>(*nominal) * (1 + reading.clockError);
    // The old rule's own share, kept as it was for the comparison: not kLongestSpan, which judges
    // spans today.
    row.old.Count(*read, sent, static_cast<double>(recording.gapWithoutGate) > bitPeriod * 3 / 16);
    row.now.Count(*read, sent, !reading.word);
    if (reading.word && *reading.word != sent) {
      ++newWrong;
      // A wrong word the stalls made, or one the reader gives without them too.
      kestrix::capture::Reads steady = reads;
      steady.stalls.clear();
      const auto unstalled = kestrix::ReadFrame(
          kestrix::capture::Record(changes, {options.frequency, base}, steady).capture);
      if (unstalled.word != reading.word) ++row.now.wrongStalls;
      if (shown++ < options.show) {
        PrintCase(address, command, toggle, clockError, options, base, reads, recording, reading,
                  unstalled.word, changes.size());
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  // Late openings: as many captures as one stall kind gets, from a random stream of their own,
  // each window opening at a random moment of the frame's second burst, read without stalls.
  Row late[kBandCount];
  std::mt19937 lateRandom(options.randomStart + 1);
  const long lateCaptures = options.captures / static_cast<long>(kKinds);
  kestrix::capture::Reads lateReads;
  lateReads.period = options.readPeriod;
  for (long n = 0; n < lateCaptures; ++n) {
    const std::size_t band = static_cast<std::size_t>(n) % kBandCount;
    const int address = pickAddress(lateRandom), command = pickCommand(lateRandom);
    const bool toggle = pickToggle(lateRandom);
    const double clockError =
        kBands[band].low + unit(lateRandom) * (kBands[band].high - kBands[band].low);
    const auto changes = kestrix::rc5::LineChanges(
        kestrix::rc5::BitsForFields(address, command, toggle), kPeriod * (1 + clockError));
    const std::int64_t base = pickBase(lateRandom);
    lateReads.open = changes[2] + unit(lateRandom) * (changes[3] - changes[2]);
    const auto recording = kestrix::capture::Record(changes, {options.frequency, base}, lateReads);
    const kestrix::FrameReading reading = kestrix::ReadFrame(recording.capture);
    Row& row = late[band];
    ++row.captures;
    const std::optional<CodeWord> read = reading.word ? reading.word : reading.dropped;
    if (!read) {
      ++row.nothing;
      continue;
    }
    row.now.Count(*read, kestrix::Rc5Word(address, command), !reading.word);
  }

  std::printf(
      "%ld captures (every word, random toggle, random opening in the first burst), counter "
      "%" PRId64
      " Hz, reads every %.3f us, stalls of up to %.1f ms from the tick after the start time's "
      "(a stall on the start time is a late opening: see the second table); random start %u.\n\n",
      options.captures, options.frequency, options.readPeriod * 1e6, kLongestStall * 1e3,
      options.randomStart);
  std::printf(
      "| stalls | clock error | captures | no word read | old: right | old: dropped | old: wrong "
      "word | new: right | new: dropped | new: wrong word |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    Row total;
    for (std::size_t band = 0; band < kBandCount; ++band) {
      const Row& row = rows[kind][band];
      std::printf("| %s | %s | %ld | %ld |", kStalls[kind].name, kBands[band].name, row.captures,
                  row.nothing);
      PrintVerdicts(row.old, false);
      PrintVerdicts(row.now, true);
      std::printf("\n");
      total.captures += row.captures;
      total.nothing += row.nothing;
      for (auto [from, to] : {std::pair{&row.old, &total.old}, std::pair{&row.now, &total.now}}) {
        to->right += from->right;
        to->dropped += from->dropped;
        to->droppedWrong += from->droppedWrong;
        to->wrong += from->wrong;
        to->wrongKey += from->wrongKey;
        to->wrongStalls += from->wrongStalls;
      }
    }
    std::printf("| **%s** | **all** | %ld | %ld |", kStalls[kind].name, total.captures,
                total.nothing);
    PrintVerdicts(total.old, false);
    PrintVerdicts(total.now, true);
    std::printf("\n");
  }
  std::printf("\n%ld captures in %.2f s (%.2f us each).\n", options.captures, seconds,
              seconds * 1e6 / static_cast<double>(options.captures));

  std::printf(
      "\nLate openings, outside the premise (the window opens in the frame's second burst, as "
      "after a stall on the start time; no stalls; new rule only):\n\n");
  std::printf("| clock error | captures | no word read | right | dropped | wrong word |\n");
  std::printf("|---|---|---|---|---|---|\n");
  Row lateTotal;
  for (std::size_t band = 0; band < kBandCount; ++band) {
    const Row& row = late[band];
    std::printf("| %s | %ld | %ld |", kBands[band].name, row.captures, row.nothing);
    PrintVerdicts(row.now, false);
    std::printf("\n");
    lateTotal.captures += row.captures;
    lateTotal.nothing += row.nothing;
    lateTotal.now.right += row.now.right;
    lateTotal.now.dropped += row.now.dropped;
    lateTotal.now.droppedWrong += row.now.droppedWrong;
    lateTotal.now.wrong += row.now.wrong;
    lateTotal.now.wrongKey += row.now.wrongKey;
  }
  std::printf("| **all** | %ld | %ld |", lateTotal.captures, lateTotal.nothing);
  PrintVerdicts(lateTotal.now, false);
  std::printf("\n");
  if (newWrong != 0) {
    std::printf("FAILED: the new rule lets %ld wrong words through.\n", newWrong);
    return 1;
  }
  return 0;
}
