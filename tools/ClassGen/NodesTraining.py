"""Graph node kinds of training, recurrent cells, tracing and external
calls."""

from ElemRules import I64I, each
from Records import INPUT_LIST


def sgd_and_trace_events(c):
    c.node("SGD", inputs=["Gradient", "Weight"],
           members=[("L1Decay", "float"), ("L2Decay", "float"),
                    ("LearningRate", "float"), ("Momentum", "float"),
                    ("BatchSize", "unsigned")],
           results=[("UpdatedWeight", "Weight")], side_effects=True,
           doc="One step of stochastic gradient descent on Weight.")
    c.node("TraceEvent", inputs=["Data"],
           members=[("EventName", "string"), ("EventType", "string"),
                    ("Index", "unsigned")],
           side_effects=True, elem=each("Data", I64I),
           doc="Writes a time stamp into 64-bit element Index of Data.")


def lstm_unit(c):
    c.node("LSTMUnit", inputs=["Input", "C"],
           results=[("newH", "C"), ("newC", "C")],
           doc="One step of an LSTM cell from the gate inputs and the state C: "
               "the new hidden state newH and the new cell state newC.")


def external_call(c):
    # No rule: the called function decides what its inputs mean.
    c.node("ExternalFunctionCall",
           members=[("Inputs", INPUT_LIST), ("FunctionName", "string"),
                    ("FunctionImpl", "string"), ("FunctionKind", "string")],
           results=["Result"], side_effects=True, verify=False,
           doc="A call of a function outside the graph over Inputs.")
