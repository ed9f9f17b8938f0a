#include "VirtualRemote.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "MessagePump.h"
#include "PressTracker.h"
#include "Rc5Encoder.h"
#include "SimCard.h"
#include "ThisProgram.h"

namespace kestrix::demo {
namespace {

using namespace std::chrono_literals;
using simhost::PlayState;

// Presses a person makes before giving up: frames the card blames on the machine are pressed again
// for up to kRetryTime per button.
constexpr int kAttempts = 400;
constexpr auto kRetryTime = std::chrono::seconds(60);
constexpr double kFirstDelayMs = 5.0;
// The latest a frame that may only keep a press going is decided before it is due, waiting for the
// card's word on the frames before it: the card still has it in time to play.
constexpr double kLastDecisionMs = 5.0;
// A press starts at least this long after the last frame sent with its toggle bit: more than the
// worker's two repeat periods and 10 ms after which a press ends, at any clock it reads (265 ms
// 12 % slow). Whatever the worker made of that frame, the new one is a new press.
constexpr double kNewPressAfterMs = 3 * rc5::kRepeatSeconds * 1000;
// How long a press may take to reach the player: capture window, decoding and the sends.
constexpr auto kAnswerWait = 600ms;
// After the expected messages, how long to listen for more.
constexpr auto kSettle = 100ms;
// How long after a held key's last frame's capture window its answer may come.
constexpr double kHeldAnswerMs = 300;
// A frame's messages reach the player after its capture window has closed, which is at least this
// long after the frame starts.
constexpr double kCaptureWindowMs = SIMCARD_CAPTURE_WINDOW_US / 1000;
// Frames the card could not say were read in full or not heard at all, beyond which a hold is not
// judged: each could have been read, kept the press going or done nothing (3^8 cases at most).
constexpr size_t kMostUnsureFrames = 8;

std::int64_t Frequency() { return simhost::CounterFrequency(); }

std::int64_t Now() { return simhost::CounterNow(); }

std::int64_t TicksIn(double ms) {
  return static_cast<std::int64_t>(std::llround(ms * static_cast<double>(Frequency()) / 1000));
}

// Milliseconds from now until a tick.
double MsUntil(std::int64_t tick) {
  return static_cast<double>(tick - Now()) * 1000.0 / static_cast<double>(Frequency());
}

// What the worker can have made of a frame: its word, a word it dropped (or did not confirm)
// that keeps the press going, or nothing.
enum class Reading { Word, KeptAlive, Nothing };

// Which frames act by the press rules, the frames (their repeat periods from the press's first
// frame) being read as `readings` says. The frames of one press lie exactly one repeat period of
// the remote's clock apart, so the worker's limits read in frames: a press goes on while each
// frame comes at most kPressEndsAfterRepeats periods after the one before, and an action that
// repeats acts again from the first frame at least kRepeatDelayRepeats periods after the first.
std::vector<bool> ActingFrames(const std::vector<int>& numbers,
                               const std::vector<Reading>& readings, bool repeats) {
  const int firstRepeat = static_cast<int>(std::ceil(kRepeatDelayRepeats));
  std::vector<bool> acts(numbers.size(), false);
  bool pressed = false;
  int first = 0, last = 0;
  for (size_t i = 0; i < numbers.size(); ++i) {
    const int number = numbers[i];
    const bool continues = pressed && number - last <= kPressEndsAfterRepeats;
    if (readings[i] == Reading::Word) {
      if (continues) {
        acts[i] = repeats && number - first >= firstRepeat;
      } else {
        pressed = true;
        first = number;
        acts[i] = true;
      }
      last = number;
    } else if (readings[i] == Reading::KeptAlive && continues) {
      last = number;
    }
  }
  return acts;
}

// "once", "twice", "3 times".
std::string Times(int count) {
  if (count == 1) return "once";
  if (count == 2) return "twice";
  return std::to_string(count) + " times";
}

// The messages as a line shows them: "WM_COMMAND 40058/0 (volume up), ...".
std::string Messages(const std::vector<simhost::ReceivedMessage>& messages) {
  std::string text;
  for (const auto& message : messages) {
    if (!text.empty()) text += ", ";
    text += simhost::Describe(message);
  }
  return text;
}

}  // namespace

// The card's final word on a frame: how it was read, once it has been played out.
long FinalVerdict(LONGLONG tick) {
  SimCardFrameReport report{};
  simhost::PumpUntil(
      [&] {
        return SimCard_GetFrameReport(tick, &report) && report.verdict != SIMCARD_FRAME_PENDING;
      },
      2000ms);
  return report.verdict;
}

const std::vector<Button>& Buttons() {
  static const std::vector<Button> buttons = {
      {"play/pause", "pause playpause", " ", kPlayOrPause},
      {"play", "", "p", kPlay},
      {"stop", "", "s", kStop},
      {"vol+", "volup", "+=", kVolumeUp},
      {"vol-", "voldown", "-_", kVolumeDown},
      {"prev", "previous", ",[", kPreviousEntry},
      {"next", "", ".]", kNextEntry},
      {"back", "rewind", "<b", kBack5Seconds},
      {"fwd", "forward", ">f", kForward5Seconds},
  };
  return buttons;
}

const Button* ButtonNamed(const std::string& name) {
  for (const Button& button : Buttons()) {
    if (name == button.name) return &button;
    std::istringstream aliases(button.aliases);
    for (std::string alias; aliases >> alias;) {
      if (name == alias) return &button;
    }
  }
  return nullptr;
}

const Button* ButtonForKey(char key) {
  for (const Button& button : Buttons()) {
    if (key != '\0' && std::strchr(button.keys, key)) return &button;
  }
  return nullptr;
}

std::string KeyHelp() {
  return "keys: space play/pause, p play, s stop, + - volume, , . (or [ ]) previous/next entry, "
         "< > (or b f) back/forward 5 s, q quit; hold + - < > to repeat them";
}

std::string DescribeState(const simhost::PlayerState& s) {
  const char* play = s.play == PlayState::Playing  ? "playing"
                     : s.play == PlayState::Paused ? "paused"
                                                   : "stopped";
  char line[128];
  const int seconds = s.positionMs / 1000;
  std::snprintf(line, sizeof line, "%s, entry %d of %d, %d:%02d, volume %d", play, s.current + 1,
                s.entries, seconds / 60, seconds % 60, s.volume);
  return line;
}

std::string FrameList(const std::vector<int>& numbers) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < numbers.size();) {
    size_t end = i + 1;
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) ++end;
    if (end - i >= 3) {
      parts.push_back(std::to_string(numbers[i]) + " to " + std::to_string(numbers[end - 1]));
    } else {
      for (size_t j = i; j < end; ++j) parts.push_back(std::to_string(numbers[j]));
    }
    i = end;
  }
  std::string list;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) list += i + 1 == parts.size() ? " and " : ", ";
    list += parts[i];
  }
  return list;
}

VirtualRemote::VirtualRemote(simhost::PlayerWindow& player, Print print, double clockError)
    : player_(player), print_(std::move(print)), clockError_(clockError) {}

size_t VirtualRemote::ExpectedMessages(const RemoteAction& action) const {
  const simhost::PlayerState s = player_.State();
  switch (action.kind) {
    case ActionKind::PlayOrPause:
      return 2;  // the playing query, then play or pause
    case ActionKind::PreviousEntry:
      return s.current > 0 ? 2 : 1;  // the position query, then the move if there is room
    case ActionKind::NextEntry:
      return s.current + 1 < s.entries ? 3 : 2;  // position and length, then the move
    case ActionKind::Command:
      break;
  }
  return 1;
}

std::string VirtualRemote::Line(const std::string& head,
                                const std::vector<simhost::ReceivedMessage>& messages) const {
  return head + " -> " + (messages.empty() ? "nothing" : Messages(messages)) + " | " +
         DescribeState(player_.State());
}

bool VirtualRemote::Press(const Button& button) { return Tap(button, 0, 0); }

bool VirtualRemote::Tap(const Button& button, int pressed, int machine) {
  int plugin = 0;
  const auto giveUp = std::chrono::steady_clock::now() + kRetryTime;
  int attempt = pressed;
  for (; attempt < kAttempts && std::chrono::steady_clock::now() < giveUp; ++attempt) {
    const size_t expected = ExpectedMessages(button.action);
    player_.ClearLog();
    // Every attempt is a new press: the toggle bit flips, as a remote's does.
    const LONGLONG tick = SendFirstFrame(FirstWord(button.action));
    // The answer, or the card's word that the machine lost the frame, whichever comes first.
    bool arrived = player_.WaitForLog(
        [&](const std::vector<simhost::ReceivedMessage>& log) {
          SimCardFrameReport report{};
          return log.size() >= expected ||
                 (SimCard_GetFrameReport(tick, &report) && SIMCARD_FRAME_MACHINES(report.verdict));
        },
        kAnswerWait);
    arrived = arrived && player_.Log().size() >= expected;
    if (!arrived) {
      // Late or short answers still count; only a press with no answer at all is repeated.
      simhost::PumpUntil([] { return SimCard_WaitPlayback(0) != FALSE; }, 1000ms);
      simhost::PumpFor(50ms);
      arrived = !player_.Log().empty();
    }
    if (arrived) {
      simhost::PumpFor(kSettle);
      std::string line = Line(button.name, player_.Log());
      if (attempt > 0) {
        // Text the check scripts read: "  [pressed N times: ...]" at the end of the line.
        char note[160];
        std::snprintf(note, sizeof note,
                      "  [pressed %d times: the card blamed the machine for %d lost frame(s), "
                      "the plugin lost %d]",
                      attempt + 1, machine, plugin);
        line += note;
      }
      print_(line);
      return true;
    }
    if (SIMCARD_FRAME_MACHINES(FinalVerdict(tick))) {
      ++machine;
    } else {
      ++plugin;
    }
  }
  print_(std::string(button.name) + " -> nothing after " + std::to_string(attempt) + " presses | " +
         DescribeState(player_.State()));
  return false;
}

std::int64_t VirtualRemote::SendFirstFrame(CodeWord word) {
  toggle_ = !toggle_;
  std::int64_t& last = lastTickOf_[toggle_];
  const double delayMs = last == 0
                             ? kFirstDelayMs
                             : std::max(kFirstDelayMs, MsUntil(last + TicksIn(kNewPressAfterMs)));
  last = SimCard_SendWord(word, toggle_, delayMs);
  return last;
}

// Whether a frame at repeat period `number` surely carries on the press of `frames` for the
// worker: one of them the card says was read in full lies at most kPressEndsAfterRepeats periods
// before it. The card's final word on those is awaited until `decideBy`. A frame the machine held
// up may or may not have kept the press going (a word read and dropped does; a garbled one does
// not), so it does not count: a frame that begins a press of its own makes a tap act twice, while
// one left out at worst ends a long hold early.
bool VirtualRemote::SurelyCarriesOn(const std::vector<SentFrame>& frames, int number,
                                    std::int64_t decideBy) {
  std::vector<SimCardFrameReport> reports;
  const auto final = [&] {
    reports.clear();
    for (const auto& frame : frames) {
      if (number - frame.number > kPressEndsAfterRepeats) continue;
      SimCardFrameReport report{};
      if (!SimCard_GetFrameReport(frame.tick, &report)) report.verdict = SIMCARD_FRAME_PENDING;
      reports.push_back(report);
    }
    return std::none_of(reports.begin(), reports.end(), [](const SimCardFrameReport& report) {
      return report.verdict == SIMCARD_FRAME_PENDING;
    });
  };
  if (!final()) {
    const double waitMs = std::max(0.0, MsUntil(decideBy));
    simhost::PumpUntil(final, std::chrono::milliseconds(static_cast<long long>(waitMs)));
  }
  return std::any_of(reports.begin(), reports.end(), [](const SimCardFrameReport& report) {
    return report.verdict == SIMCARD_FRAME_READ_IN_FULL;
  });
}

VirtualRemote::Played VirtualRemote::Play(const Button& button,
                                          const std::function<Slot(int)>& slot,
                                          std::chrono::milliseconds decideAhead,
                                          const std::function<bool()>& keepsAliveOnly) {
  const CodeWord word = FirstWord(button.action);
  // A remote repeats a held key's frame every 64 of its own bit periods: the remote's figure, not
  // the receiver's, since the demo plays the remote.
  const double periodMs = rc5::kRepeatSeconds * 1000 * (1 + clockError_);
  player_.ClearLog();
  Played played;
  const std::int64_t first = SendFirstFrame(word);
  played.frames.push_back({0, first, SIMCARD_FRAME_PENDING, {}});
  for (int number = 1;; ++number) {
    const std::int64_t due = first + TicksIn(number * periodMs);
    const std::int64_t decideAt = due - TicksIn(static_cast<double>(decideAhead.count()));
    simhost::PumpUntil([&] { return Now() >= decideAt; }, 10s);
    const Slot what = slot(number);
    if (what == Slot::Stop) break;
    if (what == Slot::Skip) continue;
    if (keepsAliveOnly && keepsAliveOnly() && !player_.Log().empty() &&
        !SurelyCarriesOn(played.frames, number, due - TicksIn(kLastDecisionMs))) {
      continue;
    }
    const double delayMs = MsUntil(due);
    // This thread came too late for the frame: it is left out, as a skipped one is.
    if (delayMs < 0) continue;
    lastTickOf_[toggle_] = SimCard_SendWord(word, toggle_, delayMs);
    played.frames.push_back({number, lastTickOf_[toggle_], SIMCARD_FRAME_PENDING, {}});
  }
  // The last frame's answer comes after its capture window; then whatever else comes.
  const std::int64_t answered =
      played.frames.back().tick + TicksIn(kCaptureWindowMs + kHeldAnswerMs);
  simhost::PumpUntil([&] { return Now() >= answered; }, 2s);
  simhost::PumpFor(kSettle);
  for (SentFrame& frame : played.frames) frame.verdict = FinalVerdict(frame.tick);

  // Each message goes with the latest frame heard whose capture window had closed when the player
  // got it: the worker sends while it is not listening, so a frame that starts before a late
  // answer of the one before is not heard.
  const auto messages = player_.Log();
  played.messages = messages.size();
  for (const auto& message : messages) {
    SentFrame* from = &played.frames.front();
    for (SentFrame& frame : played.frames) {
      if (frame.tick + TicksIn(kCaptureWindowMs) > message.tick) break;
      if (frame.verdict != SIMCARD_FRAME_NOT_HEARD) from = &frame;
    }
    from->brought.push_back(message);
  }
  return played;
}

std::string VirtualRemote::Verdict(const Button& button, const Played& played,
                                   std::string* lost) const {
  std::vector<int> numbers, lostFrames;
  std::vector<bool> acted;
  std::vector<size_t> unsure;
  std::vector<Reading> readings;
  for (size_t i = 0; i < played.frames.size(); ++i) {
    const SentFrame& frame = played.frames[i];
    numbers.push_back(frame.number);
    acted.push_back(!frame.brought.empty());
    if (SIMCARD_FRAME_MACHINES(frame.verdict)) lostFrames.push_back(frame.number + 1);
    if (frame.verdict == SIMCARD_FRAME_READ_IN_FULL) {
      readings.push_back(Reading::Word);
    } else {
      if (frame.verdict != SIMCARD_FRAME_NOT_HEARD) unsure.push_back(i);
      readings.push_back(Reading::Nothing);
    }
  }
  if (lost && !lostFrames.empty()) {
    *lost = std::string("  [the card blames the machine for losing frame") +
            (lostFrames.size() > 1 ? "s " : " ") + FrameList(lostFrames) + "]";
  }
  const bool repeats = button.action.repeats;
  // As the rules give it when every frame the machine lost did nothing.
  const std::vector<bool> expected = ActingFrames(numbers, readings, repeats);
  if (unsure.size() > kMostUnsureFrames) return "";
  // Every way the worker may have read the frames the machine garbled.
  size_t cases = 1;
  for (size_t i = 0; i < unsure.size(); ++i) cases *= 3;
  for (size_t c = 0; c < cases; ++c) {
    size_t digits = c;
    for (size_t i : unsure) {
      readings[i] = static_cast<Reading>(digits % 3);
      digits /= 3;
    }
    if (ActingFrames(numbers, readings, repeats) == acted) return "";
  }
  std::vector<int> shouldAct;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i]) shouldAct.push_back(numbers[i] + 1);
  }
  return "  [the plugin got it wrong: by the press rules it acts on " +
         (shouldAct.empty()
              ? std::string("no frame")
              : std::string(shouldAct.size() > 1 ? "frames " : "frame ") + FrameList(shouldAct)) +
         "]";
}

std::string VirtualRemote::HoldLine(const Button& button, const Played& played) const {
  // Frames that brought the same messages share one entry: "... on frames 1 and 5".
  std::vector<std::pair<std::string, std::vector<int>>> groups;
  int acts = 0;
  for (const SentFrame& frame : played.frames) {
    if (frame.brought.empty()) continue;
    ++acts;
    const std::string text = Messages(frame.brought);
    auto group = groups.begin();
    while (group != groups.end() && group->first != text) ++group;
    if (group == groups.end()) {
      groups.push_back({text, {frame.number + 1}});
    } else {
      group->second.push_back(frame.number + 1);
    }
  }
  const size_t frames = played.frames.size();
  std::string line = std::string(button.name) + " (held " + std::to_string(frames) +
                     (frames == 1 ? " frame): " : " frames): ");
  if (acts == 0) {
    line += "nothing";
  } else {
    line += std::string(button.action.name) + " " + Times(acts) + " -> ";
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i > 0) line += "; ";
      line += groups[i].first + (groups[i].second.size() > 1 ? " on frames " : " on frame ") +
              FrameList(groups[i].second);
    }
  }
  std::string lost;
  const std::string wrong = Verdict(button, played, &lost);
  return line + " | " + DescribeState(player_.State()) + lost + wrong;
}

// The frames of a hold are known from the start: each is scheduled a whole period ahead, so that
// the card plays it on time however late this thread gets to run.
void VirtualRemote::Hold(const Button& button, int frames) {
  if (frames < 1) return;
  const Played played = Play(
      button, [frames](int frame) { return frame < frames ? Slot::Send : Slot::Stop; },
      std::chrono::hours(1));
  print_(HoldAgainWhileExcused(button, played));
}

std::string VirtualRemote::HoldAgainWhileExcused(const Button& button, Played played) {
  const auto excused = [](const Played& hold) {
    return hold.messages == 0 &&
           std::all_of(hold.frames.begin(), hold.frames.end(), [](const SentFrame& frame) {
             return SIMCARD_FRAME_MACHINES(frame.verdict);
           });
  };
  const int frames = played.frames.back().number + 1;
  const auto giveUp = std::chrono::steady_clock::now() + kRetryTime;
  int holds = 1;
  for (; excused(played) && holds < kAttempts && std::chrono::steady_clock::now() < giveUp;
       ++holds) {
    played = Play(
        button, [frames](int frame) { return frame < frames ? Slot::Send : Slot::Stop; },
        std::chrono::hours(1));
  }
  std::string line = HoldLine(button, played);
  if (holds > 1) {
    // Text the check scripts read: "  [held N times: ...]" at the end of the line.
    line += "  [held " + std::to_string(holds) +
            " times: the card blamed the machine for every frame of the first " +
            (holds == 2 ? std::string("hold") : std::to_string(holds - 1) + " holds") + "]";
  }
  return line;
}

void VirtualRemote::KeyPress(const Button& button, const std::function<Slot(int)>& slot,
                             const std::function<bool()>& tapped) {
  // Decided as late as lets the card still play the frame on time: this thread is woken at least
  // every 10 ms, and a busy machine delays it further.
  const Played played = Play(button, slot, 40ms, tapped);
  if (!tapped()) {
    print_(HoldAgainWhileExcused(button, played));
    return;
  }
  if (played.messages == 0) {
    int machine = 0;
    for (const SentFrame& frame : played.frames) machine += SIMCARD_FRAME_MACHINES(frame.verdict);
    if (machine == static_cast<int>(played.frames.size())) {
      // Every frame was the machine's loss: pressed again, as a person would.
      Tap(button, 1, machine);
      return;
    }
  }
  std::vector<simhost::ReceivedMessage> messages;
  for (const SentFrame& frame : played.frames) {
    messages.insert(messages.end(), frame.brought.begin(), frame.brought.end());
  }
  std::string lost;
  const std::string wrong = Verdict(button, played, &lost);
  print_(Line(button.name, messages) + lost + wrong);
}

}  // namespace kestrix::demo
