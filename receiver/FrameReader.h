// Turns one capture into the word the worker dispatches, for remotes whose clock is off and
// receivers that lengthen bursts.
//
// The first reading is DecodeFrame's fixed sampling at the nominal bit period. A word is only
// dispatched when the capture's own changes agree with the frame it stands for: the grid of the
// candidate frame's burst starts is fitted to the recorded burst starts by least squares, and
// every burst start (and, with the lengthening fitted, every burst end) on either side must have
// its counterpart within a quarter of the fitted bit period. When the first reading yields
// nothing, is not confirmed, or is confirmed with changes well off its frame (a fit at a wrong
// period can absorb last cells read a half-bit late), the second reading fits the remote's bit
// period and phase from the recorded burst starts alone, samples the cells again on that grid
// and is confirmed the same way; of two confirmed readings, the closer fit is dispatched. A frame
// on the remote's own grid that cannot be dispatched (the window closed before its last cells,
// or its period is not RC-5's) is confirmed as far as the window goes all the same: when it fits
// the changes closer than a first reading well off its frame, and that frame disagrees with the
// changes on the remote's grid, nothing is dispatched.
//
// Glitches: two changes less than a sixteenth of the nominal bit period apart (about 111 us) are
// a spike on the line, not part of the frame; the confirmation and the second reading drop both.
// The first reading samples the capture as recorded, glitches included.
#pragma once

#include <cstdint>
#include <optional>

#include "FrameDecoder.h"
#include "Ticks.h"

namespace kestrix {

// Fitted bit periods further than this from the nominal 1.778 ms are not RC-5.
inline constexpr double kMaxClockError = 0.12;

// How closely the line must have been read for a word to be trusted, as shares of the frame's bit
// period at the remote's measured clock. A change recorded a quarter bit period late can cross a
// sampling point, and a busy machine that stops reading for that long, or a few times nearly that
// long, can make a frame read as another key's. So a word is dropped when a recorded change's span
// (EdgeCapture::longestSpan) exceeds 3/16 of the bit period (333 us at the standard clock), or
// when a gap between reads that could hide part of the frame (EdgeCapture::longestGap) exceeds a
// quarter (444 us): a gap that long can hide a whole burst or pause, which the second reading's
// steps of up to four half-bits could absorb. Those are the gaps before the last recorded change,
// and those that begin within kGapHorizon after it: a gap there can hide the frame's last bursts,
// and the frame without them can read as another word. The gap of the window's final read (the
// one stamped past the window's end) counts up to the window's end, or whole when that read
// recorded the last change.
inline constexpr double kLongestSpan = 3.0 / 16;
inline constexpr double kLongestGap = 1.0 / 4;

// How long after the last recorded change's stamp a gap that begins still counts, in nominal bit
// periods (the worker measures it while reading, before any clock is known). When the last change
// ends a burst, the frame's next burst starts within one bit period of it (a pause is half a bit
// period or a whole one), at most 1.12 nominal ones for the slowest remote read (kMaxClockError);
// when it starts one, the burst ends within one bit period plus the receiver's lengthening (up to
// about 150 us). A gap that hides either begins before it, and the change's stamp is never earlier
// than the change. The rest, 0.13 bit periods (231 us), is margin.
inline constexpr double kGapHorizon = 1.25;
static_assert((kGapHorizon - (1 + kMaxClockError)) * InSeconds(kBitPeriod) > 150e-6,
              "the horizon reaches the slowest remote's next change, lengthening included");

// Which reading produced the dispatched word.
enum class FrameSource : std::uint8_t {
  None,        // nothing is dispatched
  FixedGrid,   // the first reading: sampled at the nominal bit period from the anchor
  FittedGrid,  // the second reading: sampled at the remote's own fitted bit period
};

// Why a reading gave no word to dispatch.
enum class ReadingFault : std::uint8_t {
  None,             // read and confirmed
  NotTried,         // the reading was not needed (or the capture holds nothing to read)
  BadCell,          // cell `cell` has its burst in neither half or in both
  UnexpectedBurst,  // a burst starts at `at` where the frame has none
  MissingBurst,     // the frame has a burst starting at `at` that was not recorded
  UnexpectedEnd,    // a burst ends at `at` where the frame has no burst end
  MissingEnd,       // the frame has a burst ending at `at` that was not recorded
  PeriodNotRc5,     // the fitted bit period is more than kMaxClockError off the nominal one
  NoGrid,           // the burst starts fit no bit period of RC-5 (too few, or irregular)
};

// What one reading made of the capture, and why it gave no word when it gave none.
struct ReadingOutcome {
  ReadingFault fault = ReadingFault::NotTried;
  std::optional<CodeWord> word;  // the sampled word (toggle bit cleared), confirmed or not
  int cell = 0;                  // BadCell: the first cell (1..13) that could not be read
  int levels = 0;                // BadCell: the level both samples found (0 no burst, 1 burst)
  double at = 0;                 // the change a fault is about, in ticks after the start time
  int toggle = 0;                // the toggle bit sampled with the word
  double bitPeriod = 0;          // the fitted bit period in ticks; 0 when none was fitted
  double lengthening = 0;        // the fitted burst lengthening in ticks
  // How far the recorded changes lie from the confirmed frame on its fitted grid: their root
  // mean square distance, in ticks. A frame read right is off by the receiver's jitter only.
  double misfit = 0;
};

// What the worker does with a capture: the word to dispatch (if any), where it came from, and
// both readings' outcomes, so that the diagnostic can tell exactly what the worker decided.
struct FrameReading {
  std::optional<CodeWord> word;
  FrameSource source = FrameSource::None;
  ReadingOutcome fixed;  // the first reading
  // The second reading: NotTried when the first was confirmed with its changes close to its
  // frame; tried otherwise, and its word taken when it is confirmed and fits them closer.
  ReadingOutcome fitted;
  // The remote's clock error as a share of the nominal bit period (-0.05: 5 % short, a fast
  // remote), from the reading that gave the word, or else from the last fit made; 0 when none.
  double clockError = 0;
  // The toggle bit of the frame that gave the word (or the dropped word).
  int toggle = 0;
  // A reading gave a word, but the line was not read closely enough for it (kLongestGap,
  // kLongestSpan at the frame's measured clock): the word is dropped and kept here.
  bool gapTooLong = false;
  bool spanTooLong = false;
  std::optional<CodeWord> dropped;
};

// Reads a capture as the worker does before dispatching: a word read from a capture whose line
// was not read closely enough is dropped (kLongestSpan, kLongestGap). Allocates nothing.
FrameReading ReadFrame(const EdgeCapture& capture);

}  // namespace kestrix
