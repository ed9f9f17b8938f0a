#include "RemoteCommands.h"

namespace kestrix {
namespace {

void SendCommand(HostPlayer& host, WindowRef window, std::uintptr_t command) {
  host.Send(window, kWmCommand, command, 0);
}

std::int32_t Query(HostPlayer& host, WindowRef window, std::intptr_t query) {
  return host.Send(window, kWmUser, 0, query);
}

void SetPlaylistPosition(HostPlayer& host, WindowRef window, std::int32_t position) {
  host.Send(window, kWmUser, static_cast<std::uintptr_t>(position), kSetPlaylistPosition);
}

}  // namespace

std::optional<RemoteAction> LookupAction(CodeWord word) {
  for (const RemoteKey& key : kRemoteKeys) {
    if (key.word == word) return key.action;
  }
  return std::nullopt;
}

const char* ActionName(RemoteAction action) {
  switch (action) {
    case RemoteAction::VolumeUp:
      return "volume up";
    case RemoteAction::VolumeDown:
      return "volume down";
    case RemoteAction::PreviousEntry:
      return "previous entry";
    case RemoteAction::NextEntry:
      return "next entry";
    case RemoteAction::Back5Seconds:
      return "back 5 seconds";
    case RemoteAction::Stop:
      return "stop";
    case RemoteAction::PlayOrPause:
      return "play or pause";
    case RemoteAction::Forward5Seconds:
      return "forward 5 seconds";
    case RemoteAction::Play:
      return "play";
  }
  return "?";
}

void DispatchCode(CodeWord word, HostPlayer& host) {
  WindowRef window = host.FindHostWindow();
  const auto action = LookupAction(word);
  if (!action) return;
  switch (*action) {
    case RemoteAction::VolumeUp:
      SendCommand(host, window, kCommandVolumeUp);
      break;
    case RemoteAction::VolumeDown:
      SendCommand(host, window, kCommandVolumeDown);
      break;
    case RemoteAction::Back5Seconds:
      SendCommand(host, window, kCommandBack5s);
      break;
    case RemoteAction::Forward5Seconds:
      SendCommand(host, window, kCommandForward5s);
      break;
    case RemoteAction::Stop:
      SendCommand(host, window, kCommandStop);
      break;
    case RemoteAction::Play:
      SendCommand(host, window, kCommandPlay);
      break;
    case RemoteAction::PlayOrPause: {
      const bool playing = Query(host, window, kQueryIsPlaying) == 1;
      SendCommand(host, window, playing ? kCommandPause : kCommandPlay);
      break;
    }
    case RemoteAction::PreviousEntry: {
      const std::int32_t position = Query(host, window, kQueryPlaylistPosition);
      if (position > 0) SetPlaylistPosition(host, window, position - 1);
      break;
    }
    case RemoteAction::NextEntry: {
      const std::int32_t position = Query(host, window, kQueryPlaylistPosition);
      const std::int32_t length = Query(host, window, kQueryPlaylistLength);
      // Compared in 64 bits: an answer of INT32_MAX must not wrap to a negative position.
      if (static_cast<std::int64_t>(position) + 1 < length) {
        SetPlaylistPosition(host, window, position + 1);
      }
      break;
    }
  }
}

}  // namespace kestrix
