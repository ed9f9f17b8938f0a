// decode_margins: how much timing distortion the receiver takes before it stops reading the
// remote's frames right. For each sweep point it sends random key-table words with random toggle
// bits through the RC-5 transmitter with the point's distortion, records them the way the
// receiver worker does and reads each capture twice: with DecodeFrame alone (the fixed sampling
// at the nominal bit period) and with ReadFrame (what the worker dispatches). It prints Markdown
// tables of both side by side: decoded right, rejected (harmless: the press is lost), lost to
// the window (nothing read, and the 25 ms window closed before the frame's last needed change,
// so no reading could have had it) and decoded to a wrong word (harmful when that word is a key
// of the table, since the player then does something the user did not ask for).
//
// The "guaranteed" column is worked out from the sampling scheme alone. Samples sit a quarter
// cell (P/4 = 444.5 us) from the nearest ideal change. The anchor is itself a recorded change, so
// jitter of +-e can move a change by 2e against the sampling grid; a clock error d moves the last
// samples by 12.5 d P (slow remote) or 13 |d| P (fast remote); lengthened bursts move the anchor
// and every burst end together, so only burst starts come closer, by the lengthening. A point is
// guaranteed when the sum of these plus the worst tick rounding stays below P/4.
//
// What ReadFrame must do, row by row (the program exits with 1 when a row falls short):
//  - guaranteed rows: word for word what DecodeFrame gives, and every frame right;
//  - clock -10 % to +6 % with jitter up to +-100 us and lengthening up to 200 us: every frame
//    right;
//  - clock +7 % to +10 % within the same jitter and lengthening: no wrong word, and nothing
//    lost but to the window;
//  - the clock sweep without jitter or lengthening: no wrong word;
//  - every row: no more wrong words than DecodeFrame alone.
// Rows beyond those limits (more jitter, more lengthening) are reported and held to the last
// rule, and to a ceiling of wrong words (and of those in the key table): the counts the rows gave
// when the ceilings were set, none for a row not listed in kCeilings. So a reading that makes a
// single wrong word more fails, even where the fixed sampling alone makes more.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "FrameReader.h"
#include "Rc5Encoder.h"
#include "RemoteCommands.h"
#include "Ticks.h"
#include "WorkerCapture.h"

namespace {

using kestrix::rc5::Distortion;

// The decoder's nominal bit period and sampling points: the grid the margins are measured against.
constexpr double kPeriod = kestrix::InSeconds(kestrix::kBitPeriod);
constexpr double kQuarter = kPeriod / 4;
constexpr std::int64_t kTenMegahertz = 10000000;
constexpr std::int64_t kAcpiTimer = 3579545;
constexpr long kDefaultFrames = 10000;
constexpr std::uint32_t kDefaultStart = 20240611;

struct Point {
  Distortion distortion;
  std::int64_t frequency = kTenMegahertz;
};

// What one way of reading made of a row's frames.
struct Tally {
  long right = 0;
  long rejected = 0;
  long lost = 0;  // nothing read, and the capture ends before the frame's last needed change
  long wrong = 0;
  long wrongKey = 0;  // wrong words that are in the key table

  void Count(std::optional<kestrix::CodeWord> word, kestrix::CodeWord sent, bool cut) {
    if (!word) {
      ++(cut ? lost : rejected);
    } else if (*word == sent) {
      ++right;
    } else {
      ++wrong;
      if (kestrix::LookupAction(*word)) ++wrongKey;
    }
  }
};

struct Outcome {
  long frames = 0;
  Tally fixed;      // DecodeFrame alone
  Tally whole;      // ReadFrame: what the worker dispatches
  long differ = 0;  // frames where ReadFrame's word is not DecodeFrame's
  long fitted = 0;  // words that came from ReadFrame's second reading
};

// Worst drift, in seconds, of a sample against the change it must stay clear of.
double WorstShift(const Point& point) {
  const Distortion& d = point.distortion;
  const double clock = d.clockError >= 0 ? 12.5 * d.clockError : -13 * d.clockError;
  return 2 * d.edgeJitter + clock * kPeriod + d.burstStretch;
}

// Worst error, in seconds, that rounding to whole ticks adds to the distance between a sample
// instant and a change: the anchor's and the change's own rounding (half a tick each), twelve
// rounded bit periods between the anchor and the last cell, and the rounded sample offset.
double RoundingSlack(std::int64_t frequency) {
  const double f = static_cast<double>(frequency);
  const auto residue = [&](double seconds) {
    const double ticks = seconds * f;
    return std::fabs(ticks - std::nearbyint(ticks));
  };
  const double offset = std::fmax(residue(kestrix::InSeconds(kestrix::kFirstSampleOffset)),
                                  residue(kestrix::InSeconds(kestrix::kSecondSampleOffset)));
  return (1 + 12 * residue(kPeriod) + offset) / f;
}

bool Guaranteed(const Point& point) {
  return WorstShift(point) + RoundingSlack(point.frequency) < kQuarter;
}

// The changes of a frame up to the middle of cell 13, the last change a reading needs: after
// it a 1 in bit 13 only ends its burst, which tells nothing more.
std::size_t NeededChanges(const kestrix::rc5::FrameBits& bits, std::size_t changes) {
  return bits[kestrix::rc5::kFrameBits - 1] ? changes - 1 : changes;
}

const char* SourceName(kestrix::FrameSource source) {
  switch (source) {
    case kestrix::FrameSource::FixedGrid:
      return "first reading";
    case kestrix::FrameSource::FittedGrid:
      return "second reading";
    default:
      return "none";
  }
}

// One reading's outcome in a line: its fault, word, and what it fitted.
void PrintOutcome(const char* name, const kestrix::ReadingOutcome& o, double nominal) {
  std::fprintf(stderr,
               "    %s: fault %d, word %s0x%04x, cell %d, at %.1f us, bit period %.1f ticks "
               "(%+.2f %%), lengthening %.1f ticks\n",
               name, static_cast<int>(o.fault), o.word ? "" : "(none) ", o.word ? *o.word : 0,
               o.cell, o.at / nominal * kPeriod * 1e6, o.bitPeriod,
               o.bitPeriod != 0 ? 100 * (o.bitPeriod / nominal - 1) : 0.0, o.lengthening);
}

// A frame ReadFrame did not read right, with everything needed to replay it.
void PrintFrame(kestrix::CodeWord sent, const kestrix::bench::Recording& recording,
                const kestrix::FrameReading& reading, std::size_t needed) {
  const kestrix::EdgeCapture& capture = recording.capture;
  const double nominal = static_cast<double>(capture.frequency) * kPeriod;
  std::fprintf(stderr, "  sent 0x%04x, dispatched %s0x%04x from the %s, clock error %+.2f %%", sent,
               reading.word ? "" : "(nothing) ", reading.word ? *reading.word : 0,
               SourceName(reading.source), 100 * reading.clockError);
  std::fprintf(stderr, ", changes held %zu of the %zu needed\n", recording.held, needed);
  PrintOutcome("first ", reading.fixed, nominal);
  PrintOutcome("second", reading.fitted, nominal);
  std::fprintf(stderr, "    capture: frequency %lld, start %lld, %d edges (ticks after start):",
               static_cast<long long>(capture.frequency), static_cast<long long>(capture.startTime),
               capture.edgeCount);
  for (int i = 0; i < capture.edgeCount; ++i) {
    std::fprintf(stderr, " %lld", static_cast<long long>(capture.edgeTimes[i] - capture.startTime));
  }
  std::fprintf(stderr, "\n");
}

Outcome Run(const Point& point, long frames, std::seed_seq& start, long show) {
  std::mt19937 random(start);
  constexpr int kKeys = sizeof(kestrix::kRemoteKeys) / sizeof(kestrix::kRemoteKeys[0]);
  std::uniform_int_distribution<int> pickKey(0, kKeys - 1);
  std::bernoulli_distribution pickToggle(0.5);
  Outcome outcome;
  for (long n = 0; n < frames; ++n) {
    const kestrix::CodeWord sent = kestrix::kRemoteKeys[pickKey(random)].word;
    const auto bits = kestrix::rc5::BitsForWord(sent, pickToggle(random));
    const auto changes = kestrix::rc5::DistortedChanges(bits, point.distortion, random);
    const auto clock = kestrix::bench::RandomClock(point.frequency, changes, random);
    const auto recording = kestrix::bench::Record(changes, clock);
    const bool cut = recording.held < NeededChanges(bits, changes.size());
    const auto decoded = kestrix::DecodeFrame(recording.capture);
    const auto reading = kestrix::ReadFrame(recording.capture);
    ++outcome.frames;
    outcome.fixed.Count(decoded, sent, cut);
    outcome.whole.Count(reading.word, sent, cut);
    if (reading.word != decoded) ++outcome.differ;
    if (reading.word && reading.source == kestrix::FrameSource::FittedGrid) ++outcome.fitted;
    if (show > 0 && reading.word != sent && !(cut && !reading.word)) {
      PrintFrame(sent, recording, reading, NeededChanges(bits, changes.size()));
      --show;
    }
  }
  return outcome;
}

// The most wrong words ReadFrame may give on a row held only to "not worse", and the most of them
// that may be keys of the table.
struct Ceiling {
  const char* table;  // the table's name, as --only takes it
  const char* row;    // the row's varied cells, ", " between them
  long wrong;
  long wrongKey;
};

// The rows held only to "not worse" that gave wrong words when the ceilings were set (10,000
// frames per row from random start 20240611, GCC 12 / libstdc++ on x86-64, as
// docs/performance.md prints them); every other such row has a ceiling of none. The counts hold
// for that run only: other frames per row or another random start are not checked against them.
constexpr long kCeilingFrames = kDefaultFrames;
constexpr std::uint32_t kCeilingStart = kDefaultStart;
constexpr Ceiling kCeilings[] = {
    // Per-edge timing error past its limit, 10 MHz counter.
    {"jitter", "235", 3, 0},
    {"jitter", "250", 4, 2},
    {"jitter", "300", 9, 2},
    {"jitter", "350", 25, 8},
    {"jitter", "400", 17, 5},
    {"jitter", "450", 22, 4},
    {"jitter", "500", 11, 2},
    {"jitter", "550", 6, 1},
    {"jitter", "600", 3, 1},
    // The same, 3,579,545 Hz counter.
    {"jitter-3.58", "250", 3, 0},
    {"jitter-3.58", "300", 11, 5},
    {"jitter-3.58", "350", 13, 7},
    {"jitter-3.58", "400", 17, 3},
    {"jitter-3.58", "450", 16, 3},
    {"jitter-3.58", "500", 16, 3},
    {"jitter-3.58", "550", 9, 1},
    {"jitter-3.58", "600", 7, 1},
    // 200 us of timing error with a clock error.
    {"combined", "200, -1.5 %", 3, 1},
    {"combined", "200, -1.0 %", 2, 1},
    {"combined", "200, +1.0 %", 2, 1},
    {"combined", "200, +1.5 %", 1, 0},
};

// What ReadFrame is held to on a row (see the top of the file); every row is held to NotWorse.
struct Targets {
  bool unchanged = false;          // word for word DecodeFrame's, every frame right
  bool allRight = false;           // every frame right
  bool windowOnly = false;         // no wrong word, nothing lost but to the window
  bool noWrong = false;            // no wrong word
  std::optional<Ceiling> ceiling;  // a row held only to NotWorse, in the run the ceilings fit
};

bool Within(double value, double low, double high) {
  constexpr double kSlack = 1e-9;
  return value >= low - kSlack && value <= high + kSlack;
}

Targets TargetsFor(const Point& point) {
  const Distortion& d = point.distortion;
  Targets targets;
  targets.unchanged = Guaranteed(point);
  const bool mild = Within(d.edgeJitter, 0, 100e-6) && Within(d.burstStretch, 0, 200e-6);
  targets.allRight = mild && Within(d.clockError, -0.10, 0.06);
  targets.windowOnly = mild && Within(d.clockError, 0.07, 0.10);
  targets.noWrong = d.edgeJitter == 0 && d.burstStretch == 0;
  return targets;
}

// The ceiling of a row held only to NotWorse: its entry in kCeilings, or for a row not listed
// there, no wrong word at all.
Ceiling CeilingFor(const char* table, const std::string& row) {
  for (const Ceiling& ceiling : kCeilings) {
    if (std::strcmp(ceiling.table, table) == 0 && row == ceiling.row) return ceiling;
  }
  return {table, "", 0, 0};
}

// The targets a row falls short of, in words; empty when it meets them all.
std::string Shortfalls(const Targets& targets, const Outcome& o) {
  std::string missed;
  const auto miss = [&](const char* what) {
    if (!missed.empty()) missed += ", ";
    missed += what;
  };
  if (targets.unchanged && (o.differ != 0 || o.fixed.right != o.frames)) miss("unchanged");
  if (targets.allRight && o.whole.right != o.frames) miss("all right");
  if (targets.windowOnly && (o.whole.wrong != 0 || o.whole.rejected != 0)) miss("window only");
  if (targets.noWrong && o.whole.wrong != 0) miss("no wrong word");
  if (o.whole.wrong > o.fixed.wrong) miss("not worse");
  if (targets.ceiling &&
      (o.whole.wrong > targets.ceiling->wrong || o.whole.wrongKey > targets.ceiling->wrongKey)) {
    miss(("at most " + std::to_string(targets.ceiling->wrong) + " wrong words, " +
          std::to_string(targets.ceiling->wrongKey) + " in key table")
             .c_str());
  }
  return missed;
}

// The strictest target of a row, for its "target" column.
const char* Strictest(const Targets& targets) {
  if (targets.unchanged) return "unchanged";
  if (targets.allRight) return "all right";
  if (targets.windowOnly) return "window only";
  if (targets.noWrong) return "no wrong word";
  return "not worse";
}

std::string Percent(long part, long whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * static_cast<double>(part) / whole);
  return text;
}

// "0" for none; otherwise the count and share, and how many are keys of the table, in bold,
// since a wrong word is never harmless.
std::string Wrong(const Tally& tally, long whole) {
  if (tally.wrong == 0) return "0";
  return "**" + std::to_string(tally.wrong) + " (" + Percent(tally.wrong, whole) + "); " +
         std::to_string(tally.wrongKey) + " in key table**";
}

std::string Signed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  if (value > 0) return std::string("+") + text;
  return text;
}

struct Table {
  const char* name;  // for --only
  std::string title;
  const char* note;
  std::vector<const char*> labels;  // the varied columns
  std::vector<std::pair<std::vector<std::string>, Point>> rows;
};

class Report {
 public:
  Report(long frames, std::uint32_t start, long show)
      : frames_(frames), seed_(start), show_(show) {}

  void Print(const Table& table, std::uint32_t number) {
    std::printf("### %s\n\n%s\n\n|", table.title.c_str(), table.note);
    for (const char* label : table.labels) std::printf(" %s |", label);
    std::printf(
        " guaranteed | DecodeFrame right | rejected | lost to window | wrong word | ReadFrame "
        "right | rejected | lost to window | wrong word | second reading | target |\n|");
    for (std::size_t i = 0; i < table.labels.size() + 11; ++i) std::printf("---|");
    std::printf("\n");
    std::uint32_t row = 0;
    for (const auto& [cells, point] : table.rows) {
      // Every row of every table has its own random start, so a table printed alone shows the same.
      std::seed_seq start{seed_, number, row++};
      if (show_ > 0) std::fprintf(stderr, "%s, row %u:\n", table.title.c_str(), row - 1);
      const Outcome o = Run(point, frames_, start, show_);
      std::string label;
      for (const auto& cell : cells) label += (label.empty() ? "" : ", ") + cell;
      Targets targets = TargetsFor(point);
      const bool notWorseOnly =
          !targets.unchanged && !targets.allRight && !targets.windowOnly && !targets.noWrong;
      if (notWorseOnly && frames_ == kCeilingFrames && seed_ == kCeilingStart) {
        targets.ceiling = CeilingFor(table.name, label);
      }
      const std::string missed = Shortfalls(targets, o);
      std::printf("|");
      for (const auto& cell : cells) std::printf(" %s |", cell.c_str());
      std::printf(" %s |", targets.unchanged ? "yes" : "no");
      for (const Tally* t : {&o.fixed, &o.whole}) {
        std::printf(" %s | %s | %s | %s |", Percent(t->right, o.frames).c_str(),
                    Percent(t->rejected, o.frames).c_str(), Percent(t->lost, o.frames).c_str(),
                    Wrong(*t, o.frames).c_str());
      }
      std::printf(" %s | %s |\n", Percent(o.fitted, o.frames).c_str(),
                  missed.empty() ? Strictest(targets) : ("**SHORT: " + missed + "**").c_str());
      if (!missed.empty()) {
        shortfalls_.push_back(
            table.title + ": " + label + ": " + missed + " (" + std::to_string(o.whole.right) +
            " right, " + std::to_string(o.whole.rejected) + " rejected, " +
            std::to_string(o.whole.lost) + " lost, " + std::to_string(o.whole.wrong) +
            " wrong against " + std::to_string(o.fixed.wrong) + " alone, " +
            std::to_string(o.differ) + " differ from DecodeFrame)");
      }
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  const std::vector<std::string>& Failures() const { return shortfalls_; }

 private:
  long frames_;
  std::uint32_t seed_;
  long show_;
  std::vector<std::string> shortfalls_;
};

std::string Micros(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds * 1e6);
  return text;
}

Table JitterSweep(std::int64_t frequency) {
  Table table{nullptr, {}, nullptr, {"+-e (us)"}, {}};
  table.name = frequency == kTenMegahertz ? "jitter" : "jitter-3.58";
  table.title = frequency == kTenMegahertz ? "Per-edge timing error, 10 MHz counter"
                                           : "Per-edge timing error, 3.579545 MHz counter";
  table.note =
      "Every recorded change moves by a uniform amount in [-e, +e]. Guaranteed below e = 222 us "
      "(2e against a quarter cell of 444.5 us), less the tick rounding.";
  std::vector<double> microseconds;
  for (int e = 0; e <= 600; e += 50) microseconds.push_back(e);
  for (double extra : {222.0, 235.0}) microseconds.push_back(extra);
  std::sort(microseconds.begin(), microseconds.end());
  for (double e : microseconds) {
    Point point;
    point.frequency = frequency;
    point.distortion.edgeJitter = e * 1e-6;
    table.rows.push_back({{Micros(point.distortion.edgeJitter)}, point});
  }
  return table;
}

Table ClockSweep() {
  Table table{"clock",
              "Remote clock error near the fixed sampling's limits, 10 MHz counter",
              "Every cell of the frame is longer (+) or shorter (-) by the given share. The last "
              "sample is 12.75 cells from the anchor: guaranteed from -1.92 % to +2.00 %, both "
              "ends excluded.",
              {"clock error"},
              {}};
  std::vector<double> percents;
  for (int i = -6; i <= 6; ++i) percents.push_back(0.5 * i);
  for (double extra : {-1.95, -1.9, 1.95, 2.0, 2.05}) percents.push_back(extra);
  std::sort(percents.begin(), percents.end());
  percents.erase(std::unique(percents.begin(), percents.end()), percents.end());
  for (double p : percents) {
    Point point;
    point.distortion.clockError = p / 100;
    table.rows.push_back({{Signed(p, "%.2f %%")}, point});
  }
  return table;
}

Table WideClockSweep() {
  Table table{"clock-wide",
              "Remote clock error from -12 % to +12 %, 10 MHz counter",
              "-5 % is a bit period 5 % short (a fast remote). Past about +8 % a frame's last "
              "cells can fall after the 25 ms window, depending on when in the first burst the "
              "window opens.",
              {"clock error"},
              {}};
  for (int p = -12; p <= 12; ++p) {
    Point point;
    point.distortion.clockError = p / 100.0;
    table.rows.push_back({{Signed(p, "%.0f %%")}, point});
  }
  return table;
}

Table CombinedGrid() {
  Table table{"combined",
              "Timing error and clock error together, 10 MHz counter",
              "Both eat into the same quarter-cell margin: guaranteed while 2e plus the clock "
              "drift of the last cell (12.5 or 13 times the error of one cell) stays below "
              "444.5 us.",
              {"+-e (us)", "clock error"},
              {}};
  for (double e : {50.0, 100.0, 150.0, 200.0}) {
    for (double p : {-1.5, -1.0, -0.5, 0.5, 1.0, 1.5}) {
      Point point;
      point.distortion.edgeJitter = e * 1e-6;
      point.distortion.clockError = p / 100;
      table.rows.push_back({{Micros(e * 1e-6), Signed(p, "%.1f %%")}, point});
    }
  }
  return table;
}

// Clock error with per-edge timing error, at one lengthening of the bursts.
Table ClockGrid(const char* name, double stretchMicros) {
  Table table{name, {}, nullptr, {"clock error", "+-e (us)"}, {}};
  table.title = "Clock error and timing error, bursts lengthened by " +
                Micros(stretchMicros * 1e-6) + " us, 10 MHz counter";
  table.note =
      "Real remotes run up to a few per cent fast; receivers lengthen bursts by up to "
      "about 150 us, and the capture loop adds its own timing error.";
  const int percents[] = {-12, -11, -10, -8, -6, -5, -4, -2, 0, 2, 4, 6, 7, 8, 9, 10, 11, 12};
  for (int p : percents) {
    for (double e : {0.0, 50.0, 100.0, 150.0}) {
      if (e == 0 && stretchMicros == 0) continue;  // the wide clock sweep
      Point point;
      point.distortion.clockError = p / 100.0;
      point.distortion.edgeJitter = e * 1e-6;
      point.distortion.burstStretch = stretchMicros * 1e-6;
      table.rows.push_back({{Signed(p, "%.0f %%"), Micros(e * 1e-6)}, point});
    }
  }
  return table;
}

Table StretchSweep() {
  Table table{"stretch",
              "Receiver pulse lengthening, 10 MHz counter",
              "Every burst ends late by the given time. The anchor (the first burst's end) moves "
              "with the burst ends, so only burst starts come closer to a sample: guaranteed "
              "below 444.5 us.",
              {"lengthening (us)"},
              {}};
  std::vector<double> microseconds;
  for (int s = 0; s <= 600; s += 50) microseconds.push_back(s);
  for (double extra : {425.0, 440.0}) microseconds.push_back(extra);
  std::sort(microseconds.begin(), microseconds.end());
  for (double s : microseconds) {
    Point point;
    point.distortion.burstStretch = s * 1e-6;
    table.rows.push_back({{Micros(s * 1e-6)}, point});
  }
  return table;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: decode_margins [--frames N (default %ld)] [--random-start S] "
               "[--only TABLE] [--show N]\n"
               "--show N prints to stderr, per row, up to N frames that ReadFrame did not read\n"
               "right (frames lost to the window left out), with their captures\n"
               "tables: jitter, jitter-3.58, clock, clock-wide, combined, clock-jitter, "
               "clock-100, clock-200, clock-250, stretch\n",
               kDefaultFrames);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long frames = kDefaultFrames;
  std::uint32_t start = kDefaultStart;
  const char* only = nullptr;
  long show = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--random-start") == 0 && i + 1 < argc) {
      start = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--show") == 0 && i + 1 < argc) {
      show = std::strtol(argv[++i], nullptr, 10);
    } else {
      Usage();
    }
  }
  if (frames < 1) Usage();

  // New tables go at the end, so that every table keeps its random start.
  const Table tables[] = {JitterSweep(kTenMegahertz),
                          JitterSweep(kAcpiTimer),
                          ClockSweep(),
                          CombinedGrid(),
                          StretchSweep(),
                          WideClockSweep(),
                          ClockGrid("clock-jitter", 0),
                          ClockGrid("clock-100", 100),
                          ClockGrid("clock-200", 200),
                          ClockGrid("clock-250", 250)};
  const auto chosen = [&](const Table& table) {
    return only == nullptr || std::strcmp(only, table.name) == 0;
  };
  if (std::none_of(std::begin(tables), std::end(tables), chosen)) Usage();

  std::printf(
      "Frames per row: %ld (random key-table words, random toggle bits), random start %u.\n\n",
      frames, start);
  if (frames != kCeilingFrames || start != kCeilingStart) {
    std::fprintf(stderr,
                 "decode_margins: the ceilings of wrong words hold for %ld frames per row from "
                 "random start %u; not checked\n",
                 kCeilingFrames, kCeilingStart);
  }
  Report report(frames, start, show);
  for (std::uint32_t i = 0; i < std::size(tables); ++i) {
    if (chosen(tables[i])) report.Print(tables[i], i);
  }
  if (!report.Failures().empty()) {
    std::printf("FAILED: ReadFrame falls short on %zu rows:\n", report.Failures().size());
    for (const auto& line : report.Failures()) std::printf("  %s\n", line.c_str());
    return 1;
  }
  return 0;
}
