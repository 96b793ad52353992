// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <string>

namespace kanvo::gen {

// One convolution of the style network and the instance norm that follows it.
struct LayerSpec {
    const char* conv; // weight arrays "<conv>.weight" (O, I, k, k) and "<conv>.bias" (O)
    const char* norm; // "<norm>.scale" and "<norm>.shift" (O)
    bool transposed;  // stride-2 transposed convolution (output twice the input's size)
    int stride, k, cin, cout;

    // Multiply-adds per output pixel of the direct form (a transposed layer: per input pixel).
    long long macsPerPixel() const { return static_cast<long long>(k) * k * cin * cout; }
};

// The network's layers in the order the forward pass runs them; the model archive holds
// exactly their arrays. After each norm comes a ReLU, except after the second convolution
// of a residual block (added to the block's input) and the last layer.
inline constexpr std::array<LayerSpec, 16> kNetworkLayers = {{
    {"conv1", "in1", false, 1, 9, 3, 32},
    {"conv2", "in2", false, 2, 3, 32, 64},
    {"conv3", "in3", false, 2, 3, 64, 128},
    {"res1.conv1", "res1.in1", false, 1, 3, 128, 128},
    {"res1.conv2", "res1.in2", false, 1, 3, 128, 128},
    {"res2.conv1", "res2.in1", false, 1, 3, 128, 128},
    {"res2.conv2", "res2.in2", false, 1, 3, 128, 128},
    {"res3.conv1", "res3.in1", false, 1, 3, 128, 128},
    {"res3.conv2", "res3.in2", false, 1, 3, 128, 128},
    {"res4.conv1", "res4.in1", false, 1, 3, 128, 128},
    {"res4.conv2", "res4.in2", false, 1, 3, 128, 128},
    {"res5.conv1", "res5.in1", false, 1, 3, 128, 128},
    {"res5.conv2", "res5.in2", false, 1, 3, 128, 128},
    {"deconv1", "in4", true, 2, 3, 128, 64},
    {"deconv2", "in5", true, 2, 3, 64, 32},
    {"conv4", "in6", false, 1, 9, 32, 3},
}};

} // namespace kanvo::gen
