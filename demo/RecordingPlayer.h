// Plays a recording through the simulated card into the real plugin: every frame of the recording
// (a run of bursts between idle spaces) goes out as timed bursts, the recorded pause before it kept
// up to a second, and one line per frame tells what the player received and the state it is in,
// beside what the recording says the worker decided on it, when the diagnostic wrote that down.
// The frames of one press (from a frame the recording calls a new press, or one after a pause of
// kNewPressPauseUs, to the next such frame) are played together; when the
// card blames the machine for losing one of them (one the recording shows read: a frame recorded
// garbled stays as it was), the press is played again, as a person presses again, up to kAttempts
// times: a lost frame changes what the worker makes of the frames after it.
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
// A pause this long ends any press, at any clock the worker reads (two repeat periods of a remote
// 12 % slow and 10 ms are 265 ms from frame start to frame start).
inline constexpr std::int64_t kNewPressPauseUs = 300000;
// Plays of one press, and the frames of a press kept for playing it again.
inline constexpr int kAttempts = 5;
inline constexpr std::size_t kLongestPress = 2000;

class RecordingPlayer {
 public:
  // The player's window must belong to the calling thread, which is pumped while it waits.
  RecordingPlayer(simhost::PlayerWindow& player, Print print);
  ~RecordingPlayer();
  RecordingPlayer(const RecordingPlayer&) = delete;
  RecordingPlayer& operator=(const RecordingPlayer&) = delete;

  // Takes the next frame: a frame after a press's pause plays the press before it.
  void Play(const recording::RecordedFrame& frame);
  // Plays the last press.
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

  // Plays a press's frames, again while the card blames the machine for one of them.
  void PlayPress();
  // Schedules one frame after the one before it, and prints the lines of frames now done.
  void Schedule(const recording::RecordedFrame& frame, int number, std::int64_t pauseUs);
  // Waits for the first frame under way to be done and prints its line; true when the card
  // blamed the machine for losing it.
  bool ReportFirst(bool last);

  std::vector<recording::RecordedFrame> press_;  // the press being gathered
  int pressFirst_ = 1;                           // its first frame's number
  bool blamed_ = false;                          // in the press's play under way
  LONGLONG lastTick_ = 0;                        // the last frame scheduled
  std::int64_t lastDurationUs_ = 0;

  simhost::PlayerWindow& player_;
  Print print_;
  std::deque<Sent> sent_;         // scheduled, not reported yet
  std::deque<Message> messages_;  // received, not given to a frame yet
  simhost::PlayerState state_;    // after the messages given to frames so far
  int machineLosses_ = 0;
};

}  // namespace kestrix::demo
