#include "FrameReader.h"

namespace kestrix {

FrameReading ReadFrame(const EdgeCapture& capture) {
  FrameReading reading;
  reading.fixed.word = DecodeFrame(capture);
  if (reading.fixed.word) {
    reading.fixed.fault = ReadingFault::None;
    reading.word = reading.fixed.word;
    reading.source = FrameSource::FixedGrid;
  }
  return reading;
}

}  // namespace kestrix
