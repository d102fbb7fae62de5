"""Instruction kinds of selection, external calls, audio features and
object detection. Top-k, MFCC, the spectrogram, non-maximum suppression and
the TFLite detection post-processing carry working buffers that their
builders allocate."""

from Records import IN, OUT, Scratch
from NodesDetection import BBOX_TRANSFORM, ROI_ALIGN, TFLITE_DETECTION

SCRATCH = Scratch("Scratch", ".scratch", "getScratchSize")
SCRATCH_SIZE = """/// The bytes of the Scratch buffer, computed in 64 bits.
uint64_t getScratchSize() const;"""


def top_k(c):
    c.instr("TopK",
            operands=[("Values", OUT), ("Indices", OUT), ("Input", IN),
                      ("Scratch", OUT)],
            members=[("K", "unsigned")], scratch=[SCRATCH], extra=SCRATCH_SIZE,
            node="TopK", family="Reductions")


def external_call_audio_and_detection(c):
    # The creator appends one in operand per input of the call.
    c.instr("ExternalFunctionCall", operands=[("Dest", OUT)],
            members=[("FunctionName", "string"), ("FunctionImpl", "string"),
                     ("FunctionKind", "string")],
            variadic="in", side_effects=True, family="DetectionAudio")
    c.instr("AudioSpectrogram",
            operands=[("Spectrogram", OUT), ("Input", IN), ("Window", IN),
                      ("TwiddleFactors", IN), ("BitReverseIndices", IN),
                      ("ComplexToRealWeights", IN), ("WinOutScratch", OUT),
                      ("FftOutScratch", OUT)],
            members=[("WindowSize", "int64"), ("WindowStride", "int64"),
                     ("MagnitudeSquared", "bool")],
            scratch=[Scratch("WinOutScratch", ".winoutscratch",
                             "getWinOutScratchSize"),
                     Scratch("FftOutScratch", ".fftoutscratch",
                             "getFftOutScratchSize")],
            family="DetectionAudio",
            extra="""/// The bytes of the window output and of the FFT output scratch
/// buffers, computed in 64 bits.
uint64_t getWinOutScratchSize() const;
uint64_t getFftOutScratchSize() const;""")
    c.instr("MFCC",
            operands=[("Coefficients", OUT), ("Spectrogram", IN),
                      ("MelWeights", IN), ("MelRanges", IN), ("DctMat", IN),
                      ("Scratch", OUT)],
            members=[("SampleRate", "float"), ("LowerFrequency", "float"),
                     ("UpperFrequency", "float"), ("FilterBankCount", "int64"),
                     ("NumCoefficients", "int64")],
            scratch=[SCRATCH], extra=SCRATCH_SIZE, family="DetectionAudio")
    # The scratch holds the candidate and selected lists of one class.
    c.instr("NonMaxSuppression",
            operands=[("Indices", OUT), ("NumberOfSelectedIndices", OUT),
                      ("Boxes", IN), ("Scores", IN), ("Scratch", OUT)],
            members=[("CenterPointBox", "int64"),
                     ("MaxOutputBoxesPerClass", "int64"),
                     ("IouThreshold", "float"), ("ScoreThreshold", "float"),
                     ("IsTFVersion4", "bool")],
            scratch=[SCRATCH], extra=SCRATCH_SIZE, family="DetectionAudio")
    c.instr("TFLiteDetectionPostProcess",
            operands=[("DetectionBoxes", OUT), ("DetectionClasses", OUT),
                      ("DetectionScores", OUT), ("NumDetections", OUT),
                      ("Boxes", IN), ("Scores", IN), ("Anchors", IN),
                      ("Scratch", OUT)],
            members=TFLITE_DETECTION, scratch=[SCRATCH], extra=SCRATCH_SIZE,
            node="TFLiteDetectionPostProcess", family="DetectionAudio")
    c.instr("ROIAlign",
            operands=[("Result", OUT), ("FeatureMap", IN), ("Boxes", IN),
                      ("BatchIndices", IN)],
            members=ROI_ALIGN, node="ROIAlign", family="DetectionAudio")
    c.instr("BBoxTransform",
            operands=[("BoxOut", OUT), ("RoiBatchSplits", OUT), ("Rois", IN),
                      ("Deltas", IN), ("ImInfo", IN)],
            members=BBOX_TRANSFORM, node="BBoxTransform",
            family="DetectionAudio")
    # The creator appends the region inputs, then their probabilities.
    c.instr("CollectRpnProposals", operands=[("Result", OUT)],
            members=[("RpnMaxLevel", "int64"), ("RpnMinLevel", "int64"),
                     ("RpnPostNmsTopN", "unsigned")],
            variadic="in", family="DetectionAudio")
