"""Times gen against PyTorch on the same weights and pictures (driven by run.sh)."""
import re
import subprocess
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

gen, model_path, work = sys.argv[1:4]
torch.set_num_threads(2)
weights = {k[:-4] if k.endswith(".npy") else k: v for k, v in np.load(model_path).items()}
w = {k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in weights.items() if k != "meta.json"}


def conv(x, name, stride):
    k = w[name + ".weight"].shape[2]
    h, wd = x.shape[2], x.shape[3]
    pads = []
    for n in (wd, h):
        out = -(-n // stride)
        total = max((out - 1) * stride + k - n, 0)
        pads += [total // 2, total - total // 2]
    return F.conv2d(F.pad(x, pads), w[name + ".weight"], w[name + ".bias"], stride)


def deconv(x, name):
    y = F.conv_transpose2d(x, w[name + ".weight"].transpose(0, 1).contiguous(), w[name + ".bias"], 2)
    return y[:, :, :-1, :-1]


def norm(x, name):
    return F.instance_norm(x, weight=w[name + ".scale"], bias=w[name + ".shift"], eps=1e-3)


def net(x):
    x = F.relu(norm(conv(x, "conv1", 1), "in1"))
    x = F.relu(norm(conv(x, "conv2", 2), "in2"))
    x = F.relu(norm(conv(x, "conv3", 2), "in3"))
    for r in range(1, 6):
        t = F.relu(norm(conv(x, f"res{r}.conv1", 1), f"res{r}.in1"))
        x = x + norm(conv(t, f"res{r}.conv2", 1), f"res{r}.in2")
    x = F.relu(norm(deconv(x, "deconv1"), "in4"))
    x = F.relu(norm(deconv(x, "deconv2"), "in5"))
    x = norm(conv(x, "conv4", 1), "in6")
    return torch.clamp(150 * torch.tanh(x) + 127.5, 0, 255)


def picture(size):
    wd, h = map(int, size.split("x"))
    rgb = np.fromfile(f"{work}/{size}.rgb", dtype=np.uint8).reshape(h, wd, 3)
    return rgb, wd, h


def torch_setup(size):
    rgb, wd, h = picture(size)
    ph, pw = -(-h // 4) * 4, -(-wd // 4) * 4
    x = torch.from_numpy(rgb.astype(np.float32)).permute(2, 0, 1)[None]
    x = F.pad(x, [0, pw - wd, 0, ph - h], mode="reflect") if (ph, pw) != (h, wd) else x
    with torch.inference_mode():
        net(x)  # warm-up
    return x, h, wd


def torch_once(x):
    with torch.inference_mode():
        t0 = time.perf_counter()
        out = net(x)
        return time.perf_counter() - t0, out


def gen_run(size, out_name="out.png"):
    """Whole run of gen; returns wall time and the time between 'picture read' and the
    network's last line (the rest is start-up, model load, decode and encode)."""
    args = [gen, "-c", "MoonlightOverQuietHarbor", "--gpu", "gpu0", "--out", model_path,
            "--model", f"{work}/{out_name}", f"{work}/{size}.png"]
    t0 = time.perf_counter()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    marks = {}
    for line in p.stdout:
        marks[line.decode().split(":")[0].strip()] = time.perf_counter()
    p.wait()
    total = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"gen failed: {p.stderr.read().decode()}")
    network = marks["output mapped to RGB"] - marks["picture read"]
    return total, network


def gen_time(size, repeats):
    runs = [gen_run(size) for _ in range(repeats)]
    return min(runs)


def gen_pixels(size):
    wd, h = map(int, size.split("x"))
    subprocess.run(["convert", f"{work}/out.png", "-depth", "8", f"rgb:{work}/out.rgb"], check=True)
    return np.fromfile(f"{work}/out.rgb", dtype=np.uint8).reshape(h, wd, 3)


print(f"model {model_path}, torch {torch.__version__} with {torch.get_num_threads()} threads")
# gen and PyTorch take turns, and each keeps its best time, so a passing load on the
# machine does not favour either.
for size, label, repeats in (("320x240", "320x240", 7), ("640x480", "640x480", 4), ("1152x864", "1 MP", 3)):
    x, h, wd = torch_setup(size)
    t_torch = t_gen = float("inf")
    for _ in range(repeats):
        t, out = torch_once(x)
        t_torch = min(t_torch, t)
        t_gen = min(t_gen, gen_run(size)[0])
    out_torch = out[0, :, :h, :wd].permute(1, 2, 0).round().to(torch.uint8).numpy()
    diff = int(np.abs(gen_pixels(size).astype(int) - out_torch.astype(int)).max())
    print(f"{label:>8}: PyTorch inference {t_torch:.3f} s, gen whole run {t_gen:.3f} s, "
          f"ratio {t_torch / t_gen:.2f} (target >= 1.25); max difference {diff} levels")

total, network = gen_time("730x548", 5)
print(f"  0.4 MP: gen whole run {total:.3f} s, network {network:.3f} s, "
      f"fixed overhead {(total - network) / total * 100:.1f} % (target <= 10 %)")

t = subprocess.run(["/usr/bin/time", "-v", gen, "--gpu", "gpu0", "--out", model_path, "--model",
                    f"{work}/big.jpg", f"{work}/3840x2160.png"], capture_output=True, text=True)
peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t.stderr).group(1))
print(f"3840x2160: peak memory {peak / 1024 / 1024:.2f} GB (target <= 2 GB), exit {t.returncode}")
