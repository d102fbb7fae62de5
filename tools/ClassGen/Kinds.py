"""The catalogue of kinds, in kind-number order.

Numbers follow from the order of the entries: the weight variable, the
low-level instructions, the storage kinds, then the graph node kinds; each
family's first and last kinds are generated as markers. A kind declared
with grad=True is followed by its gradient kind. The family files describe
the kinds; this file calls their sections in number order.
"""

import BackendNodes
import Enums  # noqa: F401 (registers the member enumerations)
import InstrsBackend
import InstrsConvPool
import InstrsDense
import InstrsDetection
import InstrsElementwise
import InstrsMemory
import InstrsQuantization
import InstrsSparse
import InstrsTensor
import NodesConvPool
import NodesDense
import NodesDetection
import NodesElementwise
import NodesQuantization
import NodesSparse
import NodesTensor
import NodesTraining


def build(c):
    c.value("weightvar", "WeightVarKind", "WeightVar")
    # The low-level instructions.
    InstrsMemory.buffers_and_copies(c)
    InstrsConvPool.define(c)
    InstrsDense.define(c)
    InstrsSparse.lengths_sums_and_embeddings(c)
    InstrsElementwise.define(c)
    InstrsSparse.pairwise_products_and_split_bags(c)
    InstrsTensor.activations(c)
    InstrsTensor.data_movement(c)
    InstrsQuantization.debugging_and_quantization(c)
    InstrsDetection.top_k(c)
    InstrsQuantization.conversion(c)
    InstrsDetection.external_call_audio_and_detection(c)
    InstrsQuantization.lookup_table(c)
    InstrsMemory.fusion_group(c)
    InstrsBackend.define(c)
    for name in ["Storage", "Constant", "Placeholder"]:
        c.storage(name)

    # The graph node kinds, family by family where the numbers allow.
    NodesTensor.save_and_pad(c)
    NodesConvPool.define(c)
    NodesDense.layers_normalization_and_losses(c)
    NodesElementwise.arithmetic_logic_and_math(c)
    NodesDense.matrix_products_and_reductions(c)
    NodesTensor.channel_shuffle(c)
    NodesDense.cumulative_sum(c)
    NodesSparse.lengths_sums_and_embeddings(c)
    NodesElementwise.nan_and_modulo(c)
    NodesSparse.pairwise_products_and_split_bags(c)
    NodesElementwise.activations(c)
    NodesTensor.shapes_and_data_movement(c)
    NodesTraining.sgd_and_trace_events(c)
    NodesQuantization.profiling_and_quantization(c)
    NodesDetection.top_k(c)
    NodesTraining.lstm_unit(c)
    NodesQuantization.conversion(c)
    NodesTraining.external_call(c)
    NodesDetection.audio_and_detection(c)
    NodesQuantization.lookup_table(c)
    BackendNodes.define(c)

    c.check(392)
    return c
