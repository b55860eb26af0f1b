#pragma once
// Recorded reference tones played at the pitch the tuner calls in tune. The bundle's string tones
// ("<prefix>_<pitch>.m4a") are recorded at their note at concert A 440 in equal temperament; a
// recording may be a little off its note (the plucked strings synthesised for the bundle are up to
// 0.6 cents flat at the bottom), so its pitch is measured before it is played faster or slower.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace reference_tone {

// The pitch (Hz) of the steady tone in `stereo` (44 100 Hz interleaved stereo; the left channel is
// read) that lies within a semitone of `nominalHz`: the lag where the tone's difference function
// is deepest, between whole lags by the parabola through the dip (to about a tenth of a cent), over
// up to one second after its first tenth of a second.
// Nothing when there is no clear period there (silence, noise, fewer than eight periods).
std::optional<double> measuredPitch(const std::int16_t* stereo, std::size_t frames, double nominalHz);

}  // namespace reference_tone
