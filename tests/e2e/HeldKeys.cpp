#include "HeldKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "MessagePump.h"

namespace kestrix::e2e {
namespace {

// The final reports of the `frames` frames from the one at `first` on.
std::vector<SimCardFrameReport> FinalReports(LONGLONG first, int frames) {
  std::vector<SimCardFrameReport> reports(frames);
  int copied = 0;
  simhost::PumpUntil(
      [&] {
        copied = SimCard_GetFrameReports(first, reports.data(), frames);
        if (copied != frames) return false;
        for (const auto& report : reports) {
          if (report.verdict == SIMCARD_FRAME_PENDING) return false;
        }
        return true;
      },
      10s);
  reports.resize(copied);
  return reports;
}

// A frame's verdict in one letter (Describe).
char Letter(const SimCardFrameReport& report) {
  switch (report.verdict) {
    case SIMCARD_FRAME_READ_IN_FULL:
      return 'F';
    case SIMCARD_FRAME_NOT_HEARD:
      return 'N';
    case SIMCARD_FRAME_READ_LATE:
      return ReadInFirstBurst(report) ? 'l' : 'L';
    case SIMCARD_FRAME_READ_GAP:
      return 'G';
    default:
      return '?';
  }
}

std::string Frames(const std::vector<int>& frames) {
  std::string text;
  for (int frame : frames) text += (text.empty() ? "" : ",") + std::to_string(frame);
  return text.empty() ? "none" : text;
}

}  // namespace

std::vector<bool> ActingFrames(const std::vector<Reading>& readings, bool repeats) {
  std::vector<bool> acts(readings.size(), false);
  int first = -1, last = -1;  // the press under way: its first and its latest frame
  for (int frame = 0; frame < static_cast<int>(readings.size()); ++frame) {
    const bool carriesOn = last >= 0 && frame - last <= kMostFramesOn;
    switch (readings[frame]) {
      case Reading::Word:
        if (!carriesOn) first = frame;
        acts[frame] = !carriesOn || (repeats && frame - first >= kFirstFrameActingAgain);
        last = frame;
        break;
      case Reading::Dropped:
        if (carriesOn) last = frame;
        break;
      case Reading::Nothing:
        break;
    }
  }
  return acts;
}

std::vector<int> Indices(const std::vector<bool>& frames) {
  std::vector<int> indices;
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    if (frames[i]) indices.push_back(i);
  }
  return indices;
}

// A frame read in full gives the word; anything else is the plugin's loss. A frame the card
// signalled to no live registration, or whose first burst was over before the worker's first read,
// gives nothing: a capture begins in the first burst (its gate read and first sample). Of any other
// frame the machine lost, the worker may have made anything.
std::vector<Reading> PossibleReadings(const SimCardFrameReport& report) {
  if (report.verdict == SIMCARD_FRAME_READ_IN_FULL) return {Reading::Word};
  if (BroughtNothing(report)) return {Reading::Nothing};
  return {Reading::Word, Reading::Dropped, Reading::Nothing};
}

std::set<std::vector<bool>> AllowedOutcomes(const std::vector<SimCardFrameReport>& reports,
                                            bool repeats) {
  std::set<std::vector<bool>> outcomes;
  std::vector<Reading> readings(reports.size());
  std::function<void(std::size_t)> choose = [&](std::size_t frame) {
    if (frame == reports.size()) {
      outcomes.insert(ActingFrames(readings, repeats));
      return;
    }
    for (const Reading reading : PossibleReadings(reports[frame])) {
      readings[frame] = reading;
      choose(frame + 1);
    }
  };
  choose(0);
  return outcomes;
}

// A message belongs to the latest frame whose first read came before it. The worker reads one frame
// per capture and sends what it brought before it reads the line again, so a frame's messages come
// after its first read and before the next frame's; a frame without a first read brings nothing
// (PossibleReadings).
Hold HoldKey(PluginSession& session, unsigned short word, bool toggle, int frames) {
  Hold hold;
  PluginSession::Listening listening(session);
  session.Player().ClearLog();
  const LONGLONG first = session.Send(word, toggle, frames);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  // The card is left alone until the last frame's capture is over (CaptureOver).
  const LONGLONG last = first + static_cast<LONGLONG>((frames - 1) * kRepeatMs / 1000 *
                                                      static_cast<double>(frequency.QuadPart));
  simhost::PumpUntil([&] { return CaptureOver(last); }, 10s);
  hold.reports = FinalReports(first, frames);
  for (const auto& report : hold.reports) session.CountFrame(report);
  // Whatever the worker made of the last frame has reached the player once it listens again.
  hold.workerListens = WorkerArmedAgain();
  hold.brought.resize(hold.reports.size());
  for (const auto& message : session.Player().Log()) {
    int frame = -1;
    for (int i = 0; i < static_cast<int>(hold.reports.size()); ++i) {
      const SimCardFrameReport& report = hold.reports[i];
      const auto firstRead =
          report.tick + static_cast<LONGLONG>(report.firstReadUs * 1e-6 * frequency.QuadPart);
      if (report.firstReadUs >= 0 && firstRead <= message.tick) frame = i;
    }
    const Expected got{message.message, message.wParam, message.lParam};
    (frame >= 0 ? hold.brought[frame] : hold.beforeAnyRead).push_back(got);
  }
  return hold;
}

bool InFull(const SimCardFrameReport& report) {
  return report.verdict == SIMCARD_FRAME_READ_IN_FULL;
}

std::string Describe(const Hold& hold) {
  std::string text;
  std::vector<int> acted;
  for (std::size_t i = 0; i < hold.reports.size(); ++i) {
    text += Letter(hold.reports[i]);
    if (!hold.brought[i].empty()) acted.push_back(static_cast<int>(i));
  }
  return text + ", acted on " + Frames(acted);
}

// The frames that acted must be the ones the rules choose for some reading of the frames the
// machine lost, each frame read in full being read.
bool CheckHold(const Hold& hold, int frames, const std::vector<Expected>& messages, bool repeats,
               const std::vector<int>& actingInFull) {
  if (static_cast<int>(hold.reports.size()) != frames) {
    ADD_FAILURE() << "the card reported " << hold.reports.size() << " of " << frames << " frames";
    return false;
  }
  for (const auto& report : hold.reports) {
    if (report.verdict == SIMCARD_FRAME_PENDING) {
      ADD_FAILURE() << "a frame's report stayed pending";
      return false;
    }
  }
  EXPECT_TRUE(hold.workerListens) << "the worker stopped listening";
  EXPECT_TRUE(hold.beforeAnyRead.empty())
      << "messages before any frame was read: " << ::testing::PrintToString(hold.beforeAnyRead);

  std::vector<bool> acted(frames, false);
  bool firstAction = true;
  for (int i = 0; i < frames; ++i) {
    const auto& brought = hold.brought[i];
    if (brought.empty()) continue;
    acted[i] = true;
    // A later action of a key that acts once per press (a press ended by lost frames) starts
    // from the state the first left, so only its first message is known.
    if (firstAction) {
      EXPECT_EQ(brought, messages) << "frame " << i;
    } else {
      EXPECT_EQ(brought.size(), messages.size()) << "frame " << i;
      EXPECT_EQ(brought.front(), messages.front()) << "frame " << i;
    }
    firstAction = false;
  }

  const auto allowed = AllowedOutcomes(hold.reports, repeats);
  if (allowed.count(acted) == 0) {
    std::string why;
    for (int i = 0; i < frames; ++i) {
      bool always = true, ever = false;
      for (const auto& outcome : allowed) {
        always = always && outcome[i];
        ever = ever || outcome[i];
      }
      if (InFull(hold.reports[i]) && always && !acted[i]) {
        why +=
            "\n  frame " + std::to_string(i) + " was read in full and must act: the plugin lost it";
      } else if (acted[i] && !ever) {
        why += "\n  frame " + std::to_string(i) + " acted, which no reading of the frames allows";
      }
    }
    std::vector<Reading> lostAsNothing;
    for (const auto& report : hold.reports) {
      lostAsNothing.push_back(InFull(report) ? Reading::Word : Reading::Nothing);
    }
    ADD_FAILURE()
        << "frames " << Describe(hold) << " (F read in full, N not heard, L read late, "
        << "l read late after one read, G read with a gap); had the lost frames brought nothing, "
        << Frames(Indices(ActingFrames(lostAsNothing, repeats))) << " would act" << why;
    return false;
  }

  // Chains of frames read in full, each at most kMostFramesOn after the one before, from a frame
  // that surely began a press: read in full, with nothing read of the two frames before it.
  // By the rules the press runs through the chain whatever became of the frames in between, so
  // the chain's frames act as `actingInFull` says, counted from the chain's first.
  const bool actsAgain =
      std::any_of(actingInFull.begin(), actingInFull.end(), [](int frame) { return frame > 0; });
  bool shown = false;
  for (int start = 0; start < frames; ++start) {
    if (!InFull(hold.reports[start])) continue;
    bool began = true;
    for (int before = std::max(0, start - kMostFramesOn); before < start; ++before) {
      began =
          began && PossibleReadings(hold.reports[before]) == std::vector<Reading>{Reading::Nothing};
    }
    if (!began) continue;
    bool held = false, again = false;
    for (int frame = start, last = start; frame < frames && frame - last <= kMostFramesOn;
         ++frame) {
      if (!InFull(hold.reports[frame])) continue;
      last = frame;
      const int into = frame - start;
      const bool acts =
          std::find(actingInFull.begin(), actingInFull.end(), into) != actingInFull.end();
      EXPECT_EQ(acted[frame], acts)
          << "frame " << frame << ", " << into << " frames into the press begun by frame " << start
          << "; " << Describe(hold);
      if (into > 0) (acts ? again : held) = true;
    }
    shown = shown || (held && (again || !actsAgain));
  }
  return shown;
}

void GoingAgain::Spent(int made, std::chrono::steady_clock::time_point begin) {
  if (made > 1) spent_ += std::chrono::steady_clock::now() - begin;
}

std::string GoingAgain::Bounds(int made) const {
  return std::to_string(made) + " of at most " + std::to_string(most_) + ", " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(spent_).count()) +
         " s of the program's " + std::to_string(total_.count()) + " s for going again used";
}

}  // namespace kestrix::e2e
