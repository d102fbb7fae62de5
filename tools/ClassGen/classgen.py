"""Generates the kind enumeration, the graph node classes, the low-level
instruction classes and the tables that IR generation and the backends read
from the catalogue of kinds.

The catalogue (Kinds.py and the family files it calls, over the data model
of Records.py and ElemRules.py) describes every kind once, in kind-number
order. Each emitter (Emit*.py) writes one kind of output; this driver runs
the emitters of one library.

Usage: classgen.py nodes|instrs|irgen|backend <output-include-dir>
                   <output-source-dir>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import EmitCommon  # noqa: E402
import EmitEnums  # noqa: E402
import EmitInstrDecls  # noqa: E402
import EmitInstrSamples  # noqa: E402
import EmitInstrSources  # noqa: E402
import EmitInstrTables  # noqa: E402
import EmitIRBuilder  # noqa: E402
import EmitIRGenRules  # noqa: E402
import EmitKinds  # noqa: E402
import EmitNodeDecls  # noqa: E402
import EmitNodeFlags  # noqa: E402
import EmitNodeSamples  # noqa: E402
import EmitNodeSerialization  # noqa: E402
import EmitNodeSupport  # noqa: E402
import EmitNodeSources  # noqa: E402
import Kinds  # noqa: E402
import Records  # noqa: E402


def node_outputs(catalog):
    """(directory key, relative path, text) of the graph library's outputs."""
    yield "include", "tarq/AutoGen/Kinds.def", EmitKinds.emit(catalog)
    yield "include", "tarq/AutoGen/NodeFlags.def", EmitNodeFlags.emit(catalog)
    yield ("include", "tarq/AutoGen/MemberEnums.h",
           EmitEnums.emit_header(catalog, "graph", "tarq/AutoGen/MemberEnums.h"))
    yield ("source", "MemberEnums.cpp",
           EmitEnums.emit_source(catalog, "graph", "tarq/AutoGen/MemberEnums.h"))
    yield ("include", "tarq/AutoGen/NodeClassesFwd.h",
           EmitNodeDecls.emit_forward_header(catalog,
                                             "tarq/AutoGen/NodeClassesFwd.h"))
    yield ("include", "tarq/AutoGen/NodeClasses.h",
           EmitNodeDecls.emit_header(catalog, "tarq/AutoGen/NodeClasses.h"))
    for i, text in enumerate(EmitNodeSources.emit(catalog)):
        yield "source", "NodeClasses%d.cpp" % i, text
    yield ("include", "tarq/AutoGen/NodeSamples.inc",
           EmitNodeSamples.emit(catalog))
    yield ("include", "tarq/AutoGen/NodeWriters.def",
           EmitNodeSerialization.emit_writer_slots(catalog))
    yield ("include", "tarq/AutoGen/NodeCustomOpWriter.inc",
           EmitNodeSerialization.emit_writer(catalog))
    yield ("include", "tarq/AutoGen/NodeCustomOpReader.inc",
           EmitNodeSerialization.emit_reader(catalog))


def instr_outputs(catalog):
    """(directory key, relative path, text) of the IR library's outputs."""
    yield "include", "tarq/AutoGen/Instrs.def", EmitInstrTables.emit_def(catalog)
    yield "source", "InstrDescs.cpp", EmitInstrTables.emit_descs(catalog)
    yield ("include", "tarq/AutoGen/InstrEnums.h",
           EmitEnums.emit_header(catalog, "ir", "tarq/AutoGen/InstrEnums.h"))
    yield ("source", "InstrEnums.cpp",
           EmitEnums.emit_source(catalog, "ir", "tarq/AutoGen/InstrEnums.h"))
    yield ("include", "tarq/AutoGen/InstrClasses.h",
           EmitInstrDecls.emit_header(catalog, "tarq/AutoGen/InstrClasses.h"))
    for i, text in enumerate(EmitInstrSources.emit(catalog)):
        yield "source", "InstrClasses%d.cpp" % i, text
    yield ("include", "tarq/AutoGen/IRBuilderOps.h",
           EmitIRBuilder.emit_header(catalog))
    yield "source", "IRBuilderOps.cpp", EmitIRBuilder.emit_source(catalog)
    yield ("include", "tarq/AutoGen/InstrSamples.inc",
           EmitInstrSamples.emit(catalog))


def irgen_outputs(catalog):
    """The translations of IR generation's generic rule."""
    yield "source", "IRGenRules.cpp", EmitIRGenRules.emit(catalog)


def backend_outputs(catalog):
    """The element-kind rules that the backends' support answers start
    from."""
    yield ("include", "tarq/AutoGen/NodeSupportRules.inc",
           EmitNodeSupport.emit(catalog))


LIBRARIES = {"nodes": node_outputs, "instrs": instr_outputs,
             "irgen": irgen_outputs, "backend": backend_outputs}


def main(argv):
    if len(argv) != 4 or argv[1] not in LIBRARIES:
        sys.stderr.write(__doc__)
        return 2
    dirs = {"include": argv[2], "source": argv[3]}
    catalog = Kinds.build(Records.Catalog())
    for key, path, text in LIBRARIES[argv[1]](catalog):
        EmitCommon.write_if_changed(os.path.join(dirs[key], path), text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
