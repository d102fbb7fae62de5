#!/usr/bin/python3
"""Writes the example images as raw tensor files, the data sets of harrier.

Run with Debian's Python and its NumPy and Pillow (python3-numpy,
python3-pil):
    /usr/bin/python3 examples/digits/make_tensors.py
Each image images/img_NN.png becomes the model input that kestrel makes of
it with -image-mode=0to1: float32 (1, 1, 8, 8), every byte times the float
1/255. It writes, next to this script:
    tensors/rawbin/img_NN.bin  the 256 bytes of the tensor (little endian)
    tensors/rawtxt/img_NN.txt  its 64 values as text, "v, " after each, eight
                               to a line
    tensors/rawbin.lst         the names of the binary files, one a line,
                               for a base directory of tensors/rawbin
    dataset.txt                "img_NN.png label" lines for osprey, with
                               images/ as the data directory
The committed files are what the tests read; CI does not run this script.
"""

import os

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def model_input(png_path):
    """The tensor kestrel feeds the model for one image under 0to1."""
    pixels = np.asarray(Image.open(png_path).convert("L"), dtype=np.uint8)
    scale = np.float32(1.0) / np.float32(255.0)
    return (pixels.astype(np.float32) * scale).reshape(1, 1, 8, 8)


def main():
    with open(os.path.join(HERE, "labels.txt")) as f:
        labels = [int(v) for v in f.read().strip().split(",")]
    names = ["img_%02d" % i for i in range(len(labels))]
    tensors = os.path.join(HERE, "tensors")
    for sub in ("rawbin", "rawtxt"):
        os.makedirs(os.path.join(tensors, sub), exist_ok=True)
    for name in names:
        x = model_input(os.path.join(HERE, "images", name + ".png"))
        x.astype("<f4").tofile(os.path.join(tensors, "rawbin", name + ".bin"))
        values = ["%.9g, " % v for v in x.flatten()]
        rows = ["".join(values[r:r + 8]).rstrip() for r in range(0, 64, 8)]
        with open(os.path.join(tensors, "rawtxt", name + ".txt"), "w") as f:
            f.write("\n".join(rows) + "\n")
    with open(os.path.join(tensors, "rawbin.lst"), "w") as f:
        f.write("".join(name + ".bin\n" for name in names))
    with open(os.path.join(HERE, "dataset.txt"), "w") as f:
        f.write("".join("%s.png %d\n" % (name, label)
                        for name, label in zip(names, labels)))


if __name__ == "__main__":
    main()
