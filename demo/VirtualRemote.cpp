#include "VirtualRemote.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "MessagePump.h"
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
constexpr double kRepeatSeconds = 0.113778;  // a held key's frame period
constexpr double kFirstDelayMs = 5.0;
// How long a press may take to reach the player: capture window, decoding and the sends.
constexpr auto kAnswerWait = 600ms;
// How long after a held frame starts its answer is collected (frames are 113.778 ms apart).
constexpr auto kHeldAnswerWait = 90ms;
// After the expected messages, how long to listen for more.
constexpr auto kSettle = 100ms;

std::int64_t Frequency() { return simhost::CounterFrequency(); }

std::int64_t Now() { return simhost::CounterNow(); }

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

const char* VerdictText(long verdict) {
  switch (verdict) {
    case SIMCARD_FRAME_NOT_HEARD:
      return "it came while the plugin was not listening";
    case SIMCARD_FRAME_READ_LATE:
      return "the busy machine ran the capture late";
    case SIMCARD_FRAME_READ_GAP:
      return "the busy machine held the capture up";
    case SIMCARD_FRAME_READ_IN_FULL:
      return "read in full";
    default:
      return "not played out";
  }
}

}  // namespace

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
         "< > (or b f) back/forward 5 s, q quit; hold a key to repeat it";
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

VirtualRemote::VirtualRemote(simhost::PlayerWindow& player, Print print)
    : player_(player), print_(std::move(print)) {
  // Runs on this thread as the window handles each message: the time it reached the player.
  player_.SetListener([this](const simhost::ReceivedMessage& message, const simhost::PlayerState&) {
    stamped_.push_back({Now(), message});
  });
}

VirtualRemote::~VirtualRemote() { player_.SetListener(nullptr); }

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
  std::string line = head + " -> ";
  if (messages.empty()) line += "nothing";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) line += ", ";
    line += simhost::Describe(messages[i]);
  }
  return line + " | " + DescribeState(player_.State());
}

bool VirtualRemote::Press(const Button& button) {
  int machine = 0, plugin = 0;
  const auto giveUp = std::chrono::steady_clock::now() + kRetryTime;
  int attempt = 0;
  for (; attempt < kAttempts && std::chrono::steady_clock::now() < giveUp; ++attempt) {
    const size_t expected = ExpectedMessages(button.action);
    player_.ClearLog();
    stamped_.clear();
    toggle_ = !toggle_;
    const LONGLONG tick = SimCard_SendWord(FirstWord(button.action), toggle_, kFirstDelayMs);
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

void VirtualRemote::Hold(const Button& button, const std::function<bool(int)>& keepGoing,
                         bool continuing) {
  if (!keepGoing(0)) return;
  if (!continuing) toggle_ = !toggle_;
  const std::int64_t frequency = Frequency();
  const auto period = static_cast<std::int64_t>(kRepeatSeconds * frequency + 0.5);
  const auto ticksIn = [frequency](std::chrono::milliseconds ms) {
    return static_cast<std::int64_t>(ms.count()) * frequency / 1000;
  };
  stamped_.clear();
  std::vector<std::int64_t> starts{
      SimCard_SendWord(FirstWord(button.action), toggle_, kFirstDelayMs)};
  bool more = true;
  for (size_t frame = 0; frame < starts.size(); ++frame) {
    // The next frame is decided and scheduled one period ahead, so the card plays it on time
    // however late this thread gets to run.
    if (more && (more = keepGoing(static_cast<int>(frame) + 1))) {
      const std::int64_t due = starts[frame] + period;
      const double delayMs = static_cast<double>(due - Now()) * 1000.0 / frequency;
      starts.push_back(
          SimCard_SendWord(FirstWord(button.action), toggle_, delayMs > 0 ? delayMs : 0));
    }
    // A frame's answer comes about 30 ms after it starts, well before the next frame's.
    const std::int64_t collectUntil = starts[frame] + ticksIn(kHeldAnswerWait);
    simhost::PumpUntil([&] { return Now() >= collectUntil; }, 1000ms);
    const std::int64_t end = frame + 1 < starts.size() ? starts[frame + 1] : INT64_MAX;
    std::vector<simhost::ReceivedMessage> messages;
    for (const auto& stamped : stamped_) {
      if (stamped.tick >= starts[frame] && stamped.tick < end) messages.push_back(stamped.message);
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s (held, frame %d at +%.1f ms)", button.name,
                  static_cast<int>(frame) + 1,
                  static_cast<double>(starts[frame] - starts[0]) * 1000.0 / frequency);
    std::string line = Line(head, messages);
    if (messages.empty()) {
      // A held key is not pressed again; the card tells whose loss it was.
      const long verdict = FinalVerdict(starts[frame]);
      line +=
          SIMCARD_FRAME_MACHINES(verdict)
              ? std::string("  [this frame was lost: the card blames the machine: ") +
                    VerdictText(verdict) + "]"
              : std::string("  [this frame was lost by the plugin: ") + VerdictText(verdict) + "]";
    }
    print_(line);
  }
  simhost::PumpFor(kSettle);
}

}  // namespace kestrix::demo
