// The plugin as the player and the card would use it: the simulated card's devices registered,
// a player window on the test thread, gen_kestrix.dll loaded through its export and started.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PlayerMessages.h"
#include "PlayerWindow.h"
#include "PluginLoader.h"
#include "Rc5Encoder.h"
#include "SimCard.h"

namespace kestrix::e2e {

using namespace std::chrono_literals;

// The full path of gen_kestrix.dll, which the build puts beside the test program.
std::string PluginPath();

// A message as the player must receive it (the answer is the player's business).
using Expected = testing_support::PlayerMessage;

std::vector<Expected> Received(const std::vector<simhost::ReceivedMessage>& log);

SimCardStats CardStats();

// Registers the devices for the test and removes them afterwards.
class CardDevices {
 public:
  explicit CardDevices(const std::vector<SimCardDevice>& devices);
  ~CardDevices();
};

inline const std::vector<SimCardDevice> kJustTheTuner = {{SIMCARD_TUNER_NAME, 0}};

// A held key's frames follow each other every 64 bit periods: the remote's figure, since the tests
// play the remote.
inline constexpr double kRepeatMs = rc5::kRepeatSeconds * 1000;

// What a session's presses cost: presses made again because the card blamed the machine for
// losing them, the card's verdicts on every frame the presses sent, and the card's deaf spells
// while the session pressed (the plugin's re-arm time). Held to bounds when the session ends.
struct PressCosts {
  // Presses (Press) and holds or taps (HeldKeys: only a hold with the right frames read in full
  // shows the press rules, so they are made again more often) that tests set out to make, and
  // the times they were made again.
  int presses = 0;
  int pressesAgain = 0;
  int holds = 0;
  int holdsAgain = 0;
  long verdicts[SIMCARD_FRAME_READ_IN_FULL + 1] = {};  // frames, by SIMCARD_FRAME_*
  LONG deafSpells = 0;
  LONGLONG deafUs = 0;

  long Frames() const;
  // Frames the card signalled to a live registration.
  long FramesHeard() const { return Frames() - verdicts[SIMCARD_FRAME_NOT_HEARD]; }
  // "3 not heard, 2 read late, 1 read with a gap, 40 read in full"
  std::string Mix() const;
};

class PluginSession {
 public:
  explicit PluginSession(const simhost::PlayerState& state = {});
  // Holds the session's press costs to their bounds (CheckCosts) when it pressed at all.
  ~PluginSession();

  simhost::PlayerWindow& Player() { return *player_; }
  simhost::LoadedPlugin& Plugin() { return *plugin_; }

  // Calls init; its result.
  int Start();
  // Calls quit and measures how long it took. An error box left open for kUnattendedBoxGrace
  // meanwhile is closed, and the test fails.
  std::chrono::milliseconds Quit();
  static constexpr std::chrono::milliseconds kUnattendedBoxGrace{5000};

  // Schedules a key's frames on the card (a held key: `frames` of them, one repeat period apart)
  // with the given toggle, the first 5 ms on, so that the worker takes the first for a new press:
  // when the worker may have made something of a frame of the same word and toggle (BroughtNothing
  // says it cannot of the others), it first waits, pumping, until kNewPressAfterMs has passed since
  // the last such frame, as a person pressing again would, and then for the worker to arm again.
  // Returns the first frame's tick. Any thread.
  LONGLONG Send(unsigned short word, bool toggle, int frames = 1);
  // Three repeat periods (341 ms): a press ends when no frame of it came for two repeat periods
  // and 10 ms at the remote's clock as the worker measured it, which it takes as at most 12 % slow
  // (2 x 113.778 ms x 1.12 + 10 ms = 265 ms).
  static constexpr double kNewPressAfterMs = 3 * kRepeatMs;

  // Presses a key on the remote as a person would: if the player got nothing within a moment,
  // presses again (flipping the toggle, as a new press does). The card tells why a press brought
  // nothing: one the machine lost (the frame came while no registration was live, or the busy
  // machine held the capture up) is pressed again freely; any other is the plugin's and counts in
  // PluginLosses (tests expect none) before it is pressed again. At most kMaxPresses presses, and
  // none once the session's time for pressing again is used up. Returns the messages of the press
  // that arrived, or nothing.
  std::optional<std::vector<Expected>> Press(unsigned short word, size_t expectedMessages);
  static constexpr int kMaxPresses = 400;

  // Presses again because the machine lost the press, and lost presses that were the plugin's.
  int Retries() const { return retries_; }
  int PluginLosses() const { return pluginLosses_; }
  // The card's reports of the frames of the last Press, in order.
  const std::vector<SimCardFrameReport>& LastPress() const { return lastPress_; }

  // --- Press costs. Press counts its own; tests that press otherwise count theirs here.

  // Presses, or holds and taps (`holds`), that a test set out to make, and the times it made
  // them again. Any thread.
  void CountPresses(int presses, int again);
  void CountHolds(int holds, int again);
  // A frame a press sent, by the card's final report on it. Any thread.
  void CountFrame(const SimCardFrameReport& report);

  // While it lives, the card's deaf spells count as the session's: created once the worker
  // listens (it waits for that, pumping, at most 5 s), so that a spell under way, which may be a
  // fault's, is left out. On the thread that pumps the player's window.
  class Listening {
   public:
    explicit Listening(PluginSession& session);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    PluginSession& session_;
    SimCardStats before_;
  };

  PressCosts Costs() const;
  // Checks the costs against the bounds below and prints them; on failure with the mix of
  // verdicts. The destructor calls it when the session pressed.
  void CheckCosts() const;

  // The bounds. Measured per session on this 2-core VM under Wine, with the worst session of each
  // kind: quiet (a niced build alongside), presses made again 107 for 54 presses and 19 for 18
  // (one to two a press), 10 for 2 in a small session; holds and taps 8 for 13; mean deaf spell 0.6
  // to 1.2 ms, 2.6 ms over 31 spells once; frames read late at most 2 in a session. One core kept
  // busy by a spin loop: 12 for 54, 3 for 2, taps 4 for 13, mean deaf spell up to 1.2 ms, read
  // late 4 of 66 heard; with a niced build on both cores, read late 9 of 28 heard. The machine's
  // losses come in bad patches of a second or two, which is what the floors cover. Each bound
  // leaves one and a half to three times the worst seen. With both cores taken by other work,
  // sessions made 180 presses again for 54 and 198 for 3: beyond anything worth asserting, and
  // beyond what a person would put up with too.
  //
  // Presses, and holds or taps, made again for each one; a session of few may make kLeastAgain.
  static constexpr double kPressesAgainPerPress = 3.0;
  static constexpr double kHoldsAgainPerHold = 3.0;
  static constexpr int kLeastAgain = 20;
  // The mean deaf spell, from giving back a registration to the next: the plugin's re-arm time,
  // whose spread alone is the machine's. A worker that waited a few milliseconds more before it
  // listened again fails it.
  static constexpr double kMostMeanDeafUs = 5000;
  // A stall of the machine's that one deaf spell of a session may hold beyond that mean.
  static constexpr double kOneStallUs = 20000;
  // Frames read late, a share of the frames heard; a session of few frames may have
  // kLeastReadLate. A worker that starts reading late reads every frame late.
  static constexpr double kMostReadLateShare = 0.5;
  static constexpr int kLeastReadLate = 10;

  // The remote that presses: frames from now on are played with this distortion (clock error,
  // jitter, stretched bursts); the card's devices going away resets it.
  void SetRemote(const SimCardDistortion& remote);

 private:
  // Press's attempts, its frames' reports going to lastPress_.
  std::optional<std::vector<Expected>> PressAgainUntilAnswered(unsigned short word,
                                                               size_t expectedMessages);

  std::unique_ptr<simhost::PlayerWindow> player_;
  std::unique_ptr<simhost::LoadedPlugin> plugin_;
  bool started_ = false;
  bool quit_ = false;
  bool toggle_ = false;
  // The frames Send scheduled lately, by word and toggle (word * 2 + toggle).
  struct Sent {
    LONGLONG first;
    int frames;
  };
  std::mutex sendMutex_;
  std::map<unsigned, std::vector<Sent>> sent_;
  int retries_ = 0;
  int pluginLosses_ = 0;
  std::vector<SimCardFrameReport> lastPress_;
  mutable std::mutex costsMutex_;
  PressCosts costs_;
  // Pressing again for the machine stops here: a plugin that keeps losing presses in ways the card
  // blames on the machine still ends the test in time.
  std::chrono::steady_clock::time_point retryDeadline_;
};

// Whether the frame whose first burst starts at tick has been played, and the capture of a worker
// that woke for it in time is over: 30 ms on (the frame lasts 24 ms, the capture window 25 ms
// from a read in its first burst). Until then the card is best left alone: every line read of the
// worker takes the card's lock, and a contended lock costs a trip through the Wine server, a gap
// in the worker's reads that the card rightly blames on the machine.
bool CaptureOver(LONGLONG tick);

// Whether the worker's first read after the card's signal (its gate read) came in the first burst.
bool ReadInFirstBurst(const SimCardFrameReport& report);

// Whether the worker cannot have made anything of the frame, by the card's report: the card
// signalled it to no live registration, or it was read late without a read in its first burst,
// which every capture begins in.
bool BroughtNothing(const SimCardFrameReport& report);

// The card's final report of a frame: waits until it is played out and read (or not). A report
// that is still pending after a few seconds comes back pending.
SimCardFrameReport FinalReport(LONGLONG tick);

// Waits, pumping this thread, until the worker arms a cycle after the present one: whatever it
// dispatched before has reached the player then. False when it did not within 5 s.
bool WorkerArmedAgain();

// "read in full", "not heard" ...: a verdict as a person reads it.
const char* VerdictText(long verdict);

// Prints the card's verdict on a frame and the line answers that changed around it, as a capture
// would have recorded them: what to replay when a press was lost.
void PrintFrame(LONGLONG tick, const SimCardFrameReport& report);

// The process's open handles of one kernel object type ("Event", "Key", ...), found by asking
// every handle value up to well past the highest one in use.
int CountHandles(const wchar_t* type);

}  // namespace kestrix::e2e
