#!/usr/bin/python3
"""Exports torchvision networks to ONNX for the benchmarks beside ONNX Runtime.

Usage: /usr/bin/python3 bench/export-networks.py OUT [NAME,...]

Each network (default: resnet18,mobilenet_v2,squeezenet1_1; any torchvision
classification model name works) gets random weights from a fixed seed, with
the batch normalization statistics, scales and shifts and the biases drawn
too, so that no layer is close to an identity. In eval mode, for one
1x3x224x224 image, it becomes OUT/NAME/model.onnx (opset 13, input "input",
output "output") with OUT/NAME/test_data_set_0/input_0.pb and output_0.pb,
PyTorch's own output, as serialized ONNX tensors: the layout that the
benchmarks and bench/ort/ort read. Needs Debian's python3-torch,
python3-torchvision and python3-onnx. ResNet-18 is 47 MB: the models are made
where they run and never committed.
"""
import os
import sys

import onnx
import torch
import torchvision
from onnx import numpy_helper

SEED = 20240611
DEFAULT = "resnet18,mobilenet_v2,squeezenet1_1"


def draw_parameters(net, gen):
    """Gives every normalization and bias values of its own."""
    for module in net.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            n = module.num_features
            module.running_mean.copy_(torch.randn(n, generator=gen) * 0.1)
            module.running_var.copy_(torch.rand(n, generator=gen) + 0.5)
            module.weight.data.copy_(torch.rand(n, generator=gen) * 0.5 + 0.75)
            module.bias.data.copy_(torch.randn(n, generator=gen) * 0.1)
        elif isinstance(module, (torch.nn.Conv2d, torch.nn.Linear)):
            if module.bias is not None:
                module.bias.data.copy_(
                    torch.randn(module.bias.shape, generator=gen) * 0.05)


def write_tensor(path, value, name):
    with open(path, "wb") as f:
        f.write(numpy_helper.from_array(value, name).SerializeToString())


def export(out, name):
    torch.manual_seed(SEED)
    gen = torch.Generator().manual_seed(SEED)
    net = getattr(torchvision.models, name)(weights=None).eval()
    with torch.no_grad():
        draw_parameters(net, gen)
        image = torch.randn(1, 3, 224, 224, generator=gen)
        folder = os.path.join(out, name)
        data = os.path.join(folder, "test_data_set_0")
        os.makedirs(data, exist_ok=True)
        model = os.path.join(folder, "model.onnx")
        torch.onnx.export(net, image, model, opset_version=13,
                          input_names=["input"], output_names=["output"],
                          do_constant_folding=True)
        result = net(image)
    onnx.checker.check_model(onnx.load(model))
    write_tensor(os.path.join(data, "input_0.pb"), image.numpy(), "input")
    write_tensor(os.path.join(data, "output_0.pb"), result.numpy(), "output")
    print("%s: %s, %.1f MB" % (name, model, os.path.getsize(model) / 1e6))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: export-networks.py OUT [NAME,...]")
    torch.set_num_threads(1)
    names = (sys.argv[2] if len(sys.argv) == 3 else DEFAULT).split(",")
    for name in names:
        export(sys.argv[1], name)


if __name__ == "__main__":
    main()
