#!/usr/bin/python3
"""Reference outputs for the interpreter's non-maximum suppression, region-
of-interest alignment, spectrogram and MFCC kernels, computed with NumPy in
float64 from the usual definitions of these operators (the ONNX
NonMaxSuppression and RoiAlign operators, rotated RoI alignment, the
short-time Fourier transform and mel-frequency cepstral coefficients).

Run with Debian's python3-numpy:
    /usr/bin/python3 tests/models/kernels/make_detection_audio_fixtures.py
It rewrites detection_audio.json beside itself. Inputs are float32 values
written exactly; outputs are float64 and compared with a tolerance.
"""

import json
import math
import os

import numpy as np

RNG = np.random.default_rng(20240611)


def f32(a):
    return np.asarray(a, dtype=np.float32)


def flat(a):
    return [float(v) for v in np.asarray(a).reshape(-1)]


# ---------------------------------------------------------------------------
# Non-maximum suppression
# ---------------------------------------------------------------------------

def box_extent(b, centre):
    b = b.astype(np.float64)
    if centre:
        return (b[0] - b[2] / 2, b[0] + b[2] / 2, b[1] - b[3] / 2,
                b[1] + b[3] / 2)
    return (min(b[0], b[2]), max(b[0], b[2]), min(b[1], b[3]),
            max(b[1], b[3]))


def iou(a, b, centre):
    a0, a1, a2, a3 = box_extent(a, centre)
    b0, b1, b2, b3 = box_extent(b, centre)
    inter = max(0.0, min(a1, b1) - max(a0, b0)) * \
        max(0.0, min(a3, b3) - max(a2, b2))
    union = (a1 - a0) * (a3 - a2) + (b1 - b0) * (b3 - b2) - inter
    return 0.0 if inter == 0 else inter / union


def nms_class(boxes, scores, centre, k, iou_thr, score_thr):
    """Greedy selection of one class: best score first, a candidate kept
    unless it overlaps a kept box by more than the threshold."""
    order = [i for i in np.argsort(-scores.astype(np.float64), kind="stable")
             if scores[i] > score_thr]
    kept = []
    for i in order:
        if len(kept) == k:
            break
        ious = [iou(boxes[j], boxes[i], centre) for j in kept]
        if any(abs(v - iou_thr) < 1e-3 for v in ious):
            raise ValueError("an overlap too close to the threshold")
        if all(v <= iou_thr for v in ious):
            kept.append(int(i))
    return kept


def random_boxes(n, centre):
    out = []
    for _ in range(n):
        y, x = RNG.uniform(0, 10, 2)
        h, w = RNG.uniform(1, 5, 2)
        if centre:
            out.append([x, y, w, h])
        elif RNG.uniform() < 0.3:
            out.append([y + h, x + w, y, x])  # corners in the other order
        else:
            out.append([y, x, y + h, x + w])
    return f32(out)


def nms_case(name, batches, classes, n, k, iou_thr, score_thr, centre, v4):
    while True:
        boxes = np.stack([random_boxes(n, centre) for _ in range(batches)])
        scores = f32(RNG.permutation(batches * classes * n)
                     .reshape(batches, classes, n) /
                     float(batches * classes * n))
        try:
            selected = []
            counts = []
            for b in range(batches):
                count = 0
                for c in range(classes):
                    for i in nms_class(boxes[b], scores[b, c], centre, k,
                                       iou_thr, score_thr):
                        selected.append([b, c, i])
                        count += 1
                counts.append(count)
            break
        except ValueError:
            continue
    if v4:
        return {"name": name, "v4": True, "centre": centre,
                "maxPerClass": k, "iou": iou_thr, "score": score_thr,
                "boxesDims": [n, 4], "boxes": flat(boxes[0]),
                "scoresDims": [n], "scores": flat(scores[0, 0]),
                "selected": [s[2] for s in selected], "counts": counts}
    return {"name": name, "v4": False, "centre": centre, "maxPerClass": k,
            "iou": iou_thr, "score": score_thr,
            "boxesDims": [batches, n, 4], "boxes": flat(boxes),
            "scoresDims": [batches, classes, n], "scores": flat(scores),
            "selected": selected, "counts": counts}


# ---------------------------------------------------------------------------
# Region-of-interest alignment (feature maps with channels last)
# ---------------------------------------------------------------------------

def bilinear(fm, y, x):
    h, w, c = fm.shape
    if y < -1.0 or y > h or x < -1.0 or x > w:
        return np.zeros(c)
    y = max(y, 0.0)
    x = max(x, 0.0)
    y_low, x_low = int(y), int(x)
    if y_low >= h - 1:
        y_low = y_high = h - 1
        y = float(y_low)
    else:
        y_high = y_low + 1
    if x_low >= w - 1:
        x_low = x_high = w - 1
        x = float(x_low)
    else:
        x_high = x_low + 1
    ly, lx = y - y_low, x - x_low
    hy, hx = 1 - ly, 1 - lx
    return (hy * hx * fm[y_low, x_low] + hy * lx * fm[y_low, x_high] +
            ly * hx * fm[y_high, x_low] + ly * lx * fm[y_high, x_high])


def roi_align(fm, boxes, batch, ph_, pw_, ratio, scale, aligned, rotated,
              average):
    fm = fm.astype(np.float64)
    out = np.zeros((len(boxes), ph_, pw_, fm.shape[3]))
    off = 0.5 if aligned else 0.0
    for r, box in enumerate(boxes.astype(np.float64)):
        if rotated:
            img = int(box[0])
            cx, cy = box[1] * scale - off, box[2] * scale - off
            w, h = box[3] * scale, box[4] * scale
            theta = box[5] * math.pi / 180.0
        else:
            img = int(batch[r])
            x1, y1, x2, y2 = box * scale - off
            w, h = x2 - x1, y2 - y1
            theta = 0.0
        if not aligned:
            w, h = max(w, 1.0), max(h, 1.0)
        bin_h, bin_w = h / ph_, w / pw_
        gh = ratio if ratio > 0 else int(math.ceil(h / ph_))
        gw = ratio if ratio > 0 else int(math.ceil(w / pw_))
        cos, sin = math.cos(theta), math.sin(theta)
        for ph in range(ph_):
            for pw in range(pw_):
                samples = []
                for iy in range(gh):
                    for ix in range(gw):
                        if rotated:
                            yy = -h / 2 + ph * bin_h + (iy + .5) * bin_h / gh
                            xx = -w / 2 + pw * bin_w + (ix + .5) * bin_w / gw
                            y = yy * cos - xx * sin + cy
                            x = yy * sin + xx * cos + cx
                        else:
                            y = y1 + ph * bin_h + (iy + .5) * bin_h / gh
                            x = x1 + pw * bin_w + (ix + .5) * bin_w / gw
                        samples.append(bilinear(fm[img], y, x))
                samples = np.array(samples)
                out[r, ph, pw] = samples.mean(0) if average else \
                    samples.max(0)
    return out


def roi_case(name, ratio, scale, aligned, rotated, average, ph, pw):
    fm = f32(RNG.uniform(-1, 1, (2, 6, 7, 3)))
    if rotated:
        boxes = f32([[0, 3.1, 2.4, 3.3, 2.2, 30.0],
                     [1, 1.5, 3.0, 2.0, 4.5, -75.0],
                     [1, 6.5, 5.5, 3.0, 2.5, 180.0],
                     [0, 2.0, 2.0, 0.5, 0.4, 10.0]])
        batch = [0, 0, 0, 0]
    else:
        boxes = f32([[0.4, 0.7, 4.3, 3.9], [2.2, 1.1, 6.8, 5.6],
                     [-1.5, -0.5, 2.5, 1.5], [3.0, 2.0, 3.2, 2.1],
                     [5.0, 4.0, 9.0, 8.0]])
        batch = [1, 0, 1, 0, 1]
    result = roi_align(fm, boxes, batch, ph, pw, ratio, scale, aligned,
                       rotated, average)
    return {"name": name, "mode": 0 if average else 1, "ratio": ratio,
            "scale": scale, "aligned": aligned, "rotated": rotated,
            "featureDims": list(fm.shape), "feature": flat(fm),
            "boxesDims": list(boxes.shape), "boxes": flat(boxes),
            "batch": batch, "resultDims": list(result.shape),
            "result": flat(result)}


# ---------------------------------------------------------------------------
# Spectrogram and MFCC
# ---------------------------------------------------------------------------

def hann(n):
    return f32([0.5 - 0.5 * math.cos(2 * math.pi * i / n) for i in range(n)])


def spectrogram(signal, window, size, stride, squared):
    length = 1 << int(math.ceil(math.log2(size)))
    windows = (len(signal) - size) // stride + 1
    rows = []
    for w in range(windows):
        frame = signal[w * stride:w * stride + size].astype(np.float64) * \
            window.astype(np.float64)
        power = np.abs(np.fft.rfft(frame, n=length)) ** 2
        rows.append(power if squared else np.sqrt(power))
    return np.array(rows)


def spectrogram_case(name, samples, size, stride, squared):
    signal = f32(np.sin(np.arange(samples) * 0.07) * 0.6 +
                 RNG.uniform(-0.3, 0.3, samples))
    window = hann(size)
    result = spectrogram(signal, window, size, stride, squared)
    return {"name": name, "windowSize": size, "windowStride": stride,
            "squared": squared, "input": flat(signal), "window": flat(window),
            "resultDims": list(result.shape), "result": flat(result)}


def mel(f):
    return 1127.0 * math.log(1.0 + f / 700.0)


def mfcc_case(name, rows, bins, filters, coefficients):
    spec = f32(RNG.uniform(0, 4, (rows, bins)) ** 2)
    rate, low, high = 16000.0, 40.0, 3800.0
    # Triangular filters evenly spaced on the mel scale, over the bins
    # whose frequency lies between the neighbouring centres.
    mlow, mhigh = mel(low), mel(high)
    centres = [mlow + (mhigh - mlow) * i / (filters + 1)
               for i in range(filters + 2)]
    freq = [mel(b * rate / (2 * (bins - 1))) for b in range(bins)]
    dense = np.zeros((filters, bins))
    ranges, weights = [], []
    for i in range(filters):
        lo, mid, hi = centres[i], centres[i + 1], centres[i + 2]
        covered = [b for b in range(bins) if lo < freq[b] < hi]
        if i == 2:
            covered = []  # a filter that covers no bin
        for b in covered:
            wgt = (freq[b] - lo) / (mid - lo) if freq[b] <= mid else \
                (hi - freq[b]) / (hi - mid)
            dense[i, b] = float(np.float32(wgt))
            weights.append(float(np.float32(wgt)))
        ranges += [covered[0], covered[-1]] if covered else [5, 4]
    dct = f32([[math.sqrt(2.0 / filters) *
                math.cos(math.pi / filters * (i + 0.5) * k)
                for i in range(filters)] for k in range(coefficients)])
    energy = np.sqrt(spec.astype(np.float64)) @ dense.T
    logs = np.where(energy == 0, math.log(2.0 ** -126),
                    np.log(np.where(energy == 0, 1.0, energy)))
    result = logs @ dct.astype(np.float64).T
    return {"name": name, "filters": filters, "coefficients": coefficients,
            "sampleRate": rate, "lower": low, "upper": high,
            "spectrogramDims": [rows, bins], "spectrogram": flat(spec),
            "melWeights": weights, "melRanges": ranges,
            "dctDims": [coefficients, filters], "dct": flat(dct),
            "resultDims": list(result.shape), "result": flat(result)}


def main():
    fixtures = {
        "nms": [
            nms_case("CornersTwoBatchesTwoClasses", 2, 2, 9, 9, 0.45, 0.15,
                     False, False),
            nms_case("CentresOneBatchThreeClasses", 1, 3, 10, 4, 0.3, 0.0,
                     True, False),
            nms_case("TensorFlowPadded", 1, 1, 12, 12, 0.4, 0.3, False, True),
        ],
        "roialign": [
            roi_case("UprightAverageTwoSamples", 2, 1.0, False, False, True,
                     2, 3),
            roi_case("UprightAlignedAdaptiveSamples", 0, 0.75, True, False,
                     True, 3, 2),
            roi_case("UprightMaximum", 2, 1.0, False, False, False, 2, 2),
            roi_case("RotatedAverage", 2, 1.0, True, True, True, 2, 2),
            roi_case("RotatedUnalignedAdaptive", 0, 1.0, False, True, True,
                     2, 3),
        ],
        "spectrogram": [
            spectrogram_case("PowerOfOverlappingWindows", 700, 200, 100,
                             True),
            spectrogram_case("MagnitudeOfAPowerOfTwoWindow", 300, 64, 50,
                             False),
        ],
        "mfcc": [mfcc_case("TwentyFiltersThirteenCoefficients", 3, 129, 20,
                           13)],
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                        "detection_audio.json")
    with open(path, "w") as f:
        json.dump(fixtures, f, indent=None, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
