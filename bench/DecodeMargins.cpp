// decode_margins: how much timing distortion the frame decoder takes before it stops reading the
// remote's frames right. For each sweep point it sends random key-table words with random toggle
// bits through the RC-5 transmitter with the point's distortion, records them the way the
// receiver worker does and decodes them, then prints Markdown tables of the outcomes: decoded
// right, rejected (harmless: the press is lost) and decoded to a wrong word (harmful when that
// word is a key of the table, since the player then does something the user did not ask for).
//
// The "guaranteed" column is worked out from the sampling scheme alone. Samples sit a quarter
// cell (P/4 = 444.5 us) from the nearest ideal change. The anchor is itself a recorded change, so
// jitter of +-e can move a change by 2e against the sampling grid; a clock error d moves the last
// samples by 12.5 d P (slow remote) or 13 |d| P (fast remote); lengthened bursts move the anchor
// and every burst end together, so only burst starts come closer, by the lengthening. A point is
// guaranteed when the sum of these plus the worst tick rounding stays below P/4.
//
// Exits with 1 when a guaranteed point decodes anything wrong or rejects anything.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FrameDecoder.h"
#include "Rc5Encoder.h"
#include "RemoteCommands.h"
#include "WorkerCapture.h"

namespace {

using kestrix::rc5::Distortion;

constexpr double kPeriod = kestrix::rc5::kBitPeriodSeconds;
constexpr double kQuarter = kPeriod / 4;
constexpr std::int64_t kTenMegahertz = 10000000;
constexpr std::int64_t kAcpiTimer = 3579545;

struct Point {
  Distortion distortion;
  std::int64_t frequency = kTenMegahertz;
};

struct Outcome {
  long frames = 0;
  long right = 0;
  long rejected = 0;
  long wrong = 0;
  long wrongKey = 0;  // wrong words that are in the key table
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
  const double offset = std::fmax(residue(0.0004445), residue(0.0013335));
  return (1 + 12 * residue(kPeriod) + offset) / f;
}

bool Guaranteed(const Point& point) {
  return WorstShift(point) + RoundingSlack(point.frequency) < kQuarter;
}

Outcome Run(const Point& point, long frames, std::seed_seq& start) {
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
    const auto capture = kestrix::bench::RecordCapture(changes, clock);
    const auto decoded = kestrix::DecodeFrame(capture);
    ++outcome.frames;
    if (!decoded) {
      ++outcome.rejected;
    } else if (*decoded == sent) {
      ++outcome.right;
    } else {
      ++outcome.wrong;
      if (kestrix::LookupAction(*decoded)) ++outcome.wrongKey;
    }
  }
  return outcome;
}

std::string Percent(long part, long whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * static_cast<double>(part) / whole);
  return text;
}

// "0" for none; otherwise the count and share, in bold, since a wrong word is never harmless.
std::string Wrong(long part, long whole) {
  if (part == 0) return "0";
  return "**" + std::to_string(part) + " (" + Percent(part, whole) + ")**";
}

std::string Signed(double value, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  if (value > 0) return std::string("+") + text;
  return text;
}

struct Table {
  const char* name;  // for --only
  const char* title;
  const char* note;
  std::vector<const char*> labels;  // the varied columns
  std::vector<std::pair<std::vector<std::string>, Point>> rows;
};

class Report {
 public:
  Report(long frames, std::uint32_t start) : frames_(frames), seed_(start) {}

  void Print(const Table& table, std::uint32_t number) {
    std::printf("### %s\n\n%s\n\n|", table.title, table.note);
    for (const char* label : table.labels) std::printf(" %s |", label);
    std::printf(" guaranteed | right | rejected | wrong word | wrong word in key table |\n|");
    for (std::size_t i = 0; i < table.labels.size() + 5; ++i) std::printf("---|");
    std::printf("\n");
    std::uint32_t row = 0;
    for (const auto& [cells, point] : table.rows) {
      // Every row of every table has its own random start, so a table printed alone shows the same.
      std::seed_seq start{seed_, number, row++};
      const Outcome o = Run(point, frames_, start);
      const bool guaranteed = Guaranteed(point);
      if (guaranteed && o.right != o.frames) failed_ = true;
      std::printf("|");
      for (const auto& cell : cells) std::printf(" %s |", cell.c_str());
      std::printf(" %s | %s | %s | %s | %s |\n", guaranteed ? "yes" : "no",
                  Percent(o.right, o.frames).c_str(), Percent(o.rejected, o.frames).c_str(),
                  Wrong(o.wrong, o.frames).c_str(), Wrong(o.wrongKey, o.frames).c_str());
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  bool Failed() const { return failed_; }

 private:
  long frames_;
  std::uint32_t seed_;
  bool failed_ = false;
};

std::string Micros(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", seconds * 1e6);
  return text;
}

Table JitterSweep(std::int64_t frequency) {
  Table table{nullptr, nullptr, nullptr, {"+-e (us)"}, {}};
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
              "Remote clock error, 10 MHz counter",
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
               "usage: decode_margins [--frames N (default 10000)] [--random-start S] [--only TABLE]\n"
               "tables: jitter, jitter-3.58, clock, combined, stretch\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 10000;
  std::uint32_t start = 20240611;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--random-start") == 0 && i + 1 < argc) {
      start = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      Usage();
    }
  }
  if (frames < 1) Usage();

  const Table tables[] = {JitterSweep(kTenMegahertz), JitterSweep(kAcpiTimer), ClockSweep(),
                          CombinedGrid(), StretchSweep()};
  const auto chosen = [&](const Table& table) {
    return only == nullptr || std::strcmp(only, table.name) == 0;
  };
  if (std::none_of(std::begin(tables), std::end(tables), chosen)) Usage();

  std::printf("Frames per row: %ld (random key-table words, random toggle bits), random start %u.\n\n",
              frames, start);
  Report report(frames, start);
  for (std::uint32_t i = 0; i < std::size(tables); ++i) {
    if (chosen(tables[i])) report.Print(tables[i], i);
  }
  if (report.Failed()) {
    std::printf("FAILED: a guaranteed row did not decode every frame right.\n");
    return 1;
  }
  return 0;
}
