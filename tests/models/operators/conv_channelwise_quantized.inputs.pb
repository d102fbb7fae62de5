conv_channelwise_quantized*ABxJ2àõÎÚËõÄ%/(Ñ21$-.%1çÉØÇøÆãâá5Ú8áÈè
Ñ×Ñ