/*
 * Runs the plugin inside a simulated player on a simulated card and presses keys on it for the
 * tests. A session owns the player window and the loaded plugin. Press opens a Listening scope,
 * which records deaf time. Inside it, PressAgainUntilAnswered calls Send, waits for the player's
 * log or the card's report that the machine lost the frame, and tries again. Every attempt's frame
 * report and the number of retries go into costs_, guarded by costsMutex_, and the destructor
 * judges those costs. Start must come before any press, and the destructor calls Quit if the test
 * did not.
 */
#include "PluginSession.h"

#include <gtest/gtest.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <ostream>
#include <stdexcept>

#include "BoxWatcher.h"
#include "MessagePump.h"
#include "ThisProgram.h"

namespace kestrix::e2e {

std::string PluginPath() { return simhost::BesideThisProgram("gen_kestrix.dll"); }

// Keeps only message, wParam and lParam of each log entry, in the order received, so logs compare
// directly with expected lists.
std::vector<Expected> Received(const std::vector<simhost::ReceivedMessage>& log) {
  std::vector<Expected> messages;
  for (const auto& entry : log) messages.push_back({entry.message, entry.wParam, entry.lParam});
  return messages;
}

SimCardStats CardStats() {
  SimCardStats stats{};
  SimCard_GetStats(&stats);
  return stats;
}

// Clears earlier settings, such as a remote's distortion, before registering the devices. Stats
// are reset last, so the test counts only from here.
CardDevices::CardDevices(const std::vector<SimCardDevice>& devices) {
  SimCard_ResetSettings();
  if (FAILED(SimCard_SetDevices(devices.data(), static_cast<int>(devices.size())))) {
    throw std::runtime_error("the simulated card's devices could not be registered");
  }
  SimCard_ResetStats();
}

// Stops any frame still playing before the devices go, so nothing reaches the next test's session.
CardDevices::~CardDevices() {
  SimCard_CancelPlayback();
  SimCard_ResetSettings();
  SimCard_ClearDevices();
}

// The time a session may spend pressing again for presses the machine lost: generous for a machine
// whose cores are both busy, and well inside every test program's time-out.
constexpr auto kRetryTime = 90s;

// The player is built first because the plugin is loaded with its window handle. One retry
// deadline covers every press of the session.
PluginSession::PluginSession(const simhost::PlayerState& state)
    : player_(std::make_unique<simhost::PlayerWindow>(state)),
      plugin_(std::make_unique<simhost::LoadedPlugin>(PluginPath(), player_->Handle())),
      retryDeadline_(std::chrono::steady_clock::now() + kRetryTime) {}

// Quits a started session first. Costs are judged only if something was pressed or held and no
// fatal failure already stopped the test. The plugin is unloaded before the player window it
// points at is destroyed.
PluginSession::~PluginSession() {
  if (started_ && !quit_) Quit();
  const PressCosts costs = Costs();
  if ((costs.presses > 0 || costs.holds > 0) && !::testing::Test::HasFatalFailure()) CheckCosts();
  plugin_.reset();
  player_.reset();
}

long PressCosts::Frames() const {
  long frames = 0;
  for (long count : verdicts) frames += count;
  return frames;
}

// Lists the verdicts in a fixed order, with pending only when counted, e.g. "0 not heard, 1 read
// late, 0 read with a gap, 7 read in full".
std::string PressCosts::Mix() const {
  std::string mix;
  for (long verdict : {SIMCARD_FRAME_NOT_HEARD, SIMCARD_FRAME_READ_LATE, SIMCARD_FRAME_READ_GAP,
                       SIMCARD_FRAME_READ_IN_FULL, SIMCARD_FRAME_PENDING}) {
    if (verdict == SIMCARD_FRAME_PENDING && verdicts[verdict] == 0) continue;
    if (!mix.empty()) mix += ", ";
    mix += std::to_string(verdicts[verdict]) + " " + VerdictText(verdict);
  }
  return mix;
}

void PluginSession::CountPresses(int presses, int again) {
  std::lock_guard<std::mutex> lock(costsMutex_);
  costs_.presses += presses;
  costs_.pressesAgain += again;
}

void PluginSession::CountHolds(int holds, int again) {
  std::lock_guard<std::mutex> lock(costsMutex_);
  costs_.holds += holds;
  costs_.holdsAgain += again;
}

// Any verdict outside 0 to READ_IN_FULL is counted as pending, so the index stays within the slots
// Mix reads.
void PluginSession::CountFrame(const SimCardFrameReport& report) {
  const long verdict = report.verdict >= 0 && report.verdict <= SIMCARD_FRAME_READ_IN_FULL
                           ? report.verdict
                           : SIMCARD_FRAME_PENDING;
  std::lock_guard<std::mutex> lock(costsMutex_);
  ++costs_.verdicts[verdict];
}

// Waits up to 5 s for the worker to be registered, without failing if it is not, and then
// snapshots the deaf counters. The destructor adds only the deaf spells that happened inside this
// scope.
PluginSession::Listening::Listening(PluginSession& session) : session_(session) {
  simhost::PumpUntil([] { return CardStats().liveRegistrations > 0; }, 5s);
  before_ = CardStats();
}

PluginSession::Listening::~Listening() {
  const SimCardStats after = CardStats();
  std::lock_guard<std::mutex> lock(session_.costsMutex_);
  session_.costs_.deafSpells += after.deafSpells - before_.deafSpells;
  session_.costs_.deafUs += after.totalDeafUs - before_.totalDeafUs;
}

PressCosts PluginSession::Costs() const {
  std::lock_guard<std::mutex> lock(costsMutex_);
  return costs_;
}

void PluginSession::CheckCosts() const {
  const PressCosts c = Costs();
  // With no deaf spells the mean is 0, which avoids dividing by zero.
  const double meanDeafUs =
      c.deafSpells > 0 ? static_cast<double>(c.deafUs) / static_cast<double>(c.deafSpells) : 0;
  const long readLate = c.verdicts[SIMCARD_FRAME_READ_LATE];
  std::printf(
      "press costs: %d presses made again for %d, %d holds made again for %d; mean deaf spell "
      "%.0f us over %ld; frames: %s\n",
      c.pressesAgain, c.presses, c.holdsAgain, c.holds, meanDeafUs, static_cast<long>(c.deafSpells),
      c.Mix().c_str());
  // The allowance grows with the count but never drops below kLeastAgain. For 20 presses at a
  // share of 0.1 it is 2, unless kLeastAgain is larger.
  const auto most = [](double perOne, int count) {
    return std::max(static_cast<double>(kLeastAgain), perOne * count);
  };
  EXPECT_EQ(pluginLosses_, 0) << "presses the plugin lost; frames: " << c.Mix();
  EXPECT_LE(c.pressesAgain, most(kPressesAgainPerPress, c.presses))
      << "presses made again for " << c.presses << "; frames: " << c.Mix();
  EXPECT_LE(c.holdsAgain, most(kHoldsAgainPerHold, c.holds))
      << "holds and taps made again for " << c.holds << "; frames: " << c.Mix();
  // One spell may hold a stall of the machine's: the rest must keep the mean.
  EXPECT_LE(static_cast<double>(c.deafUs),
            kMostMeanDeafUs * static_cast<double>(c.deafSpells) + kOneStallUs)
      << "the plugin's re-arm time: a mean of " << meanDeafUs << " us over " << c.deafSpells
      << " deaf spells; frames: " << c.Mix();
  // Frames read late may be a share of the frames heard, with kLeastReadLate as the floor.
  EXPECT_LE(static_cast<double>(readLate),
            std::max(static_cast<double>(kLeastReadLate),
                     kMostReadLateShare * static_cast<double>(c.FramesHeard())))
      << "frames read late of " << c.FramesHeard() << " heard; frames: " << c.Mix();
}

int PluginSession::Start() {
  // Set before Init, so the destructor still quits a plugin whose Init returned an error.
  started_ = true;
  return plugin_->Init();
}

// The returned time includes any grace spent waiting on an unattended error box. Each box the
// sweeper had to close fails the test.
std::chrono::milliseconds PluginSession::Quit() {
  quit_ = true;
  const auto begin = std::chrono::steady_clock::now();
  {
    // Quit waits for the worker, and a worker in an error box nobody closes waits for ever.
    simhost::BoxSweeper sweeper("Error", kUnattendedBoxGrace);
    plugin_->Quit();
    if (sweeper.Closed() > 0) {
      ADD_FAILURE() << "quit waited on " << sweeper.Closed() << " error box(es) that nobody closed";
    }
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin);
}

bool CaptureOver(LONGLONG tick) {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  // True once 30 ms of counter time has passed since tick. At a 10 MHz frequency that is 300000
  // counts.
  return now.QuadPart - tick >= frequency.QuadPart * 30 / 1000;
}

SimCardFrameReport FinalReport(LONGLONG tick) {
  SimCardFrameReport report{};
  // Gives the card the whole capture window first, then waits for a settled verdict. If either
  // wait runs out after 5 s, the report as last read is returned, which may still be pending.
  simhost::PumpUntil([&] { return CaptureOver(tick); }, 5s);
  simhost::PumpUntil(
      [&] {
        return SimCard_GetFrameReport(tick, &report) && report.verdict != SIMCARD_FRAME_PENDING;
      },
      5s);
  return report;
}

void PrintFrame(LONGLONG tick, const SimCardFrameReport& report) {
  std::printf(
      " %s, %ld reads, longest span %.0f us (%.0f allowed), longest gap %.0f us (%.0f allowed)\n",
      VerdictText(report.verdict), static_cast<long>(report.reads), report.longestSpanUs,
      report.spanAllowedUs, report.longestGapUs, report.gapAllowedUs);
  const SimCardStats stats = CardStats();
  std::printf(
      "  signalled at %.1f us, first read at %.1f us, last change at %.1f us, largest shift %.1f "
      "us; %ld live registration(s), %ld made, %ld line reads\n",
      report.signalUs, report.firstReadUs, report.lastChangeUs, report.largestShiftUs,
      static_cast<long>(stats.liveRegistrations), static_cast<long>(stats.totalRegistrations),
      static_cast<long>(stats.getsServed));
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  LONGLONG times[128];
  BYTE levels[128];
  // The window runs from 10 ms before the first burst (frequency/100) to 50 ms after it
  // (frequency/20), and holds at most 128 changes.
  const int count = SimCard_GetChangesAnswered(tick - frequency.QuadPart / 100,
                                               tick + frequency.QuadPart / 20, times, levels, 128);
  std::printf("  line answers that changed (us from the first burst, level):");
  for (int i = 0; i < count; ++i) {
    std::printf(
        " %.1f/%d",
        static_cast<double>(times[i] - tick) * 1e6 / static_cast<double>(frequency.QuadPart),
        levels[i]);
  }
  std::printf("\n");
}

const char* VerdictText(long verdict) {
  switch (verdict) {
    case SIMCARD_FRAME_NOT_HEARD:
      return "not heard";
    case SIMCARD_FRAME_READ_LATE:
      return "read late";
    case SIMCARD_FRAME_READ_GAP:
      return "read with a gap";
    case SIMCARD_FRAME_READ_IN_FULL:
      return "read in full";
    // Any value not named here reads as pending, just as CountFrame counts it.
    default:
      return "pending";
  }
}

// The distortion holds until CardDevices resets the card's settings.
void PluginSession::SetRemote(const SimCardDistortion& remote) { SimCard_SetDistortion(&remote); }

// Waits for the number of registrations made to grow past its current value, which means the
// worker has armed once more. Returns false after 5 s.
bool WorkerArmedAgain() {
  const LONG registered = CardStats().totalRegistrations;
  return simhost::PumpUntil([&] { return CardStats().totalRegistrations > registered; }, 5s);
}

bool ReadInFirstBurst(const SimCardFrameReport& report) {
  // A negative first read means the line was never read.
  return report.firstReadUs >= 0 && report.firstReadUs < report.firstBurstUs;
}

bool BroughtNothing(const SimCardFrameReport& report) {
  return report.verdict == SIMCARD_FRAME_NOT_HEARD ||
         (report.verdict == SIMCARD_FRAME_READ_LATE && !ReadInFirstBurst(report));
}

LONGLONG PluginSession::Send(unsigned short word, bool toggle, int frames) {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  const auto newPressAfter =
      static_cast<LONGLONG>(kNewPressAfterMs / 1000 * static_cast<double>(frequency.QuadPart));
  // Gives each word and toggle pair its own history. For example, word 0x0212 with toggle set
  // gives key 0x0425.
  const unsigned key = word * 2u + (toggle ? 1 : 0);
  std::vector<Sent> recent;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // The history is copied under the lock, so the card can be queried without holding it.
    recent = sent_[key];
  }
  // The latest frame of the word and toggle the worker may have made something of.
  std::optional<LONGLONG> latest;
  for (const Sent& earlier : recent) {
    std::vector<SimCardFrameReport> reports(earlier.frames);
    const int known = SimCard_GetFrameReports(earlier.first, reports.data(), earlier.frames);
    for (int frame = 0; frame < earlier.frames; ++frame) {
      const bool nothing = frame < known && reports[frame].verdict != SIMCARD_FRAME_PENDING &&
                           BroughtNothing(reports[frame]);
      // Frames the card has no report for yet are placed at first plus frame times kRepeatMs,
      // converted to counter ticks.
      const LONGLONG tick =
          frame < known
              ? reports[frame].tick
              : earlier.first + static_cast<LONGLONG>(frame * kRepeatMs / 1000 *
                                                      static_cast<double>(frequency.QuadPart));
      // Frames that brought nothing cannot have started a press, so they do not delay this send.
      if (!nothing && (!latest || tick > *latest)) latest = tick;
    }
  }
  const auto reached = [&] {
    QueryPerformanceCounter(&now);
    return now.QuadPart >= *latest + newPressAfter;
  };
  // Holds the send until kNewPressAfterMs after the latest frame that may have counted, waiting at
  // most 2 s.
  if (latest && !reached()) {
    simhost::PumpUntil(reached, 2s);
    // Sent at once, the frame would fall anywhere in the worker's cycle, and a caller that goes
    // again from the same point of the cycle each time could meet its deaf spell every time.
    // Right after an arming, it comes early in a cycle, as it does right after a press.
    WorkerArmedAgain();
  }
  // A single frame is sent for one press. More frames are sent as a held key, repeated every
  // kRepeatMs.
  const LONGLONG first = frames == 1 ? SimCard_SendWord(word, toggle, 5.0)
                                     : SimCard_SendHeld(word, toggle, frames, 5.0);
  QueryPerformanceCounter(&now);
  std::lock_guard<std::mutex> lock(sendMutex_);
  // Frames that ended kNewPressAfterMs ago matter no more.
  auto& kept = sent_[key];
  // Forgets sends whose last frame ended more than kNewPressAfterMs ago, so the history stays
  // short.
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [&](const Sent& earlier) {
                              const auto last =
                                  earlier.first +
                                  static_cast<LONGLONG>((earlier.frames - 1) * kRepeatMs / 1000 *
                                                        static_cast<double>(frequency.QuadPart));
                              return last + newPressAfter < now.QuadPart;
                            }),
             kept.end());
  kept.push_back({first, frames});
  return first;
}

std::optional<std::vector<Expected>> PluginSession::Press(unsigned short word,
                                                          size_t expectedMessages) {
  // lastPress_ collects one report per attempt. Its frames are counted only after the Listening
  // scope has closed.
  lastPress_.clear();
  const int retriesBefore = retries_;
  std::optional<std::vector<Expected>> received;
  {
    Listening listening(*this);
    received = PressAgainUntilAnswered(word, expectedMessages);
  }
  CountPresses(1, retries_ - retriesBefore);
  for (const auto& report : lastPress_) CountFrame(report);
  return received;
}

std::optional<std::vector<Expected>> PluginSession::PressAgainUntilAnswered(
    unsigned short word, size_t expectedMessages) {
  for (int press = 0; press < kMaxPresses; ++press) {
    player_->ClearLog();
    // Flips the toggle on every attempt, including retries.
    toggle_ = !toggle_;
    const LONGLONG tick = Send(word, toggle_);
    SimCardFrameReport report{};
    // The answer, or the card's word that the machine lost the frame, whichever comes first.
    const bool answered = player_->WaitForLog(
        [&](const std::vector<simhost::ReceivedMessage>& log) {
          return log.size() >= expectedMessages ||
                 (CaptureOver(tick) && SimCard_GetFrameReport(tick, &report) &&
                  SIMCARD_FRAME_MACHINES(report.verdict));
        },
        600ms);
    // Whatever the worker made of the frame it has dispatched once it listens again.
    WorkerArmedAgain();
    simhost::PumpFor(answered ? 100ms : 20ms);  // anything beyond the expected messages shows now
    report = FinalReport(tick);
    lastPress_.push_back(report);
    // Any message at all ends the loop, even fewer than expected. The caller compares the list.
    if (!player_->Log().empty()) return Received(player_->Log());
    // A frame the machine lost is pressed again until the session's retry deadline has passed. A
    // frame the plugin heard but acted on with nothing is counted as a plugin loss, printed and
    // pressed again.
    if (SIMCARD_FRAME_MACHINES(report.verdict)) {
      if (std::chrono::steady_clock::now() >= retryDeadline_) {
        std::printf("press of 0x%04X lost (%s) after the time for pressing again\n", word,
                    VerdictText(report.verdict));
        return std::nullopt;
      }
    } else {
      ++pluginLosses_;
      std::printf("press of 0x%04X lost by the plugin:", word);
      PrintFrame(tick, report);
    }
    ++retries_;
  }
  return std::nullopt;
}

int CountHandles(const wchar_t* type) {
  // A fresh handle takes the lowest free slot; live handles sit below it and in holes above.
  HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const auto highest = reinterpret_cast<std::uintptr_t>(probe) + 4096 * sizeof(HANDLE);
  CloseHandle(probe);
  const std::size_t typeLength = std::wcslen(type);
  int count = 0;
  alignas(8) unsigned char buffer[1024];
  for (std::uintptr_t value = sizeof(HANDLE); value < highest; value += sizeof(HANDLE)) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    // Values that are not open handles are skipped.
    if (!GetHandleInformation(handle, &flags)) continue;
    ULONG length = 0;
    // Objects whose type information does not fit the 1024-byte buffer are skipped, not counted.
    if (NtQueryObject(handle, ObjectTypeInformation, buffer, sizeof buffer, &length) != 0) continue;
    const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
    if (info->TypeName.Length / sizeof(wchar_t) == typeLength &&
        std::wcsncmp(info->TypeName.Buffer, type, typeLength) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace kestrix::e2e
