// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Keeps a stylized movie from flickering. The style tool sees every frame on its own and
// turns the smallest change between two frames (sensor noise, a pixel of motion) into
// different brush strokes. SteadyFrames follows the source's motion with dense optical
// flow (DIS, on a reduced copy of the frame) and blends the previous output frame, warped
// onto the new frame, into the new stylized frame wherever the flow can be trusted: the
// backward flow must agree with the forward flow, and the warped previous source must
// match the new source in colour. Where the content is new (occlusions, the picture's
// edges) the stylized frame stands alone; when most of the frame is new (a cut) the chain
// starts again from the stylized frame.
//
// One instance per video track, used from that track's queue only. It holds the previous
// source frame (reduced) and the previous output frame, nothing more, so its memory does
// not grow with the movie's length.

#include "PixelBuffer.h"

#include <memory>

namespace kanvo {

class SteadyFrames {
public:
    // Share of the warped previous output in a trusted pixel, the rest being the new
    // stylized frame. Measured with bench_steady (a noisy photograph panned 4 pixels a
    // frame, the eight pretrained styles): the flicker left, steady against plain, was
    // 0.45-0.47 at 0.5, 0.36-0.38 at 0.6, 0.28-0.30 at 0.7, 0.20-0.22 at 0.8 and 0.12-0.14
    // at 0.9, while the distance from the style's own frames grew by about 17 % a step.
    // 0.7 keeps a wide margin below half the flicker; higher weights pull the frames further
    // from the style's own (40 % further at 0.9).
    static constexpr float kBlendWeight = 0.7f;
    // The flow is estimated on a copy at most this wide (the height in proportion). On the
    // same clip 320, 480 and the full 640 gave the same flicker, and the flow is most of the
    // step's cost (about 60 ms a frame at 480 on one core, half that at 320); 480 leaves
    // room for finer motion than one global pan, at about 1.5 % of the style tool's time
    // for a 1920x1080 frame.
    static constexpr int kFlowWidth = 480;
    // A frame with less than this share of trusted pixels starts a new shot.
    static constexpr double kCutTrustShare = 0.5;

    struct Tuning {
        float blendWeight = kBlendWeight;
        int flowWidth = kFlowWidth;
    };

    // What happened to the last frame.
    struct Report {
        bool blended = false;    // the previous output went into the frame
        bool cut = false;        // too little of the frame was trusted: a new shot
        double trustedShare = 0; // share of the frame's pixels the flow was trusted for
    };

    SteadyFrames();
    explicit SteadyFrames(Tuning tuning);
    ~SteadyFrames();
    SteadyFrames(const SteadyFrames&) = delete;
    SteadyFrames& operator=(const SteadyFrames&) = delete;

    // Before the frame is stylized: takes source frame t and estimates its motion against
    // the previous source frame.
    void takeSource(const PixelBuffer& source);
    // After: steadies the stylized frame t (same size as the source) in place and keeps the
    // result as the previous output.
    void steady(PixelBuffer& stylized);
    // Starts a new chain: the next frame stands alone (a change of style).
    void reset();

    Report lastReport() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace kanvo
