// kestrix_demo: the plugin running for real against a simulated card and player. Registers the
// simulated 713x card, opens the player's window, loads gen_kestrix.dll through its export and
// calls init; then every button pressed on the virtual remote goes out as a timed RC-5 frame.
//   kestrix_demo [OPTION...]                      keys from the terminal (stdin), q quits
//   kestrix_demo [OPTION...] play next vol+ ...   the given buttons in order ("vol+*5": held for
//                                                 5 frames)
// Options set the remote and receiver the card plays: --remote-clock PERCENT (-5: a bit period
// 5 % short, a fast remote) and --lengthening US (every burst that much longer).
//   kestrix_demo --replay FILE                    plays a recording (mode2, ir-ctl or Flipper .ir
//                                                 text, such as kestrix_diag --record writes)
//                                                 through the card, one line per frame
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Handles.h"
#include "MessagePump.h"
#include "PlayerWindow.h"
#include "PluginLoader.h"
#include "PressTracker.h"
#include "Rc5Encoder.h"
#include "RecordingFormat.h"
#include "RecordingPlayer.h"
#include "Replay.h"
#include "SimCard.h"
#include "ThisProgram.h"
#include "VirtualRemote.h"

namespace {

using namespace std::chrono_literals;
using kestrix::demo::Button;
using kestrix::demo::VirtualRemote;

// A terminal tells when a key goes down and, while it stays down, repeats it: the first repeat
// 250 to 660 ms later (the X server's default is 660 ms, desktops set 500 or 600, consoles 250),
// then 25 to 50 times a second. It never tells when the key goes up. So a byte of the same key
// within kFirstRepeatMs of the key going down is its first repeat when another follows within
// kRepeatGapMs; without one it is a second tap. A held key is up when its repeats stop for
// kRepeatGapMs, or when another key comes.
constexpr ULONGLONG kFirstRepeatMs = 700;
constexpr ULONGLONG kRepeatGapMs = 150;

std::atomic<bool> quitRequested{false};

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Ctrl+C and closing the console: quit through the plugin's quit, on the main thread.
BOOL WINAPI OnConsoleControl(DWORD) {
  quitRequested.store(true);
  return TRUE;
}

std::string PluginPath() { return kestrix::simhost::BesideThisProgram("gen_kestrix.dll"); }

// The remote the card plays and how the receiver distorts it.
struct RemoteOptions {
  double clockPercent = 0;  // -5: every bit cell 5 % short (a fast remote)
  double lengtheningUs = 0;
  std::string replay;  // a recording to play instead of buttons; empty: none
};

// The limits of the options: beyond them the card's frames stop being RC-5 frames at all (a
// lengthening of half a bit period closes the short pauses).
constexpr double kMaxClockPercent = 50;
constexpr double kMaxLengtheningUs = 800;

// Sorts the command line into options and buttons. False, with a message, on a bad option.
bool ParseCommandLine(const std::vector<std::string>& args, RemoteOptions& options,
                      std::vector<std::string>& buttons, std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i], value;
    const auto equals = arg.find('=');
    const bool attached = arg.rfind("--", 0) == 0 && equals != std::string::npos;
    if (attached) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (arg.empty() || arg[0] != '-') {
      buttons.push_back(args[i]);
      continue;
    }
    if (arg == "--replay") {
      if (!attached && i + 1 == args.size()) {
        error = "--replay needs a recording file";
        return false;
      }
      options.replay = attached ? value : args[++i];
      continue;
    }
    double* target = arg == "--remote-clock"  ? &options.clockPercent
                     : arg == "--lengthening" ? &options.lengtheningUs
                                              : nullptr;
    if (!target) {
      error = "unknown option: " + args[i];
      return false;
    }
    if (!attached) {
      if (i + 1 == args.size()) {
        error = arg + " needs a value";
        return false;
      }
      value = args[++i];
    }
    char* end = nullptr;
    *target = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') {
      error = arg + " needs a number, not \"" + value + "\"";
      return false;
    }
  }
  if (!(std::fabs(options.clockPercent) <= kMaxClockPercent)) {
    error = "--remote-clock is a percentage from -50 to +50";
    return false;
  }
  if (!(options.lengtheningUs >= 0 && options.lengtheningUs <= kMaxLengtheningUs)) {
    error = "--lengthening is a number of microseconds from 0 to 800";
    return false;
  }
  if (!options.replay.empty() && !buttons.empty()) {
    error = "--replay plays a recording: it takes no buttons";
    return false;
  }
  return true;
}

// Takes nothing: the first pass over a recording only validates it.
class Discard final : public kestrix::recording::EventSink {
 public:
  void OnEvent(const kestrix::recording::Event&) override {}
};

// Reads the whole recording before any of it is played. False, with the file's line and what is
// wrong with it, when it cannot be played.
bool ValidateRecording(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be opened";
    return false;
  }
  Discard discard;
  kestrix::recording::ParseError problem;
  if (!kestrix::recording::ParseRecording(in, discard, problem)) {
    error = path + ":" + std::to_string(problem.line) + ": " + problem.what;
    return false;
  }
  return true;
}

// Plays the recording's frames through the card, one line each. The file was validated before.
int RunRecording(kestrix::simhost::PlayerWindow& player, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  kestrix::demo::RecordingPlayer playing(player, &PrintLine);
  kestrix::recording::FrameSplitter frames(
      [&](const kestrix::recording::RecordedFrame& frame) { playing.Play(frame); });
  kestrix::recording::ParseError problem;
  if (!in || !kestrix::recording::ParseRecording(in, frames, problem)) {
    std::fprintf(stderr, "kestrix_demo: %s changed while it was played\n", path.c_str());
    return 2;
  }
  frames.Finish();
  playing.Finish();
  if (playing.MachineLosses() > 0) {
    PrintLine("the card blames the machine for losing " + std::to_string(playing.MachineLosses()) +
              " frame(s)");
  }
  return 0;
}

// "remote clock -5.0 % (bit period 1.689 ms)", and the lengthening when there is one.
std::string DescribeRemote(const RemoteOptions& options) {
  char text[128];
  std::snprintf(text, sizeof text, "remote clock %+.1f %% (bit period %.3f ms)",
                options.clockPercent == 0 ? 0.0 : options.clockPercent,
                kestrix::rc5::kBitPeriodSeconds * 1000 * (1 + options.clockPercent / 100));
  std::string line = text;
  if (options.lengtheningUs > 0) {
    std::snprintf(text, sizeof text, ", bursts lengthened by %.0f us", options.lengtheningUs);
    line += text;
  }
  return line;
}

// The simulated card's tuner as the only video input device, for as long as the demo runs, playing
// the given remote.
class CardDevices {
 public:
  explicit CardDevices(const RemoteOptions& remote) {
    SimCard_ResetSettings();
    const SimCardDevice tuner{SIMCARD_TUNER_NAME, 0};
    if (FAILED(SimCard_SetDevices(&tuner, 1))) {
      throw std::runtime_error("the simulated card cannot be registered");
    }
    const SimCardDistortion distortion{remote.clockPercent / 100, 0, remote.lengtheningUs};
    SimCard_SetDistortion(&distortion);
  }
  ~CardDevices() {
    SimCard_CancelPlayback();
    SimCard_ClearDevices();
  }
  CardDevices(const CardDevices&) = delete;
  CardDevices& operator=(const CardDevices&) = delete;
};

// Bytes from stdin, each with the time it arrived, filled by a reader thread.
struct KeyEvent {
  char key;
  ULONGLONG at;
};

class KeyQueue {
 public:
  void Push(char key, ULONGLONG at) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back({key, at});
  }
  void Close() { closed_.store(true); }
  bool Closed() const { return closed_.load(); }
  bool Pop(KeyEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keys_.empty()) return false;
    event = keys_.front();
    keys_.pop_front();
    return true;
  }
  // The next event, left in the queue.
  bool Front(KeyEvent& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keys_.empty()) return false;
    event = keys_.front();
    return true;
  }
  // Puts an event taken too early back at the front.
  void PushFront(const KeyEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_front(event);
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<KeyEvent> keys_;
  std::atomic<bool> closed_{false};
};

KeyQueue keyQueue;

// Raw bytes, as the terminal sends them: run.sh puts the terminal in non-canonical mode. A console
// (not a pipe) is switched out of line mode here for the same effect.
DWORD WINAPI ReadKeys(void*) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) SetConsoleMode(input, 0);
  char buffer[64];
  DWORD got = 0;
  while (ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    const ULONGLONG at = GetTickCount64();
    for (DWORD i = 0; i < got; ++i) keyQueue.Push(buffer[i], at);
  }
  keyQueue.Close();
  return 0;
}

// One press of a key from the terminal, from the byte that put the key down: what the remote does
// at each of the press's frame times. Until the terminal shows the key held, the remote keeps the
// press going with frames that cannot act for a tap: every frame of an action that acts once per
// press, and the four before the repeat delay of one that repeats, then none (the worker keeps a
// press for two repeat periods without a frame, so the sixth frame, at 0.57 s, still continues
// it). So an action that acts once stays one press for any first repeat within kFirstRepeatMs,
// and volume or a 5-second jump for one within about 0.53 s (the sixth frame is decided 40 ms
// before it is due). A later first repeat of those (the X server's default is 0.66 s) starts a
// press of its own, which acts at once and repeats from 0.4 s on: no frame sent before the
// terminal shows the key held can be one that acts, or a tap would act twice.
class TerminalPress {
 public:
  TerminalPress(const Button& button, char key, ULONGLONG downAt)
      : button_(button), key_(key), downAt_(downAt) {}

  kestrix::demo::Slot At(int frame) {
    using kestrix::demo::Slot;
    if (quitRequested.load()) return Slot::Stop;
    TakeRepeats();
    const ULONGLONG now = GetTickCount64();
    // Another key, or this one pressed again after a pause.
    const bool more = !keyQueue.Empty();
    // Whether a frame now still continues the press for the worker.
    const bool goesOn = frame - lastSent_ <= kestrix::kPressEndsAfterRepeats;
    if (held_) {
      if (more || now - lastAt_ > kRepeatGapMs) return Slot::Stop;
      if (!goesOn) {
        // Known held only after the press ended for the worker: the hold is a press of its own.
        keyQueue.PushFront({key_, lastAt_});
        return Slot::Stop;
      }
      heldFrames_ = true;
      return Send(frame);
    }
    const int firstRepeatFrame = static_cast<int>(std::ceil(kestrix::kRepeatDelayRepeats));
    const bool mayAct = button_.action.repeats && frame >= firstRepeatFrame;
    if (firstRepeat_) {
      if (more || now - *firstRepeat_ > kRepeatGapMs || !goesOn) {
        // No repeat after it: a second press of the key, once this one is over.
        keyQueue.PushFront({key_, *firstRepeat_});
        return Slot::Stop;
      }
      if (mayAct) {
        // Taken for the first repeat before another confirms it: were it a second tap, this frame
        // acts as that tap would.
        held_ = true;
        lastAt_ = *firstRepeat_;
        heldFrames_ = true;
      }
      return Send(frame);
    }
    if (more || now - downAt_ > kFirstRepeatMs || !goesOn) return Slot::Stop;
    // Not known to be held yet: only frames that cannot act for a tap.
    if (mayAct) return Slot::Skip;
    return Send(frame);
  }

  // Whether the press was a tap: no frame went out for a key known to be held.
  bool Tapped() const { return !heldFrames_; }

 private:
  kestrix::demo::Slot Send(int frame) {
    lastSent_ = frame;
    return kestrix::demo::Slot::Send;
  }

  // Takes this key's bytes that belong to the press from the queue.
  void TakeRepeats() {
    for (KeyEvent event{}; keyQueue.Front(event) && event.key == key_;) {
      if (held_) {
        if (event.at - lastAt_ > kRepeatGapMs) return;  // pressed again after a pause
        lastAt_ = event.at;
      } else if (!firstRepeat_) {
        if (event.at - downAt_ > kFirstRepeatMs) return;  // pressed again
        firstRepeat_ = event.at;
      } else {
        if (event.at - *firstRepeat_ > kRepeatGapMs) return;  // the first was a second tap
        held_ = true;
        lastAt_ = event.at;
      }
      keyQueue.Pop(event);
    }
  }

  const Button& button_;
  const char key_;
  const ULONGLONG downAt_;
  std::optional<ULONGLONG> firstRepeat_;  // a byte that is the first repeat if another follows
  bool held_ = false;                     // the terminal repeats the key
  bool heldFrames_ = false;               // a frame went out for the key known to be held
  ULONGLONG lastAt_ = 0;                  // the key's latest byte, once held
  int lastSent_ = 0;                      // the latest frame sent
};

// Interactive: every key a press, which lasts as long as the terminal repeats the key.
void RunKeys(VirtualRemote& remote) {
  PrintLine(kestrix::demo::KeyHelp());
  // Never joined: it may sit in a read when the demo ends. Only its handle is closed here.
  const kestrix::UniqueHandle reader(CreateThread(nullptr, 0, &ReadKeys, nullptr, 0, nullptr));
  if (!reader) throw std::runtime_error("cannot start the key reader");

  for (;;) {
    kestrix::simhost::PumpUntil(
        [] { return !keyQueue.Empty() || keyQueue.Closed() || quitRequested.load(); }, 24h);
    KeyEvent event{};
    if (quitRequested.load() || !keyQueue.Pop(event)) return;
    // q, Ctrl+C and Ctrl+D quit.
    if (event.key == 'q' || event.key == 'Q' || event.key == 3 || event.key == 4) return;
    const Button* button = kestrix::demo::ButtonForKey(event.key);
    if (!button) continue;  // anything else (Enter, arrows' escape bytes) is ignored
    TerminalPress press(*button, event.key, event.at);
    remote.KeyPress(
        *button, [&](int frame) { return press.At(frame); }, [&] { return press.Tapped(); });
  }
}

// Scripted: each argument a button name, "name*N" holding it for N frames.
int RunButtons(VirtualRemote& remote, const std::vector<std::string>& names) {
  int status = 0;
  for (const std::string& arg : names) {
    if (quitRequested.load()) break;
    const auto star = arg.find('*');
    const Button* button = kestrix::demo::ButtonNamed(arg.substr(0, star));
    if (!button) {
      PrintLine("unknown button: " + arg);
      status = 2;
      continue;
    }
    if (star == std::string::npos) {
      if (!remote.Press(*button)) status = 1;
      continue;
    }
    remote.Hold(*button, std::atoi(arg.c_str() + star + 1));
  }
  return status;
}

int Run(const RemoteOptions& options, const std::vector<std::string>& names) {
  // The thread's message queue must exist before the plugin's worker sends to its window.
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);

  CardDevices card(options);
  kestrix::simhost::PlayerWindow player;
  kestrix::simhost::LoadedPlugin plugin(PluginPath(), player.Handle());
  const auto* record = plugin.Record();
  const int initResult = plugin.Init();
  PrintLine(std::string("gen_kestrix.dll \"") + (record->description ? record->description : "") +
            "\" loaded, init -> " + std::to_string(initResult) +
            "; simulated 713x card registered; " +
            (options.replay.empty() ? DescribeRemote(options) : "replaying " + options.replay));
  // Listening once the worker has registered its first event with the card.
  kestrix::simhost::PumpUntil(
      [] {
        SimCardStats stats{};
        SimCard_GetStats(&stats);
        return stats.liveRegistrations > 0;
      },
      5s);
  PrintLine("player: " + kestrix::demo::DescribeState(player.State()));

  VirtualRemote remote(player, &PrintLine, options.clockPercent / 100);
  const int status = !options.replay.empty() ? RunRecording(player, options.replay)
                     : names.empty()         ? (RunKeys(remote), 0)
                                             : RunButtons(remote, names);

  plugin.Quit();
  PrintLine("quit -> the plugin's worker has stopped | " +
            kestrix::demo::DescribeState(player.State()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool help = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
                        return arg == "-h" || arg == "--help";
                      }) != args.end();
    RemoteOptions options;
    std::vector<std::string> buttons;
    std::string error;
    if (!help && ParseCommandLine(args, options, buttons, error) && !options.replay.empty() &&
        !ValidateRecording(options.replay, error)) {
      std::fprintf(stderr, "kestrix_demo: %s\n", error.c_str());
      return 2;
    }
    if (help || !error.empty()) {
      if (!help) std::fprintf(stderr, "kestrix_demo: %s\n", error.c_str());
      std::fprintf(help ? stdout : stderr,
                   "usage: kestrix_demo [--remote-clock PERCENT] [--lengthening US] [BUTTON...]\n"
                   "       kestrix_demo --replay FILE\n"
                   "  without buttons: keys from the terminal\n  %s\n"
                   "  buttons: play/pause (pause), play, stop, vol+, vol-, prev, next, back, fwd;\n"
                   "  NAME*N holds the button for N frames\n"
                   "  --remote-clock -5: the remote's bit period is 5 %% short (a fast remote),\n"
                   "  +5: 5 %% long; --lengthening 150: the receiver lengthens every burst by\n"
                   "  150 us; --replay FILE plays a recording (mode2, ir-ctl or Flipper .ir\n"
                   "  text) through the card, its recorded pauses kept up to a second\n",
                   kestrix::demo::KeyHelp().c_str());
      return help ? 0 : 2;
    }
    status = Run(options, buttons);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kestrix_demo: %s\n", error.what());
    status = 3;
  }
  std::fflush(stdout);
  // The key reader may still be blocked in a read; end without waiting for it.
  ExitProcess(static_cast<UINT>(status));
}
