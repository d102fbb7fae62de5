quantize_rescale_dequantize*BqJТВО*#ByJмлL?
в#©▐бУ>
в#?▐бУ╬млL©