// SPDX-License-Identifier: GPL-3.0-or-later
#include "SteadyFrames.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace kanvo {

namespace {

// A pixel is trusted when the forward flow, taken where the backward flow points, brings
// it back close to where it started (in pixels of the reduced copy, the usual relative
// bound plus a constant for slow motion) ...
constexpr float kConsistencyRelative = 0.01f;
constexpr float kConsistencyAbsolute = 0.5f;
// ... and when the previous source, warped by the flow, matches the new source within this
// many grey levels (mean of the three colours), well above sensor noise.
constexpr float kColourTolerance = 20.0f;
// Below this size the flow has too little to work with; such frames are left alone.
constexpr int kSmallestFlowSide = 16;

// The frame's memory as a four-channel matrix, bytes A, R, G, B, without copying.
cv::Mat wrap(const PixelBuffer& buffer) {
    return cv::Mat(buffer.height(), buffer.width(), CV_8UC4, const_cast<std::uint8_t*>(buffer.baseAddress()),
                   buffer.bytesPerRow());
}

} // namespace

struct SteadyFrames::State {
    Tuning tuning;
    cv::Ptr<cv::DISOpticalFlow> flowEstimator = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);

    cv::Size frameSize;   // of the source frames
    cv::Size flowSize;    // of the reduced copies
    cv::Mat previousGrey; // reduced previous source
    cv::Mat previousColour;
    cv::Mat grey; // reduced current source
    cv::Mat colour;
    cv::Mat reducedArgb;

    bool haveFlow = false;
    cv::Mat backwardFlow; // frame t to frame t-1, reduced, CV_32FC2
    cv::Mat forwardFlow;  // frame t-1 to frame t
    cv::Mat trust8;       // reduced, CV_8U, 255 where the flow is trusted
    cv::Mat trust;        // the same as CV_32F, 0 to 1, cleaned up

    cv::Mat previousOutput; // full size, bytes A, R, G, B
    Report report;

    // Work matrices kept between frames so steady frames allocate nothing.
    cv::Mat reducedMap, forwardAtTarget, warpedColour, fullFlow, fullMap, warped, fullTrust;
};

SteadyFrames::SteadyFrames() : SteadyFrames(Tuning{}) {}

SteadyFrames::SteadyFrames(Tuning tuning) : d(std::make_unique<State>()) {
    // The step is small next to the style tool's run: it stays on the calling track's
    // queue rather than waking a pool of OpenCV's own threads. OpenCV is used for nothing
    // else in the process.
    static std::once_flag sequential;
    std::call_once(sequential, [] { cv::setNumThreads(1); });
    d->tuning = tuning;
}

SteadyFrames::~SteadyFrames() = default;

void SteadyFrames::reset() {
    d->previousOutput.release();
}

SteadyFrames::Report SteadyFrames::lastReport() const {
    return d->report;
}

void SteadyFrames::takeSource(const PixelBuffer& source) {
    State& s = *d;
    s.report = {};
    s.haveFlow = false;
    const cv::Size size(source.width(), source.height());
    if (size != s.frameSize) {
        // A new frame size (or the first frame) starts a new chain.
        s.frameSize = size;
        const int width = std::min(size.width, std::max(1, s.tuning.flowWidth));
        const int height = std::max(1, int(std::lround(double(size.height) * width / size.width)));
        s.flowSize = cv::Size(width, height);
        s.previousGrey.release();
        s.previousColour.release();
        s.previousOutput.release();
    }
    if (s.flowSize.width < kSmallestFlowSide || s.flowSize.height < kSmallestFlowSide) return;

    const cv::Mat full = wrap(source);
    const cv::Mat* argb = &full;
    if (s.flowSize != size) {
        cv::resize(full, s.reducedArgb, s.flowSize, 0, 0, cv::INTER_AREA);
        argb = &s.reducedArgb;
    }
    s.colour.create(s.flowSize, CV_8UC3);
    const int fromTo[] = {3, 0, 2, 1, 1, 2}; // A,R,G,B -> B,G,R
    cv::mixChannels(argb, 1, &s.colour, 1, fromTo, 3);
    cv::cvtColor(s.colour, s.grey, cv::COLOR_BGR2GRAY);

    if (!s.previousGrey.empty()) {
        s.flowEstimator->calc(s.grey, s.previousGrey, s.backwardFlow);
        s.flowEstimator->calc(s.previousGrey, s.grey, s.forwardFlow);

        // Where each pixel of frame t was in frame t-1.
        s.reducedMap.create(s.flowSize, CV_32FC2);
        for (int y = 0; y < s.flowSize.height; ++y) {
            const auto* f = s.backwardFlow.ptr<cv::Vec2f>(y);
            auto* m = s.reducedMap.ptr<cv::Vec2f>(y);
            for (int x = 0; x < s.flowSize.width; ++x)
                m[x] = cv::Vec2f(float(x) + f[x][0], float(y) + f[x][1]);
        }
        cv::remap(s.forwardFlow, s.forwardAtTarget, s.reducedMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::remap(s.previousColour, s.warpedColour, s.reducedMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);

        s.trust8.create(s.flowSize, CV_8U);
        const float right = float(s.flowSize.width - 1);
        const float bottom = float(s.flowSize.height - 1);
        long trusted = 0;
        for (int y = 0; y < s.flowSize.height; ++y) {
            const auto* b = s.backwardFlow.ptr<cv::Vec2f>(y);
            const auto* f = s.forwardAtTarget.ptr<cv::Vec2f>(y);
            const auto* m = s.reducedMap.ptr<cv::Vec2f>(y);
            const auto* now = s.colour.ptr<cv::Vec3b>(y);
            const auto* then = s.warpedColour.ptr<cv::Vec3b>(y);
            auto* t = s.trust8.ptr<std::uint8_t>(y);
            for (int x = 0; x < s.flowSize.width; ++x) {
                const bool inside = m[x][0] >= 0 && m[x][0] <= right && m[x][1] >= 0 && m[x][1] <= bottom;
                const float sumX = b[x][0] + f[x][0];
                const float sumY = b[x][1] + f[x][1];
                const float lengths =
                    b[x][0] * b[x][0] + b[x][1] * b[x][1] + f[x][0] * f[x][0] + f[x][1] * f[x][1];
                const bool consistent =
                    sumX * sumX + sumY * sumY <= kConsistencyRelative * lengths + kConsistencyAbsolute;
                const float colourDifference = (std::abs(float(now[x][0]) - float(then[x][0])) +
                                                std::abs(float(now[x][1]) - float(then[x][1])) +
                                                std::abs(float(now[x][2]) - float(then[x][2]))) /
                                               3.0f;
                const bool ok = inside && consistent && colourDifference <= kColourTolerance;
                t[x] = ok ? 255 : 0;
                trusted += ok;
            }
        }
        s.report.trustedShare = double(trusted) / double(s.flowSize.area());
        s.report.cut = s.report.trustedShare < kCutTrustShare;
        // Single untrusted pixels amid trusted ones are the noise's doing: they go. Around the
        // untrusted areas that remain, keep a margin: the flow is least sure at their borders.
        cv::medianBlur(s.trust8, s.trust8, 3);
        cv::erode(s.trust8, s.trust8, cv::Mat());
        s.trust8.convertTo(s.trust, CV_32F, 1.0 / 255.0);
        s.haveFlow = !s.report.cut;
    }
    std::swap(s.grey, s.previousGrey);
    std::swap(s.colour, s.previousColour);
}

void SteadyFrames::steady(PixelBuffer& stylized) {
    State& s = *d;
    cv::Mat out = wrap(stylized);
    const bool chained = s.haveFlow && !s.previousOutput.empty() && out.size() == s.frameSize &&
                         s.previousOutput.size() == out.size();
    s.report.blended = chained;
    if (chained) {
        // The backward flow at full size, in full-size pixels: where each pixel was.
        cv::resize(s.backwardFlow, s.fullFlow, s.frameSize, 0, 0, cv::INTER_LINEAR);
        const float scaleX = float(s.frameSize.width) / float(s.flowSize.width);
        const float scaleY = float(s.frameSize.height) / float(s.flowSize.height);
        s.fullMap.create(s.frameSize, CV_32FC2);
        for (int y = 0; y < s.frameSize.height; ++y) {
            const auto* f = s.fullFlow.ptr<cv::Vec2f>(y);
            auto* m = s.fullMap.ptr<cv::Vec2f>(y);
            for (int x = 0; x < s.frameSize.width; ++x)
                m[x] = cv::Vec2f(float(x) + f[x][0] * scaleX, float(y) + f[x][1] * scaleY);
        }
        cv::remap(s.previousOutput, s.warped, s.fullMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::resize(s.trust, s.fullTrust, s.frameSize, 0, 0, cv::INTER_LINEAR);

        const float weight = s.tuning.blendWeight;
        const int values = s.frameSize.width * 4;
        for (int y = 0; y < s.frameSize.height; ++y) {
            const float* t = s.fullTrust.ptr<float>(y);
            const std::uint8_t* w = s.warped.ptr<std::uint8_t>(y);
            std::uint8_t* o = out.ptr<std::uint8_t>(y);
            for (int i = 0; i < values; ++i) {
                const float share = weight * t[i >> 2];
                o[i] = std::uint8_t(float(o[i]) + share * (float(w[i]) - float(o[i])) + 0.5f);
            }
        }
    }
    out.copyTo(s.previousOutput);
}

} // namespace kanvo
