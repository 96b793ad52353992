// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Keeps a stylized movie from flickering. The style tool sees every frame on its own and
// turns the smallest change between two frames (sensor noise, a pixel of motion) into
// different brush strokes. SteadyFrames follows the source's motion with dense optical
// flow (DIS, on a reduced copy of the frame) and blends the previous output frame, warped
// onto the new frame, into the new stylized frame wherever the warp explains the new
// source: its colours must match the new source's once a smooth change of brightness is
// allowed for, and where the flow itself is in doubt (forward and backward flow disagree,
// or the motion has a boundary) they must match closely. The warped output is brightened
// or darkened as the stylized frames are, smoothly, so fades and lights switched on are
// followed without a lag. Where the content is new (occlusions, the picture's edges) the
// stylized frame stands alone; when most of the frame cannot be explained by the previous
// one (a cut) the chain starts again from the stylized frame.
//
// The result depends only on the frames: the flow and every filter run on the calling
// thread, whatever the number of cores.
//
// One instance per video track, used from that track's queue only. It holds the previous
// source frame (reduced), the previous stylized frame (reduced) and the previous output
// frame, nothing more, so its memory does not grow with the movie's length.

#include "PixelBuffer.h"

#include <QByteArray>

#include <memory>

namespace kanvo {

class SteadyFrames {
public:
    // Share of the warped previous output in a trusted pixel, the rest being the new
    // stylized frame. Measured with bench_steady (clips of 480x272 made from photographs,
    // through H.264; la_muse), flicker left, steady against plain, at 0.7 / 0.8 / 0.85:
    // textured pan 0.33 / 0.26 / 0.22, low-texture pan 0.42 / 0.35 / 0.32, zoom
    // 0.31 / 0.24 / 0.20, static shot 0.38 / 0.30 / 0.26; the moving object's trail and the
    // fade's lag stayed within bounds at all three. 0.85 keeps every clip kind clearly under
    // its bound (the static shot, whose flicker changes slowest, at 0.26 rather than at the
    // edge of 0.3 with 0.8), so clips unlike the benchmark's keep a margin.
    static constexpr float kBlendWeight = 0.85f;
    // The flow is estimated on a copy at most this wide (the height in proportion). On the
    // same clip 320, 480 and the full 640 gave the same flicker, and the flow is most of the
    // step's cost (about 60 ms a frame at 480 on one core, half that at 320); 480 leaves
    // room for finer motion than one global pan, at about 1.5 % of the style tool's time
    // for a 1920x1080 frame.
    static constexpr int kFlowWidth = 480;
    // A frame of which more than this share cannot be explained by warping the previous
    // source (new content, or colours far off) starts a new shot.
    static constexpr double kCutUnexplainedShare = 0.5;

    struct Tuning {
        float blendWeight = kBlendWeight;
        int flowWidth = kFlowWidth;
    };

    // What happened to the last frame.
    struct Report {
        bool blended = false;    // the previous output went into the frame
        bool cut = false;        // most of the frame was not the previous one warped: a new shot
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

    // What the chain needs to go on with the next frame, as bytes; restoreState() takes it
    // into a fresh instance of the same tuning, which then gives the frames this one would.
    QByteArray saveState() const;
    bool restoreState(const QByteArray& state);

    Report lastReport() const;

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace kanvo
