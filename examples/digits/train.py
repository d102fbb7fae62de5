#!/usr/bin/python3
"""Trains the small digit classifier of this folder and writes its files.

Run with Debian's Python, PyTorch and scikit-learn (python3-torch,
python3-sklearn, python3-onnx); nothing is downloaded, the 8x8 digits ship
with scikit-learn:
    /usr/bin/python3 examples/digits/train.py
It rewrites, next to this script:
    digits.onnx        the classifier (opset 13), input "input" float
                       (1, 1, 8, 8) NCHW in [0, 1], output "output" the
                       probabilities of the ten digits
    images/img_NN.png  ten held-out digits, 8x8 grey PNG, values 0 to 255
    images/img_NN.npy  the first two of them as uint8 arrays (1, 1, 8, 8)
    labels.txt         the true digit of each image, in file order
    reference.txt      PyTorch's logits and probabilities for each image
The committed files are what the tests and the example read; CI does not
run this script.
"""

import os
import struct
import zlib

import numpy as np
import onnx
import torch
import torch.nn as nn
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

HERE = os.path.dirname(os.path.abspath(__file__))
OPSET = 13
NUM_IMAGES = 10
NUM_NUMPY = 2


class DigitNet(nn.Module):
    """Two 3x3 convolutions with pooling, then two fully connected layers."""

    def __init__(self):
        super().__init__()
        self.features = nn.Sequential(
            nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
            nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2))
        self.classifier = nn.Sequential(
            nn.Flatten(), nn.Linear(16 * 2 * 2, 32), nn.ReLU(),
            nn.Linear(32, 10))

    def forward(self, x):
        return self.classifier(self.features(x))


class WithSoftmax(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, x):
        return torch.softmax(self.net(x), dim=1)


def to_pixels(samples):
    """The 0..16 values of load_digits as the bytes of a grey image."""
    return np.round(samples * 255.0 / 16.0).astype(np.uint8)


def write_grey_png(path, pixels):
    height, width = pixels.shape
    raw = b"".join(b"\x00" + bytes(row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    digits = load_digits()
    pixels = to_pixels(digits.data).reshape(-1, 1, 8, 8)
    x_train, x_test, y_train, y_test = train_test_split(
        pixels, digits.target, test_size=0.25, random_state=0,
        stratify=digits.target)

    # The network sees what kestrel gives it with -image-mode=0to1.
    def inputs(p):
        return torch.from_numpy(p.astype(np.float32) / 255.0)

    torch.manual_seed(0)
    net = DigitNet()
    optimizer = torch.optim.Adam(net.parameters(), lr=3e-3)
    loss_fn = nn.CrossEntropyLoss()
    xt, yt = inputs(x_train), torch.from_numpy(y_train).long()
    generator = torch.Generator().manual_seed(0)
    for _ in range(80):
        net.train()
        order = torch.randperm(len(xt), generator=generator)
        for i in range(0, len(xt), 64):
            batch = order[i:i + 64]
            optimizer.zero_grad()
            loss = loss_fn(net(xt[batch]), yt[batch])
            loss.backward()
            optimizer.step()

    net.eval()
    with torch.no_grad():
        predicted = net(inputs(x_test)).argmax(dim=1).numpy()
    accuracy = float((predicted == y_test).mean())
    print(f"held-out accuracy: {accuracy:.4f} "
          f"({int((predicted == y_test).sum())} of {len(y_test)})")

    model = WithSoftmax(net).eval()
    onnx_path = os.path.join(HERE, "digits.onnx")
    torch.onnx.export(model, torch.zeros(1, 1, 8, 8), onnx_path,
                      input_names=["input"], output_names=["output"],
                      opset_version=OPSET, do_constant_folding=True)
    onnx.checker.check_model(onnx.load(onnx_path))
    print(f"digits.onnx: {os.path.getsize(onnx_path)} bytes")

    # The first held-out image of each digit, in held-out order.
    chosen, seen = [], set()
    for i, label in enumerate(y_test):
        if label not in seen:
            seen.add(label)
            chosen.append(i)
    chosen = chosen[:NUM_IMAGES]

    images_dir = os.path.join(HERE, "images")
    os.makedirs(images_dir, exist_ok=True)
    lines = ["# file label logits[0..9] probabilities[0..9] (PyTorch)"]
    labels = []
    with torch.no_grad():
        for n, i in enumerate(chosen):
            name = f"img_{n:02d}"
            write_grey_png(os.path.join(images_dir, name + ".png"),
                           x_test[i][0])
            if n < NUM_NUMPY:
                np.save(os.path.join(images_dir, name + ".npy"),
                        x_test[i].reshape(1, 1, 8, 8))
            logits = net(inputs(x_test[i:i + 1]))[0]
            probs = torch.softmax(logits, dim=0)
            labels.append(str(int(y_test[i])))
            lines.append(" ".join(
                [name + ".png", labels[-1]] +
                [f"{v:.9g}" for v in logits.tolist()] +
                [f"{v:.9g}" for v in probs.tolist()]))
            top = int(probs.argmax())
            print(f"{name}.png label {labels[-1]} predicted {top} "
                  f"probability {float(probs[top]):.4f}")

    with open(os.path.join(HERE, "labels.txt"), "w") as f:
        f.write(",".join(labels) + "\n")
    with open(os.path.join(HERE, "reference.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
