// SPDX-License-Identifier: GPL-3.0-or-later
#include "SteadyFrames.h"

#include <QDataStream>
#include <QIODevice>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace kanvo {

namespace {

// The colour residual: the new source against the previous source warped onto it, once the
// smooth part of their difference (a change of brightness) is taken out, mean of the three
// colours over 3x3 pixels, in grey levels. Up to kResidualTrusted the warp is trusted fully,
// beyond kResidualUnexplained not at all. Sensor noise of sigma 2.8 and H.264 leave about 3
// to 5. Noisier sources raise the bounds to kNoiseTrusted and kNoiseUnexplained times the
// source's noise (sigma, estimated on the new source alone, so a cut cannot raise them).
constexpr float kResidualTrusted = 8.0f;
constexpr float kResidualUnexplained = 20.0f;
constexpr float kNoiseTrusted = 2.5f;
constexpr float kNoiseUnexplained = 5.0f;
// Where the flow itself is in doubt (below) the colours must match closely: trusted fully up
// to half the bound of full trust, not at all beyond it. Where the doubt is strong (the
// check's left side beyond kStrongDoubt times its right side) and the picture has texture,
// the check is sure and nothing is trusted: an object's strokes must not stay behind where
// the background has the object's colours. Where it has little texture (sky, walls, skin,
// out-of-focus areas) the flow's own error is large and its checks say little, so the colours
// decide there. Texture is the mean squared gradient over 7x7 pixels, in grey levels per pixel.
constexpr float kStrongDoubt = 2.0f;
constexpr float kTexturedEnergy = 1.0f;
// Forward and backward flow disagree (occlusion) when |b + f|^2 > 0.01 (|b|^2 + |f|^2) + 0.5,
// in pixels of the reduced copy, plus kFlowErrorScale times the frame's median disagreement:
// in low-texture areas the flow's own error is larger than the constant allows for.
constexpr float kConsistencyRelative = 0.01f;
constexpr float kConsistencyAbsolute = 0.5f;
// The allowance is capped, so a frame whose flow is wrong everywhere (a cut) is not excused.
constexpr float kFlowErrorScale = 4.0f;
constexpr float kFlowErrorCap = 2.0f;
// The motion has a boundary where |grad u|^2 + |grad v|^2 > 0.01 |w|^2 + 0.002, plus
// kFlowErrorScale times the frame's median of the left side (the flow's own roughness), up
// to kRoughnessCap.
constexpr float kBoundaryRelative = 0.01f;
constexpr float kBoundaryAbsolute = 0.002f;
constexpr float kRoughnessCap = 0.05f;
// The smooth part of the sources' difference, a change of brightness: a Gaussian of this
// share of the reduced width.
constexpr double kSmoothShare = 1.0 / 24.0;
// The change of brightness the warped output follows: the stylized frames' difference
// smoothed wider, so the style's own flicker, which is finer, stays out of it.
constexpr double kBrightnessShare = 1.0 / 8.0;
// Below this size the flow has too little to work with; such frames are left alone.
constexpr int kSmallestFlowSide = 16;

// The frame's memory as a four-channel matrix, bytes A, R, G, B, without copying.
cv::Mat wrap(const PixelBuffer& buffer) {
    return cv::Mat(buffer.height(), buffer.width(), CV_8UC4, const_cast<std::uint8_t*>(buffer.baseAddress()),
                   buffer.bytesPerRow());
}

// A Gaussian blur of standard deviation `sigma`, done on a copy reduced so that the blur
// spans a few pixels there, then enlarged to `size`: the cost does not grow with sigma.
void smooth(const cv::Mat& source, cv::Mat& small, cv::Mat& destination, double sigma, cv::Size size) {
    const double factor = std::max(1.0, sigma / 2.0);
    const cv::Size reduced(std::max(1, int(std::lround(source.cols / factor))),
                           std::max(1, int(std::lround(source.rows / factor))));
    cv::resize(source, small, reduced, 0, 0, cv::INTER_AREA);
    const double left = sigma / factor;
    cv::GaussianBlur(small, small, cv::Size(), left, left, cv::BORDER_REPLICATE);
    cv::resize(small, destination, size, 0, 0, cv::INTER_LINEAR);
}

// The median of the values (a copy is partly sorted).
float median(std::vector<float>& values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The standard deviation of the picture's noise, from the median absolute response to a
// mask that cancels smooth content (its squares sum to 36); the median keeps edges and most
// texture out of it.
float noiseSigma(const cv::Mat& grey, cv::Mat& response) {
    static const cv::Mat mask = (cv::Mat_<float>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1);
    if (grey.cols < 3 || grey.rows < 3) return 0;
    cv::filter2D(grey, response, CV_32F, mask, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    const cv::Mat inner = response(cv::Rect(1, 1, grey.cols - 2, grey.rows - 2));
    std::vector<float> values;
    values.reserve(std::size_t(inner.total()));
    for (int y = 0; y < inner.rows; ++y) {
        const float* r = inner.ptr<float>(y);
        for (int x = 0; x < inner.cols; ++x)
            values.push_back(std::abs(r[x]));
    }
    return 1.4826f * median(values) / 6.0f;
}

float ramp(float value, float full, float none) {
    return std::clamp((none - value) / (none - full), 0.0f, 1.0f);
}

} // namespace

struct SteadyFrames::State {
    Tuning tuning;
    cv::Ptr<cv::DISOpticalFlow> flowEstimator = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);

    cv::Size frameSize; // of the source frames
    cv::Size flowSize;  // of the reduced copies
    double smoothSigma = 1, brightnessSigma = 1;
    cv::Mat previousGrey; // reduced previous source
    cv::Mat previousColour;
    cv::Mat grey; // reduced current source
    cv::Mat colour;
    cv::Mat reducedArgb;

    bool haveFlow = false;
    cv::Mat backwardFlow; // frame t to frame t-1, reduced, CV_32FC2
    cv::Mat forwardFlow;  // frame t-1 to frame t
    cv::Mat reducedMap;   // where each reduced pixel of frame t was in frame t-1
    cv::Mat trust;        // reduced, CV_32F, 0 to 1

    cv::Mat previousOutput;   // full size, bytes A, R, G, B
    cv::Mat previousStylized; // reduced, CV_32FC4, the previous stylized frame before blending
    Report report;

    // Work matrices kept between frames so steady frames allocate nothing.
    cv::Mat gradientX, gradientY, texture;
    cv::Mat small, forwardAtTarget, warpedColour, difference, smoothDifference, residual, doubt, flowGradient;
    cv::Mat stylized, warpedStylized, change, weighted, weightSum, packed, fullFlow, fullMap, warped,
        fullPacked;
    std::vector<float> disagreement;
};

SteadyFrames::SteadyFrames() : SteadyFrames(Tuning{}) {}

SteadyFrames::SteadyFrames(Tuning tuning) : d(std::make_unique<State>()) {
    // The step is small next to the style tool's run: it stays on the calling track's
    // queue rather than waking a pool of OpenCV's own threads, and its results do not
    // depend on how the work would be split between threads. OpenCV is used for nothing
    // else in the process.
    static std::once_flag sequential;
    std::call_once(sequential, [] { cv::setNumThreads(1); });
    d->tuning = tuning;
}

SteadyFrames::~SteadyFrames() = default;

void SteadyFrames::reset() {
    d->previousOutput.release();
    d->previousStylized.release();
}

namespace {

void writeMat(QDataStream& out, const cv::Mat& m) {
    out << qint32(m.rows) << qint32(m.cols) << qint32(m.type());
    const int rowBytes = int(m.cols * m.elemSize());
    for (int y = 0; y < m.rows; ++y)
        out.writeRawData(m.ptr<char>(y), rowBytes);
}

bool readMat(QDataStream& in, cv::Mat& m) {
    qint32 rows = 0, cols = 0, type = 0;
    in >> rows >> cols >> type;
    if (in.status() != QDataStream::Ok || rows < 0 || cols < 0 || rows > 1 << 16 || cols > 1 << 16)
        return false;
    if (rows == 0 || cols == 0) {
        m.release();
        return true;
    }
    m.create(rows, cols, type);
    const int rowBytes = int(m.cols * m.elemSize());
    for (int y = 0; y < rows; ++y)
        if (in.readRawData(m.ptr<char>(y), rowBytes) != rowBytes) return false;
    return true;
}

} // namespace

QByteArray SteadyFrames::saveState() const {
    const State& s = *d;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(s.frameSize.width) << qint32(s.frameSize.height);
    for (const cv::Mat* m : {&s.previousGrey, &s.previousColour, &s.previousOutput, &s.previousStylized})
        writeMat(out, *m);
    return bytes;
}

bool SteadyFrames::restoreState(const QByteArray& state) {
    State& s = *d;
    QDataStream in(state);
    qint32 width = 0, height = 0;
    in >> width >> height;
    if (in.status() != QDataStream::Ok || width < 0 || height < 0) return false;
    const cv::Size size(width, height);
    if (size.area() > 0) {
        // As takeSource() sets them up for a frame of this size.
        const int flowWidth = std::min(size.width, std::max(1, s.tuning.flowWidth));
        s.flowSize =
            cv::Size(flowWidth, std::max(1, int(std::lround(double(size.height) * flowWidth / size.width))));
        s.smoothSigma = std::max(1.0, flowWidth * kSmoothShare);
        s.brightnessSigma = std::max(1.0, flowWidth * kBrightnessShare);
    }
    s.frameSize = size;
    for (cv::Mat* m : {&s.previousGrey, &s.previousColour, &s.previousOutput, &s.previousStylized})
        if (!readMat(in, *m)) {
            // A chain that cannot be taken up starts afresh.
            s.frameSize = cv::Size();
            for (cv::Mat* r : {&s.previousGrey, &s.previousColour, &s.previousOutput, &s.previousStylized})
                r->release();
            return false;
        }
    return true;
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
        s.smoothSigma = std::max(1.0, width * kSmoothShare);
        s.brightnessSigma = std::max(1.0, width * kBrightnessShare);
        s.previousGrey.release();
        s.previousColour.release();
        s.previousOutput.release();
        s.previousStylized.release();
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
        // Each frame's flow is estimated afresh: an output matrix of the right size would be
        // taken as the starting guess, carrying the last frame's motion (or the last shot's)
        // into this one.
        s.backwardFlow.release();
        s.forwardFlow.release();
        s.flowEstimator->calc(s.grey, s.previousGrey, s.backwardFlow);
        s.flowEstimator->calc(s.previousGrey, s.grey, s.forwardFlow);

        const int width = s.flowSize.width, height = s.flowSize.height;
        s.reducedMap.create(s.flowSize, CV_32FC2);
        for (int y = 0; y < height; ++y) {
            const auto* f = s.backwardFlow.ptr<cv::Vec2f>(y);
            auto* m = s.reducedMap.ptr<cv::Vec2f>(y);
            for (int x = 0; x < width; ++x)
                m[x] = cv::Vec2f(float(x) + f[x][0], float(y) + f[x][1]);
        }
        cv::remap(s.forwardFlow, s.forwardAtTarget, s.reducedMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::remap(s.previousColour, s.warpedColour, s.reducedMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);

        // The colour residual, with the smooth change of brightness taken out.
        s.colour.convertTo(s.difference, CV_32FC3);
        cv::subtract(s.difference, s.warpedColour, s.difference, cv::noArray(), CV_32FC3);
        smooth(s.difference, s.small, s.smoothDifference, s.smoothSigma, s.flowSize);
        s.residual.create(s.flowSize, CV_32F);
        for (int y = 0; y < height; ++y) {
            const auto* a = s.difference.ptr<cv::Vec3f>(y);
            const auto* b = s.smoothDifference.ptr<cv::Vec3f>(y);
            auto* r = s.residual.ptr<float>(y);
            for (int x = 0; x < width; ++x)
                r[x] = (std::abs(a[x][0] - b[x][0]) + std::abs(a[x][1] - b[x][1]) +
                        std::abs(a[x][2] - b[x][2])) /
                       3.0f;
        }
        cv::blur(s.residual, s.residual, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);

        // Where the flow is in doubt: forward and backward disagree beyond the flow's own
        // error, or the motion has a boundary.
        s.disagreement.resize(std::size_t(width) * height);
        for (int y = 0; y < height; ++y) {
            const auto* b = s.backwardFlow.ptr<cv::Vec2f>(y);
            const auto* f = s.forwardAtTarget.ptr<cv::Vec2f>(y);
            float* e = s.disagreement.data() + std::size_t(y) * width;
            for (int x = 0; x < width; ++x) {
                const float sumX = b[x][0] + f[x][0], sumY = b[x][1] + f[x][1];
                e[x] = sumX * sumX + sumY * sumY;
            }
        }
        std::vector<float> sorted = s.disagreement;
        const float flowError = std::min(kFlowErrorCap, kFlowErrorScale * median(sorted));
        s.flowGradient.create(s.flowSize, CV_32F);
        for (int y = 0; y < height; ++y) {
            const auto* b = s.backwardFlow.ptr<cv::Vec2f>(y);
            const auto* up = s.backwardFlow.ptr<cv::Vec2f>(std::max(0, y - 1));
            const auto* down = s.backwardFlow.ptr<cv::Vec2f>(std::min(height - 1, y + 1));
            float* g = s.flowGradient.ptr<float>(y);
            for (int x = 0; x < width; ++x) {
                const cv::Vec2f dx = (b[std::min(width - 1, x + 1)] - b[std::max(0, x - 1)]) * 0.5f;
                const cv::Vec2f dy = (down[x] - up[x]) * 0.5f;
                g[x] = dx.dot(dx) + dy.dot(dy);
            }
        }
        sorted.assign(s.flowGradient.ptr<float>(0), s.flowGradient.ptr<float>(0) + s.flowSize.area());
        const float flowRoughness = std::min(kRoughnessCap, kFlowErrorScale * median(sorted));
        s.doubt.create(s.flowSize, CV_8U);
        for (int y = 0; y < height; ++y) {
            const auto* b = s.backwardFlow.ptr<cv::Vec2f>(y);
            const auto* f = s.forwardAtTarget.ptr<cv::Vec2f>(y);
            const float* e = s.disagreement.data() + std::size_t(y) * width;
            const float* g = s.flowGradient.ptr<float>(y);
            auto* doubt = s.doubt.ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x) {
                const float backward = b[x][0] * b[x][0] + b[x][1] * b[x][1];
                const float lengths = backward + f[x][0] * f[x][0] + f[x][1] * f[x][1];
                const float occlusion =
                    e[x] / (kConsistencyRelative * lengths + kConsistencyAbsolute + flowError);
                const float boundary =
                    g[x] / (kBoundaryRelative * backward + kBoundaryAbsolute + flowRoughness);
                const float worst = std::max(occlusion, boundary);
                doubt[x] = worst > kStrongDoubt ? 2 : worst > 1 ? 1 : 0;
            }
        }

        // Trust from the colours, strict where the flow is in doubt; nothing outside the
        // previous frame. A frame mostly unexplained (colours beyond the bound of full trust,
        // or content from outside the previous frame) is a new shot.
        // Local texture: where it is weak, the flow's own error is large and its checks say
        // little, so the colours decide there.
        cv::Sobel(s.grey, s.gradientX, CV_32F, 1, 0, 3, 1.0 / 8, 0, cv::BORDER_REPLICATE);
        cv::Sobel(s.grey, s.gradientY, CV_32F, 0, 1, 3, 1.0 / 8, 0, cv::BORDER_REPLICATE);
        cv::multiply(s.gradientX, s.gradientX, s.gradientX);
        cv::multiply(s.gradientY, s.gradientY, s.gradientY);
        cv::add(s.gradientX, s.gradientY, s.texture);
        cv::blur(s.texture, s.texture, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        const float noise = noiseSigma(s.grey, s.small);
        const float trustedBound = std::max(kResidualTrusted, kNoiseTrusted * noise);
        const float unexplainedBound = std::max(kResidualUnexplained, kNoiseUnexplained * noise);
        s.trust.create(s.flowSize, CV_32F);
        const float right = float(width - 1), bottom = float(height - 1);
        long trusted = 0, unexplained = 0;
        for (int y = 0; y < height; ++y) {
            const auto* m = s.reducedMap.ptr<cv::Vec2f>(y);
            const float* r = s.residual.ptr<float>(y);
            const auto* doubt = s.doubt.ptr<std::uint8_t>(y);
            const float* texture = s.texture.ptr<float>(y);
            float* t = s.trust.ptr<float>(y);
            for (int x = 0; x < width; ++x) {
                const bool inside = m[x][0] >= 0 && m[x][0] <= right && m[x][1] >= 0 && m[x][1] <= bottom;
                float trust = inside ? ramp(r[x], trustedBound, unexplainedBound) : 0.0f;
                if (doubt[x] == 2 && texture[x] > kTexturedEnergy)
                    trust = 0;
                else if (doubt[x])
                    trust = std::min(trust, ramp(r[x], trustedBound / 2, trustedBound));
                t[x] = trust;
                trusted += trust >= 0.5f;
                unexplained += !inside || r[x] > trustedBound;
            }
        }
        s.report.trustedShare = double(trusted) / double(s.flowSize.area());
        s.report.cut = double(unexplained) / double(s.flowSize.area()) > kCutUnexplainedShare;
        // Around untrusted areas keep a margin, where the flow is least sure; then soften the
        // edges so no seam shows.
        cv::erode(s.trust, s.trust, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::blur(s.trust, s.trust, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        s.haveFlow = !s.report.cut;
    }
    std::swap(s.grey, s.previousGrey);
    std::swap(s.colour, s.previousColour);
}

void SteadyFrames::steady(PixelBuffer& stylized) {
    State& s = *d;
    cv::Mat out = wrap(stylized);
    const bool sized = out.size() == s.frameSize && s.flowSize.width >= kSmallestFlowSide &&
                       s.flowSize.height >= kSmallestFlowSide;
    // The stylized frame, reduced, as it came from the style tool.
    if (sized) {
        if (s.flowSize != s.frameSize) {
            cv::resize(out, s.reducedArgb, s.flowSize, 0, 0, cv::INTER_AREA);
            s.reducedArgb.convertTo(s.stylized, CV_32FC4);
        } else {
            out.convertTo(s.stylized, CV_32FC4);
        }
    }
    const bool chained = sized && s.haveFlow && !s.previousOutput.empty() && !s.previousStylized.empty() &&
                         s.previousOutput.size() == out.size();
    s.report.blended = chained;
    if (chained) {
        // How the stylized frames brighten or darken, smoothly, measured where the warp is
        // trusted: the warped output follows it, so nothing lags behind a fade.
        cv::remap(s.previousStylized, s.warpedStylized, s.reducedMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);
        cv::subtract(s.stylized, s.warpedStylized, s.change);
        const int width = s.flowSize.width, height = s.flowSize.height;
        s.weighted.create(s.flowSize, CV_32FC4);
        for (int y = 0; y < height; ++y) {
            const float* t = s.trust.ptr<float>(y);
            const auto* c = s.change.ptr<cv::Vec4f>(y);
            auto* w = s.weighted.ptr<cv::Vec4f>(y);
            for (int x = 0; x < width; ++x)
                w[x] = cv::Vec4f(t[x], c[x][1] * t[x], c[x][2] * t[x], c[x][3] * t[x]);
        }
        smooth(s.weighted, s.small, s.weighted, s.brightnessSigma, s.flowSize);
        // Packed for one enlargement: the trust, then the change of R, G and B.
        s.packed.create(s.flowSize, CV_32FC4);
        for (int y = 0; y < height; ++y) {
            const float* t = s.trust.ptr<float>(y);
            const auto* w = s.weighted.ptr<cv::Vec4f>(y);
            auto* p = s.packed.ptr<cv::Vec4f>(y);
            for (int x = 0; x < width; ++x) {
                const float weight = w[x][0];
                const float scale = weight > 1e-3f ? 1.0f / weight : 0.0f;
                p[x] = cv::Vec4f(t[x], w[x][1] * scale, w[x][2] * scale, w[x][3] * scale);
            }
        }

        // The backward flow at full size, in full-size pixels: where each pixel was.
        const float scaleX = float(s.frameSize.width) / float(width);
        const float scaleY = float(s.frameSize.height) / float(height);
        const cv::Mat* flow = &s.backwardFlow;
        const cv::Mat* packed = &s.packed;
        if (s.flowSize != s.frameSize) {
            cv::resize(s.backwardFlow, s.fullFlow, s.frameSize, 0, 0, cv::INTER_LINEAR);
            cv::resize(s.packed, s.fullPacked, s.frameSize, 0, 0, cv::INTER_LINEAR);
            flow = &s.fullFlow;
            packed = &s.fullPacked;
        }
        s.fullMap.create(s.frameSize, CV_32FC2);
        for (int y = 0; y < s.frameSize.height; ++y) {
            const auto* f = flow->ptr<cv::Vec2f>(y);
            auto* m = s.fullMap.ptr<cv::Vec2f>(y);
            for (int x = 0; x < s.frameSize.width; ++x)
                m[x] = cv::Vec2f(float(x) + f[x][0] * scaleX, float(y) + f[x][1] * scaleY);
        }
        cv::remap(s.previousOutput, s.warped, s.fullMap, cv::noArray(), cv::INTER_LINEAR,
                  cv::BORDER_REPLICATE);

        const float weight = s.tuning.blendWeight;
        for (int y = 0; y < s.frameSize.height; ++y) {
            const auto* p = packed->ptr<cv::Vec4f>(y);
            const std::uint8_t* w = s.warped.ptr<std::uint8_t>(y);
            std::uint8_t* o = out.ptr<std::uint8_t>(y);
            for (int x = 0; x < s.frameSize.width; ++x) {
                const float share = weight * p[x][0];
                for (int c = 1; c < 4; ++c) {
                    const float now = float(o[4 * x + c]);
                    const float then = float(w[4 * x + c]) + p[x][c];
                    o[4 * x + c] = std::uint8_t(std::clamp(now + share * (then - now), 0.0f, 255.0f) + 0.5f);
                }
            }
        }
    }
    if (sized) std::swap(s.stylized, s.previousStylized);
    out.copyTo(s.previousOutput);
}

} // namespace kanvo
