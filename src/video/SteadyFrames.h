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
    // stylized frame. Measured with the movie benchmark on a panned, noisy photograph and
    // eight real styles: 0.5 leaves too much of the flicker, 0.9 smears the strokes along the
    // motion and lags behind changes of light.
    static constexpr float kBlendWeight = 0.7f;
    // The flow is estimated on a copy at most this wide (the height in proportion).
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
