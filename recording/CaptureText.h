// The text the signal diagnostic prints for one capture, platform-free so that the Windows
// diagnostic and the native replay tool print the same decision lines from the same decisions.
// The user guide quotes these lines: a change to their wording changes what users read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "PressTracker.h"

namespace kestrix::diag {

// The lines for one capture, from the decisions the worker made on it: "changes (us): ...", the
// word read and its action (or why the frame was rejected), what the worker did with it for the
// press under way (a new press, a held key's frame sent again or not, a dropped word that keeps
// the press going, a word outside the keymap that ends it), what each reading made of the capture
// (confirmed, the first bad bit cell, the change that did not confirm the word, or a bit period
// that is not RC-5) and the remote's fitted clock.
std::vector<std::string> DescribeCapture(const EdgeCapture& capture, const FrameReading& reading,
                                         const PressDecision& press);

// "sends WM_COMMAND 40058/0", "sends WM_USER 0/104 (no player here: answered 0)": one message the
// dispatch sends, where no player answers (every question is answered 0).
std::string DescribeSend(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

// printf into a string (at most 255 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A tick difference in whole microseconds, rounded to the nearest.
long long Microseconds(std::int64_t ticks, std::int64_t frequency);

}  // namespace kestrix::diag
