// Plays a recording through the simulated card into the real plugin: every frame of the recording
// (a run of bursts between idle spaces) goes out as timed bursts, the recorded pause before it kept
// up to a second, and one line per frame tells what the player received and the state it is in,
// beside what the recording says the worker decided on it, when the diagnostic wrote that down.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "PlayerWindow.h"
#include "Replay.h"
#include "VirtualRemote.h"

namespace kestrix::demo {

// The longest recorded pause kept between two frames.
inline constexpr std::int64_t kLongestPauseUs = 1000000;

class RecordingPlayer {
 public:
  // The player's window must belong to the calling thread, which is pumped while it waits.
  RecordingPlayer(simhost::PlayerWindow& player, Print print);
  ~RecordingPlayer();
  RecordingPlayer(const RecordingPlayer&) = delete;
  RecordingPlayer& operator=(const RecordingPlayer&) = delete;

  // Schedules the frame after the one before it, and prints the lines of frames now done.
  void Play(const recording::RecordedFrame& frame);
  // Prints the lines of the frames still under way, once they are done.
  void Finish();

  // Frames the card says the machine lost.
  int MachineLosses() const { return machineLosses_; }

 private:
  struct Sent {
    int number = 0;
    long line = 0;
    LONGLONG tick = 0;
    std::int64_t durationUs = 0;
    std::optional<recording::CaptureComment> recorded;
  };
  struct Message {
    simhost::ReceivedMessage message;
    simhost::PlayerState after;
  };

  // Waits for the first frame under way to be done and prints its line.
  void ReportFirst(bool last);

  simhost::PlayerWindow& player_;
  Print print_;
  std::deque<Sent> sent_;         // scheduled, not reported yet
  std::deque<Message> messages_;  // received, not given to a frame yet
  simhost::PlayerState state_;    // after the messages given to frames so far
  int frames_ = 0;
  int machineLosses_ = 0;
};

}  // namespace kestrix::demo
