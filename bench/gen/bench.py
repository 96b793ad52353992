# SPDX-License-Identifier: GPL-3.0-or-later
"""Times gen against PyTorch on the same weights and pictures (driven by run.sh)."""
import os
import re
import resource
import subprocess
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

gen, model_path, work, fma_peak = sys.argv[1:5]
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


def cpu_seconds(who):
    u = resource.getrusage(who)
    return u.ru_utime + u.ru_stime


def torch_once(x):
    with torch.inference_mode():
        t0 = time.perf_counter()
        c0 = cpu_seconds(resource.RUSAGE_SELF)
        out = net(x)
        torch_cpu.append(cpu_seconds(resource.RUSAGE_SELF) - c0)
        return time.perf_counter() - t0, out


# Processor time (user and system, all threads) of each PyTorch inference and gen run: on a
# machine shared with other work the clock favours whoever ran while it was quiet.
torch_cpu = []
gen_cpu = {}


# The paths compared: gen's own choice (bfloat16 products where the processor has AVX-512
# BF16, the residual blocks on the AMX tiles where it has them) and float forced through the
# environment (the exact path); on a processor with AMX also bfloat16 without the tiles (the
# path of a processor with AVX-512 BF16 only).
PATHS = {"own": {}, "fp32": {"KANVO_GEN_FP32": "1"}}
CPU_FLAGS = set(next((l.split(":", 1)[1].split() for l in open("/proc/cpuinfo") if l.startswith("flags")), []))
if "amx_bf16" in CPU_FLAGS:
    PATHS["bf16"] = {"KANVO_GEN_NO_TILES": "1"}


def gen_env(path):
    env = dict(os.environ)
    env.update(PATHS[path])
    return env


def gen_run(size, out_name="out.png", path="own"):
    """Whole run of gen; returns wall time and the time between 'picture read' and the
    network's last line (the rest is start-up, model load, decode and encode)."""
    args = [gen, "-c", "MoonlightOverQuietHarbor", "--gpu", "gpu0", "--out", model_path,
            "--model", f"{work}/{out_name}", f"{work}/{size}.png"]
    # A new file, as the window's results are: renamed over an old one, the new file's data
    # would be written out to the disk first (ext4), which no run of the window pays.
    if os.path.exists(f"{work}/{out_name}"):
        os.remove(f"{work}/{out_name}")
    t0 = time.perf_counter()
    sys0 = resource.getrusage(resource.RUSAGE_CHILDREN).ru_stime
    cpu0 = cpu_seconds(resource.RUSAGE_CHILDREN)
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=gen_env(path))
    marks = {}
    for line in p.stdout:
        marks[line.decode().split(":")[0].strip()] = time.perf_counter()
    p.wait()
    total = time.perf_counter() - t0
    system_times.setdefault(path, []).append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_stime - sys0)
    gen_cpu.setdefault(path, []).append(cpu_seconds(resource.RUSAGE_CHILDREN) - cpu0)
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


# System time (page faults of fresh memory, mostly) of every gen run, per path.
system_times = {}


def profile(size, path):
    """Per-layer lines of gen's profile: name -> (ms, GFLOP/s, processor ms, kernel); the path
    and the BLAS library's kernels."""
    p = subprocess.run([gen, "--gpu", "gpu0", "--out", model_path, "--model", f"{work}/prof.png",
                        f"{work}/{size}.png"], capture_output=True, text=True,
                       env={**gen_env(path), "KANVO_GEN_PROFILE": "1"})
    layers, name, blas = {}, "", ""
    for line in p.stderr.splitlines():
        m = re.match(r"profile: (\S+) .*?([\d.]+) ms +([\d.]+) GFLOP/s +([\d.]+) ms cpu +(.*)", line)
        if m:
            layers[m.group(1)] = tuple(float(m.group(i)) for i in (2, 3, 4)) + (m.group(5),)
        elif line.startswith("profile: path "):
            name = line[len("profile: path "):]
        elif line.startswith("profile: blas library kernels "):
            blas = line[len("profile: blas library kernels "):]
    return layers, name, blas


cpu_model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
peak_wall, peak_cpu, peak_isa, peak_tiles = (fma_peak.split() + ["0", "0"])[:4]
cores = os.cpu_count()
cpu_family = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("cpu family")), "?")
cpu_number = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model\t")), "?")
print(f"processor: {cpu_model} (family {cpu_family}, model {cpu_number}), {cores} cores; flags: "
      + " ".join(f for f in ("avx2", "fma", "avx512f", "avx512_bf16", "amx_tile", "amx_bf16") if f in CPU_FLAGS))
print(f"FMA peak ({peak_isa}) {float(peak_wall):.0f} GFLOP/s by the clock, "
      f"{float(peak_cpu):.0f} GFLOP/s by the threads' own time (the machine's other load excluded); "
      f"AMX bf16 peak {float(peak_tiles):.0f} GFLOP/s by the threads' own time")
first = profile('320x240', 'own')
print(f"BLAS library's idea of this processor: {first[2]} kernels")
print("gen paths: " + "; ".join(f"{p} = {profile('320x240', p)[1]}" for p in PATHS))
print(f"model {model_path}, torch {torch.__version__} with {torch.get_num_threads()} threads")
# gen and PyTorch take turns, and each keeps its best time, so a passing load on the
# machine does not favour either (five turns at 640x480, three at 1920x1080: the machine's
# load swings more than the runs last).
# KANVO_BENCH_SIZES (for example "640x480,1920x1080") limits the run to those sizes' ratios.
only = [s for s in os.environ.get("KANVO_BENCH_SIZES", "").split(",") if s]
for size, repeats, target in (("320x240", 5, None), ("640x480", 5, 5), ("1920x1080", 3, 8), ("3840x2160", 1, None)):
    if only and size not in only:
        continue
    x, h, wd = torch_setup(size)
    t_torch = float("inf")
    t_gen = {path: float("inf") for path in PATHS}
    diff = {}
    for _ in range(repeats):
        t, out = torch_once(x)
        t_torch = min(t_torch, t)
        for path in PATHS:
            t_gen[path] = min(t_gen[path], gen_run(size, path=path)[0])
    out_torch = out[0, :, :h, :wd].permute(1, 2, 0).round().to(torch.uint8).numpy()
    for path in PATHS:
        gen_run(size, path=path)
        diff[path] = int(np.abs(gen_pixels(size).astype(int) - out_torch.astype(int)).max())
    goal = f" (target >= {target} on a processor with AMX)" if target else ""
    print(f"{size:>9}: PyTorch inference {t_torch:.3f} s; gen whole run "
          + "; ".join(f"{p} {t_gen[p]:.3f} s, ratio {t_torch / t_gen[p]:.2f}, max difference {diff[p]}"
                      for p in PATHS) + goal)
    print("           gen system time per run (median): "
          + ", ".join(f"{p} {sorted(system_times[p])[len(system_times[p]) // 2] * 1e3:.0f} ms" for p in PATHS))
    best_torch_cpu = min(torch_cpu)
    print(f"           by processor time: PyTorch {best_torch_cpu:.3f} s; gen "
          + "; ".join(f"{p} {min(gen_cpu[p]):.3f} s, ratio {best_torch_cpu / min(gen_cpu[p]):.2f}" for p in PATHS))
    system_times.clear()
    torch_cpu.clear()
    gen_cpu.clear()
    del x, out

# Per-layer rates at 1920x1080, best of two runs of each path, against the peak of the
# layer's kernel kind (the AMX bf16 peak for the tiles, else the FMA peak).
# KANVO_BENCH_LAYERS=0 leaves it out.
if os.environ.get("KANVO_BENCH_LAYERS", "1") != "0":
    print("per layer at 1920x1080 (GFLOP/s of the direct form, so Winograd layers can pass the peak; "
          "% of the kernel kind's peak; the same by the threads' processor time)")
    for path in PATHS:
        runs = [profile("1920x1080", path)[0] for _ in range(2)]
        print(f"  {path}:")
        for name in runs[0]:
            ms = min(r[name][0] for r in runs)
            rate = max(r[name][1] for r in runs)
            cpu_ms = min(r[name][2] for r in runs)
            kernel = runs[0][name][3]
            cpu_rate = rate * ms / cpu_ms * cores if cpu_ms > 0 else 0
            # Any kernel on the tiles ("amx bf16 tiles", "winograd, amx bf16 tiles, ...").
            tiles = "amx" in kernel
            wall_peak = float(peak_tiles) * float(peak_wall) / float(peak_cpu) if tiles else float(peak_wall)
            cpu_peak = float(peak_tiles) if tiles else float(peak_cpu)
            print(f"    {name:<11} {kernel:<34} {ms:8.1f} ms {rate:7.1f} GFLOP/s {100 * rate / wall_peak:5.1f} %   "
                  f"{cpu_rate:7.1f} GFLOP/s {100 * cpu_rate / cpu_peak:5.1f} % of the {'AMX' if tiles else 'FMA'} "
                  "peak by processor time")

if only:
    sys.exit(0)

total, network = gen_time("730x548", 5)
print(f"  0.4 MP: gen whole run {total:.3f} s, network {network:.3f} s, "
      f"fixed overhead {(total - network) / total * 100:.1f} % (target <= 10 %)")

t = subprocess.run(["/usr/bin/time", "-v", gen, "--gpu", "gpu0", "--out", model_path, "--model",
                    f"{work}/big.jpg", f"{work}/3840x2160.png"], capture_output=True, text=True)
peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t.stderr).group(1))
print(f"3840x2160: peak memory {peak / 1024 / 1024:.2f} GB (target <= 2 GB), exit {t.returncode}")
