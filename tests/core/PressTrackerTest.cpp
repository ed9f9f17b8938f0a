#include "PressTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "CaseNames.h"
#include "ExpectedKeys.h"
#include "Rc5Encoder.h"

namespace kestrix {
namespace {

constexpr std::int64_t kFrequency = 10000000;
// A remote repeats a held key's frame every 64 bit periods: 113.778 ms at the standard clock (the
// remote's figure: the cases play the remote).
constexpr double kRepeatMs = rc5::kRepeatSeconds * 1000;

// Keys of the remote by what they do, each the first key of its action in the expected key table:
// volume up and forward 5 s repeat while held; next, play/pause, stop, play and previous act once
// per press.
using testing_support::FirstKeyOf;
const CodeWord kVolumeUp = FirstKeyOf("volume up").word;
const CodeWord kVolumeDown = FirstKeyOf("volume down").word;
const CodeWord kBack = FirstKeyOf("back 5 seconds").word;
const CodeWord kForward = FirstKeyOf("forward 5 seconds").word;
const CodeWord kNext = FirstKeyOf("next entry").word;
const CodeWord kPrevious = FirstKeyOf("previous entry").word;
const CodeWord kStop = FirstKeyOf("stop").word;
const CodeWord kPlayOrPause = FirstKeyOf("play or pause").word;
const CodeWord kPlay = FirstKeyOf("play").word;
constexpr CodeWord kNotAKey = 0x3002;  // address 0, command 0

// How the reader came out of one frame.
enum class Read {
  Word,         // read and confirmed: the word to dispatch
  Dropped,      // read, then dropped for a long gap between reads
  Unconfirmed,  // sampled, but not confirmed
};

struct Frame {
  CodeWord word;
  int toggle;
  double ms;  // the frame's anchor, from the first frame of the case
  Read read = Read::Word;
};

// A key held for `frames` frames from `startMs`, one repeat period of a remote `clockPercent` off
// apart, leaving out the frames numbered in `lost` (0 is the first).
std::vector<Frame> Held(CodeWord word, int toggle, int frames, double clockPercent = 0,
                        double startMs = 0, std::set<int> lost = {}) {
  std::vector<Frame> held;
  for (int n = 0; n < frames; ++n) {
    if (lost.count(n) == 0) {
      held.push_back({word, toggle, startMs + n * kRepeatMs * (1 + clockPercent / 100)});
    }
  }
  return held;
}

std::vector<Frame> Then(std::vector<Frame> first, const std::vector<Frame>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct PressCase {
  const char* name;
  double clockPercent;  // the remote's clock, as the reader measured it
  std::vector<Frame> frames;
  std::vector<CodeWord> acted;  // the words carried out, in order
  std::int64_t origin = 3600 * kFrequency;
};

void PrintTo(const PressCase& c, std::ostream* out) { *out << c.name; }

FrameReading ReadingOf(const Frame& frame, double clockPercent) {
  FrameReading reading;
  reading.clockError = clockPercent / 100;
  reading.toggle = frame.toggle;
  switch (frame.read) {
    case Read::Word:
      reading.word = frame.word;
      reading.source = FrameSource::FixedGrid;
      reading.fixed.fault = ReadingFault::None;
      reading.fixed.word = frame.word;
      reading.fixed.toggle = frame.toggle;
      break;
    case Read::Dropped:
      reading.dropped = frame.word;
      reading.gapTooLong = true;
      break;
    case Read::Unconfirmed:
      reading.fixed.fault = ReadingFault::UnexpectedBurst;
      reading.fixed.word = frame.word;
      reading.fixed.toggle = frame.toggle;
      break;
  }
  return reading;
}

class PressTest : public testing::TestWithParam<PressCase> {};

// Frame sequences and the actions they carry out. A frame starts a new press when its word or
// toggle differs from the press's, or when it comes more than two repeat periods (at the measured
// clock) plus 10 ms after the press's previous frame: 237.6 ms at the standard clock. Actions that
// repeat act again on frames from 3.5 repeat periods after the press's first frame (398.3 ms): the
// fourth repeat, at 455.1 ms, is the first.
TEST_P(PressTest, EachPressActsOnceAndHeldKeysRepeatOnlyWhatRepeats) {
  const PressCase& c = GetParam();
  PressTracker presses;
  std::vector<CodeWord> acted;
  for (const Frame& frame : c.frames) {
    const std::int64_t tick = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(c.origin) +
        static_cast<std::uint64_t>(std::llround(frame.ms * kFrequency / 1000)));
    const FrameReading reading = ReadingOf(frame, c.clockPercent);
    const PressDecision decision = presses.Judge(reading, tick, kFrequency);
    if (decision.Acts()) {
      ASSERT_TRUE(reading.word) << "acts on a frame without a word at " << frame.ms << " ms";
      acted.push_back(*reading.word);
    }
  }
  EXPECT_EQ(acted, c.acted);
}

// 2 s of a held key: 18 frames, at 0 to 1934 ms.
constexpr int kTwoSeconds = 18;

INSTANTIATE_TEST_SUITE_P(
    Sequences, PressTest,
    testing::Values(
        // A tap longer than one repeat period: two frames with one toggle, one action.
        PressCase{"TapVolumeUp", 0, Held(kVolumeUp, 0, 2), {kVolumeUp}},
        PressCase{"TapVolumeDown", 0, Held(kVolumeDown, 1, 2), {kVolumeDown}},
        PressCase{"TapBack", 0, Held(kBack, 0, 2), {kBack}},
        PressCase{"TapForward", 0, Held(kForward, 1, 2), {kForward}},
        PressCase{"TapNext", 0, Held(kNext, 0, 2), {kNext}},
        PressCase{"TapPrevious", 0, Held(kPrevious, 1, 2), {kPrevious}},
        PressCase{"TapStop", 0, Held(kStop, 0, 2), {kStop}},
        PressCase{"TapPlayOrPause", 0, Held(kPlayOrPause, 1, 2), {kPlayOrPause}},
        PressCase{"TapPlay", 0, Held(kPlay, 0, 2), {kPlay}},
        // Volume acts on the first frame and again from the fourth repeat on: frames 0 and 4..17.
        PressCase{"HoldVolumeTwoSeconds", 0, Held(kVolumeUp, 1, kTwoSeconds),
                  std::vector<CodeWord>(15, kVolumeUp)},
        PressCase{"HoldNextTwoSeconds", 0, Held(kNext, 1, kTwoSeconds), {kNext}},
        PressCase{
            "HoldPlayOrPauseTwoSeconds", 0, Held(kPlayOrPause, 0, kTwoSeconds), {kPlayOrPause}},
        // One lost frame leaves 227.6 ms between frames: one press. Two leave 341.3 ms: two.
        PressCase{"HoldNextOneFrameLost", 0, Held(kNext, 0, 5, 0, 0, {2}), {kNext}},
        PressCase{"HoldNextTwoFramesLost", 0, Held(kNext, 0, 5, 0, 0, {2, 3}), {kNext, kNext}},
        PressCase{"HoldVolumeOneFrameLost",
                  0,
                  Held(kVolumeUp, 0, 6, 0, 0, {2}),
                  {kVolumeUp, kVolumeUp, kVolumeUp}},
        PressCase{"HoldVolumeTwoFramesLost",
                  0,
                  Held(kVolumeUp, 0, 6, 0, 0, {1, 2}),
                  {kVolumeUp, kVolumeUp}},
        // At the standard clock a press ends 237.584 ms after its last frame (2 x 64 bit periods
        // + 10 ms) and volume repeats from 398.272 ms (3.5 x 64 bit periods) on, both inclusive.
        PressCase{"AFrameJustAtThePressLimitContinuesIt",
                  0,
                  {{kNext, 0, 0}, {kNext, 0, 237.584}},
                  {kNext}},
        PressCase{"AFrameJustPastThePressLimitStartsAnother",
                  0,
                  {{kNext, 0, 0}, {kNext, 0, 237.5841}},
                  {kNext, kNext}},
        PressCase{
            "VolumeRepeatsJustAtTheDelay",
            0,
            {{kVolumeUp, 0, 0}, {kVolumeUp, 0, 150}, {kVolumeUp, 0, 300}, {kVolumeUp, 0, 398.272}},
            {kVolumeUp, kVolumeUp}},
        PressCase{
            "VolumeWaitsJustBeforeTheDelay",
            0,
            {{kVolumeUp, 0, 0}, {kVolumeUp, 0, 150}, {kVolumeUp, 0, 300}, {kVolumeUp, 0, 398.2719}},
            {kVolumeUp}},
        // A new press flips the toggle bit, however soon it comes.
        PressCase{
            "TwoTapsTogglesFlipped150MsApart", 0, {{kNext, 0, 0}, {kNext, 1, 150}}, {kNext, kNext}},
        PressCase{"TwoTapsOfVolumeTogglesFlipped",
                  0,
                  {{kVolumeUp, 0, 0}, {kVolumeUp, 1, 120}},
                  {kVolumeUp, kVolumeUp}},
        // A remote that never flips its toggle bit: the key was up for 586 ms between the taps.
        PressCase{"NeverFlipsItsToggleTapped700MsApart",
                  0,
                  Then(Held(kNext, 0, 2), Held(kNext, 0, 2, 0, 700)),
                  {kNext, kNext}},
        PressCase{"NeverFlipsItsToggleVolumeTapped700MsApart",
                  0,
                  Then(Held(kVolumeDown, 1, 2), Held(kVolumeDown, 1, 2, 0, 700)),
                  {kVolumeDown, kVolumeDown}},
        // Another key during a hold ends it; the first key's frames after it are a new press,
        // which does not repeat until its own fourth repeat.
        PressCase{"AnotherKeyDuringAHold",
                  0,
                  Then(Then(Held(kVolumeUp, 0, 3), {{kNext, 0, 3 * kRepeatMs}}),
                       Held(kVolumeUp, 0, 4, 0, 4 * kRepeatMs)),
                  {kVolumeUp, kNext, kVolumeUp}},
        // Frames the reader dropped, or read without confirming, show the key still held.
        PressCase{"DroppedFramesInsideAHoldKeepItOnePress",
                  0,
                  {{kNext, 1, 0},
                   {kNext, 1, kRepeatMs},
                   {kNext, 1, 2 * kRepeatMs, Read::Dropped},
                   {kNext, 1, 3 * kRepeatMs, Read::Unconfirmed},
                   {kNext, 1, 4 * kRepeatMs}},
                  {kNext}},
        PressCase{"ADroppedFrameNeverActs",
                  0,
                  {{kVolumeUp, 0, 0},
                   {kVolumeUp, 0, 1 * kRepeatMs},
                   {kVolumeUp, 0, 2 * kRepeatMs},
                   {kVolumeUp, 0, 3 * kRepeatMs},
                   {kVolumeUp, 0, 4 * kRepeatMs, Read::Dropped},
                   {kVolumeUp, 0, 5 * kRepeatMs}},
                  {kVolumeUp, kVolumeUp}},
        // A dropped frame of another key, or with the other toggle, keeps nothing alive.
        PressCase{"ADroppedFrameOfAnotherPressKeepsNothing",
                  0,
                  {{kNext, 0, 0},
                   {kNext, 1, 1 * kRepeatMs, Read::Dropped},
                   {kVolumeUp, 0, 2 * kRepeatMs, Read::Dropped},
                   {kNext, 0, 3 * kRepeatMs}},
                  {kNext, kNext}},
        // A word outside the keymap ends the press.
        PressCase{"AWordOutsideTheKeymapEndsThePress",
                  0,
                  Then(Then(Held(kNext, 0, 2), {{kNotAKey, 0, 2 * kRepeatMs}}),
                       {{kNext, 0, 3 * kRepeatMs}}),
                  {kNext, kNext}},
        // Remotes 10 % slow and fast: at the measured clock one lost frame keeps the press (250.3
        // and 204.8 ms between frames, limits 260.3 and 214.8 ms), two do not (375.5, 307.2 ms),
        // and volume repeats from the fourth repeat (500.6 and 409.6 ms; delays 438.1, 358.4 ms).
        PressCase{"SlowRemoteOneFrameLost", 10, Held(kNext, 0, 5, 10, 0, {2}), {kNext}},
        PressCase{"SlowRemoteTwoFramesLost", 10, Held(kNext, 0, 5, 10, 0, {2, 3}), {kNext, kNext}},
        PressCase{"SlowRemoteHoldsVolume",
                  10,
                  Held(kVolumeUp, 1, 6, 10),
                  {kVolumeUp, kVolumeUp, kVolumeUp}},
        PressCase{"FastRemoteOneFrameLost", -10, Held(kNext, 0, 5, -10, 0, {2}), {kNext}},
        PressCase{
            "FastRemoteTwoFramesLost", -10, Held(kNext, 0, 5, -10, 0, {2, 3}), {kNext, kNext}},
        PressCase{"FastRemoteHoldsVolume",
                  -10,
                  Held(kVolumeUp, 1, 6, -10),
                  {kVolumeUp, kVolumeUp, kVolumeUp}},
        // The counter next to its largest value, and past it.
        PressCase{"NearTheCountersWrap",
                  0,
                  Then(Held(kVolumeUp, 0, 6), Held(kNext, 0, 2, 0, 1000)),
                  {kVolumeUp, kVolumeUp, kVolumeUp, kNext},
                  std::numeric_limits<std::int64_t>::max() - 2 * kFrequency},
        PressCase{"AcrossTheCountersWrap",
                  0,
                  Then(Held(kVolumeUp, 0, 6), Held(kNext, 0, 2, 0, 1000)),
                  {kVolumeUp, kVolumeUp, kVolumeUp, kNext},
                  std::numeric_limits<std::int64_t>::max() - kFrequency / 4}),
    testing_support::ByCaseName());

// What the diagnostic prints comes from the decision: the press's action, how long it has been
// held and when a repeating action acts again.
TEST(PressTrackerTest, TheDecisionSaysHowLongTheKeyHasBeenHeld) {
  PressTracker presses;
  const std::int64_t origin = 3600 * kFrequency;
  const auto judge = [&](CodeWord word, double ms) {
    return presses.Judge(ReadingOf({word, 0, ms}, 0), origin + std::llround(ms * kFrequency / 1000),
                         kFrequency);
  };
  const PressDecision start = judge(kVolumeUp, 0);
  EXPECT_EQ(start.step, PressStep::NewPress);
  ASSERT_NE(start.action, nullptr);
  EXPECT_STREQ(start.action->name, "volume up");
  judge(kVolumeUp, kRepeatMs);
  const PressDecision repeat = judge(kVolumeUp, 2 * kRepeatMs);
  EXPECT_EQ(repeat.step, PressStep::HeldTooSoon);
  EXPECT_NEAR(repeat.heldSeconds, 0.227556, 1e-6);
  // 3.5 repeat periods of 64 bit periods, written out by hand: the expectation.
  EXPECT_NEAR(repeat.repeatsFromSeconds, 3.5 * 64 * 0.001778, 1e-9);

  const PressDecision next =
      presses.Judge(ReadingOf({kNext, 0, 0}, 0), origin + kFrequency, kFrequency);
  EXPECT_EQ(next.step, PressStep::NewPress);
  const PressDecision nextHeld =
      presses.Judge(ReadingOf({kNext, 0, 0}, 0), origin + kFrequency + kFrequency / 10, kFrequency);
  EXPECT_EQ(nextHeld.step, PressStep::HeldOnce);
  EXPECT_EQ(nextHeld.repeatsFromSeconds, 0);
  const PressDecision nothing = presses.Judge(FrameReading{}, origin + 2 * kFrequency, kFrequency);
  EXPECT_EQ(nothing.step, PressStep::None);
  EXPECT_FALSE(nothing.Acts());
}

}  // namespace
}  // namespace kestrix
