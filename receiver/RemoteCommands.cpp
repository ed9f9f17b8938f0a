#include "RemoteCommands.h"

namespace kestrix {

// Each key's word in hex, as the decoder builds it from the frame: a change to Rc5Word or to the
// word layout must not move a key.
static_assert(Rc5Word(8, 16) == 0x0212);
static_assert(Rc5Word(8, 21) == 0x2A12);
static_assert(Rc5Word(8, 24) == 0x0612);
static_assert(Rc5Word(8, 38) == 0x1912);
static_assert(Rc5Word(8, 8) == 0x0412);
static_assert(Rc5Word(8, 53) == 0x2B12);
static_assert(Rc5Word(8, 4) == 0x0812);
static_assert(Rc5Word(8, 36) == 0x0912);
static_assert(Rc5Word(8, 49) == 0x2312);
static_assert(Rc5Word(8, 9) == 0x2412);
static_assert(Rc5Word(8, 57) == 0x2712);
static_assert(Rc5Word(8, 5) == 0x2812);
static_assert(Rc5Word(8, 37) == 0x2912);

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

void DispatchCode(CodeWord word, HostPlayer& host) {
  WindowRef window = host.FindHostWindow();
  const RemoteAction* action = LookupAction(word);
  if (!action) return;
  switch (action->kind) {
    case ActionKind::Command:
      SendCommand(host, window, action->command);
      break;
    case ActionKind::PlayOrPause: {
      const bool playing = Query(host, window, kQueryIsPlaying) == 1;
      SendCommand(host, window, playing ? kCommandPause : kCommandPlay);
      break;
    }
    case ActionKind::PreviousEntry: {
      const std::int32_t position = Query(host, window, kQueryPlaylistPosition);
      if (position > 0) SetPlaylistPosition(host, window, position - 1);
      break;
    }
    case ActionKind::NextEntry: {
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
