"""Graph node kinds of selection, audio features and object detection:
top-k, spectrograms and MFCC, non-maximum suppression, detection
post-processing, region-of-interest alignment, box transforms and proposal
collection."""

from ElemRules import F16, F32, FLOATS, I32I, I8, INDICES, each, same
from Records import INPUT_LIST

# Members that the instruction kinds of the same names share.
TFLITE_DETECTION = [(m, "unsigned") for m in
                    ["NumClasses", "MaxDetections", "MaxClassesPerDetection",
                     "MaxDetectionsPerClass"]] + \
    [(m, "float") for m in ["IouThreshold", "ScoreThreshold", "XScale",
                            "YScale", "HScale", "WScale"]] + \
    [("RegularNMS", "bool")]
ROI_ALIGN = [("Mode", "unsigned"), ("OutputHeight", "unsigned"),
             ("OutputWidth", "unsigned"), ("SamplingRatio", "unsigned"),
             ("SpatialScale", "float"), ("Aligned", "bool"), ("Rotated", "bool")]
BBOX_TRANSFORM = [("Weights", "float list"), ("ApplyScale", "bool"),
                  ("Rotated", "bool"), ("AngleBoundOn", "bool"),
                  ("AngleBoundLo", "int64"), ("AngleBoundHi", "int64"),
                  ("ClipAngleThresh", "float"), ("LegacyPlusOne", "bool")]


def top_k(c):
    c.node("TopK", inputs=["Input"], members=[("K", "unsigned")],
           results=["Values", "Indices"],
           elem=same(*FLOATS, I8, but=["Indices"]) & each("Indices", *INDICES),
           doc="The K largest values of every innermost row and their places.")


def audio_and_detection(c):
    c.node("AudioSpectrogram",
           inputs=["Input", "Window", "TwiddleFactors", "BitReverseIndices",
                   "ComplexToRealWeights"],
           members=[("WindowSize", "unsigned"), ("WindowStride", "unsigned"),
                    ("MagnitudeSquared", "bool")],
           results=["Spectrogram"],
           elem=each(["Input", "Spectrogram"], F32),
           doc="The spectrogram of the samples of Input.")
    c.node("MFCC", inputs=["Spectrogram", "MelWeights", "MelRanges", "DctMat"],
           members=[("SampleRate", "float"), ("LowerFrequency", "float"),
                    ("UpperFrequency", "float"),
                    ("FilterBankCount", "unsigned"),
                    ("NumCoefficients", "unsigned")],
           results=["Coefficients"],
           elem=each(["Spectrogram", "Coefficients"], F32),
           doc="The mel-frequency cepstral coefficients of each row.")

    c.node("NonMaxSuppression", inputs=["Boxes", "Scores"],
           members=[("CenterPointBox", "unsigned"),
                    ("MaxOutputBoxesPerClass", "unsigned"),
                    ("IouThreshold", "float"), ("ScoreThreshold", "float"),
                    ("IsTFVersion4", "bool")],
           results=["Indices", "NumberOfSelectedIndices"],
           elem=(each(["Boxes", "Scores"], F32) &
                 each(["Indices", "NumberOfSelectedIndices"], *INDICES)),
           doc="The boxes that non-maximum suppression keeps.")
    c.node("TFLiteDetectionPostProcess", inputs=["Boxes", "Scores", "Anchors"],
           members=TFLITE_DETECTION,
           results=["DetectionBoxes", "DetectionClasses", "DetectionScores",
                    "NumDetections"],
           elem=(each(["Boxes", "Scores", "Anchors", "DetectionBoxes",
                       "DetectionScores"], F32) &
                 each(["DetectionClasses", "NumDetections"], I32I)),
           doc="The best detections of decoded, suppressed box encodings.")
    c.node("ROIAlign", inputs=["FeatureMap", "Boxes", "BatchIndices"],
           members=ROI_ALIGN, results=["Result"],
           elem=(each("BatchIndices", *INDICES) &
                 same(F32, F16, but=["BatchIndices"])),
           doc="Each box of Boxes pooled into a fixed grid; Mode is a "
               "PoolingMode.")
    c.node("BBoxTransform", inputs=["Rois", "Deltas", "ImInfo"],
           members=BBOX_TRANSFORM, results=["BoxOut", "RoiBatchSplits"],
           elem=same(F32, F16),
           doc="The regions Rois moved by the weighted Deltas.")
    c.node("CollectRpnProposals",
           members=[("RoisIn", INPUT_LIST), ("RoisProbsIn", INPUT_LIST),
                    ("RpnMaxLevel", "int64"), ("RpnMinLevel", "int64"),
                    ("RpnPostNmsTopN", "unsigned")],
           results=["Result"], elem=same(*FLOATS),
           doc="The RpnPostNmsTopN most probable proposals of all levels.")
