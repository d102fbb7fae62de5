dequantize_linear_input*BqJ
(Îqë%˜×b*BpJšo)